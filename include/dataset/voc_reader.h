#pragma once

// Reading one Pascal VOC annotation file into boxes.

#include <map>
#include <string>
#include <vector>

#include "data/box.h"

namespace vintrel {

// The decimal integer at the start of `text`, converted as the C library's
// atoi converts (leading white space skipped, optional sign, digits up to the
// first other character, 0 when there are none: "48.7" gives 48, " 12" gives
// 12, "cat" gives 0). Unlike atoi it has no undefined behaviour: a value
// beyond the int range is clamped to INT_MIN or INT_MAX.
int parse_leading_int(const std::string& text);

// Appends the boxes of the VOC file at `path` to `boxes`, each labelled with
// its class number from `classes`. Throws data_error naming the file for a
// file that is missing, not a regular file, cannot be read or parsed, holds
// more than max_annotation_bytes (64 MiB, never read past), has no root, a
// "bndbox" lacking a coordinate child or its text, a coordinate outside
// -max_box_coordinate .. max_box_coordinate, a box whose xmin exceeds its
// xmax or ymin its ymax (naming the line and both values), a box without
// "name", or a class name missing from `classes`. Only reads `classes`, so
// concurrent calls may share it.
void read_voc_boxes(const std::string& path, const std::map<std::string, int>& classes, std::vector<box>& boxes);

}  // namespace vintrel
