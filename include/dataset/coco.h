#pragma once

// Detection datasets described by one COCO annotation file (JSON): the
// images, their boxes and the categories, read once when the dataset opens.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/box.h"
#include "dataset/dataset.h"

namespace vintrel {

struct coco_options {
  // Keep annotations marked "iscrowd": 1 (left out by default).
  bool include_crowd = false;
  // Leave out images that end up without a box (kept by default).
  bool skip_empty = false;
};

// The content of a COCO annotation file, kept compact: per image its file
// name and a range of boxes, no JSON document.
//
// - Images are the file's "images" sorted by "id"; boxes appear in the
//   order of "annotations".
// - Categories sorted by "id" are the classes 1, 2, ...; `class_names` holds
//   their "name"s in that order.
// - A box is its "bbox" [x, y, width, height] in pixels as the corners
//   x, y, x + width, y + height, each truncated toward zero (computed in
//   double precision).
struct coco_index {
  // One box of an image: corners in pixels and the class from 1.
  struct compact_box {
    std::int32_t xmin = 0;
    std::int32_t ymin = 0;
    std::int32_t xmax = 0;
    std::int32_t ymax = 0;
    std::uint32_t label = 0;
  };

  std::vector<std::string> class_names;
  std::vector<std::string> file_names;  // per image, as "file_name" wrote it
  // Image i owns boxes[first_box[i]] .. boxes[first_box[i + 1] - 1];
  // first_box has file_names.size() + 1 entries.
  std::vector<std::uint32_t> first_box;
  std::vector<compact_box> boxes;

  std::size_t size() const { return file_names.size(); }
  // The boxes of image `image` (< size()) with their class names.
  std::vector<box> boxes_of(std::size_t image) const;
};

// Parses the COCO annotation text `json`; `display_name` names it in errors
// (the file name). Throws std::invalid_argument "<display_name>: <problem>"
// for text that is not JSON ("JSON syntax error at byte N: ...", N counted
// from 0) and for content that is not a COCO detection file: a root that is
// not an object; "images" or "categories" missing; a member of "images",
// "annotations" or "categories" (named as "images[k] (id I)" and so on)
// lacking a required key or with a key of the wrong type; required keys are
// "id" and "file_name" of an image, "id" and "name" of a category (both
// strings without NUL bytes), "image_id", "category_id" and "bbox" (4 numbers) of
// an annotation ("annotations" itself may be missing: no boxes); duplicate
// image or category ids; an annotation naming an unknown image or category;
// a bbox width or height that is negative; a corner outside
// -max_box_coordinate .. max_box_coordinate; "iscrowd" other than 0 or 1.
// Every value is checked as JSON, also those the reader does not use; JSON
// numbers must fit a double (or a 64-bit integer). Crowd annotations are
// checked like the others before they are left out.
coco_index parse_coco_json(std::string_view json, const std::string& display_name, const coco_options& options);

// Opens the COCO dataset whose annotation file is `annotation_json` and whose
// images are "file_name"s under `image_dir` ("" is the current directory; a
// "/" is added as needed). Reads and checks the whole file now (see
// parse_coco_json for the std::invalid_argument cases); throws
// file_missing_error when the file is missing, not a regular file or cannot
// be read, and when image_dir is not a directory. A missing image is no
// error here: `load` reports it, and so it reports a "file_name" that could
// name a file outside image_dir (absolute, or with a ".." component), which
// it never opens.
//
// The dataset: entries are the images, entry_name the "file_name",
// label_type DETECTION, class_names the category names by id. `load` sets
// the boxes (labels from 1, names the category names) whether or not the
// image decodes.
std::shared_ptr<const dataset> open_coco(const std::string& image_dir, const std::string& annotation_json,
                                         const coco_options& options);

}  // namespace vintrel
