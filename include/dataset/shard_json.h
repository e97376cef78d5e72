#pragma once

// The JSON of tar shards besides the manifest: text escaping, and a
// detection sample's "json" member, {"boxes": [[x0, y0, x1, y1, class], ...]}.

#include <string>
#include <string_view>
#include <vector>

#include "data/box.h"

namespace vintrel {

// `text` as a JSON string, quotes included. Throws std::invalid_argument
// naming it when it is not UTF-8 (JSON text must be).
std::string json_string(std::string_view text);

// The boxes a detection sample's json member holds: "boxes", an array of
// [x0, y0, x1, y1, class] arrays, corners in pixels of the decoded picture
// (the corners a VOC annotation writes), class a whole number. Corners that
// are not whole numbers are truncated toward zero, as the VOC reader reads
// "48.7". With `class_names` not empty, class k must lie in 1 ..
// class_names.size() and the box is named class_names[k - 1]; without them
// the class is taken as it is and the box has no name. Other keys are left
// alone. Returns "" or the problem (text that is not JSON, no "boxes", a box
// that is not five numbers, a corner outside -max_box_coordinate ..
// max_box_coordinate, xmin beyond xmax or ymin beyond ymax, an unknown
// class), the boxes read before it kept.
std::string read_box_json(std::string_view text, const std::vector<std::string>& class_names,
                          std::vector<box>& boxes);

// The json member of `boxes`: {"boxes": [[x0, y0, x1, y1, label], ...]}.
std::string box_json(const std::vector<box>& boxes);

}  // namespace vintrel
