#pragma once

// Detection datasets in the YOLO text layout: a folder of images, a folder
// of label files (one "<stem>.txt" per image, one box a line) and a names
// file (one class name a line).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/box.h"
#include "dataset/dataset.h"

namespace vintrel {

// One box line "class cx cy w h": the class from 0 and the centre and size
// as fractions of the image's width and height.
struct yolo_line {
  std::size_t line = 0;  // from 1
  int class_index = 0;
  double cx = 0;
  double cy = 0;
  double width = 0;
  double height = 0;
};

// The lines of one label file, or the problem of its first bad line.
struct yolo_labels {
  std::vector<yolo_line> lines;
  // "" or "line N: <problem>": a line without exactly five fields, a class
  // that is not a decimal integer or not below `class_count`, a number that
  // does not parse completely or is not finite (nan, inf), a negative w or h
  // (its box would be inverted).
  std::string problem;
};

// Parses label text: lines split at line feeds (a carriage return before one
// is dropped), fields at spaces and tabs; lines with no field are skipped.
// Numbers are read in the C locale. Stops at the first bad line: `lines`
// then holds the good lines before it.
yolo_labels parse_yolo_labels(std::string_view text, std::size_t class_count);

// The pixel box of `line` in an image of `width` x `height` pixels:
// x0 = round((cx - w/2) * width), y0 = round((cy - h/2) * height),
// x1 = round((cx + w/2) * width), y1 = round((cy + h/2) * height), in double
// precision, rounding half away from zero; label class_index + 1, name
// class_names[class_index] (class_index must be below class_names.size()).
// Nothing is clamped. Throws std::invalid_argument "line N: ..." when a
// corner is outside -max_box_coordinate .. max_box_coordinate.
box yolo_pixel_box(const yolo_line& line, int width, int height, const std::vector<std::string>& class_names);

// Opens the YOLO dataset of `image_dir`, `label_dir` and `names_file` ("" is
// the current directory for either folder).
//
// Entries are the image files directly in image_dir (see image_files_in in
// the readers' shared helpers: regular files with an image extension, any
// ASCII case, names starting with '.' skipped), sorted by the bytes of their
// names; entry_name is the file name. Classes are the names file's lines,
// kept as the VOC class-name file keeps them (split at line feeds only,
// empty lines kept, nothing after the last line feed); class k from 0 is
// label k + 1. label_type DETECTION.
//
// Throws file_missing_error when image_dir or label_dir is not a directory
// or the names file is missing, not a regular file or unreadable, and
// std::invalid_argument when image_dir holds no image.
//
// `load` decodes the image, then reads label_dir/<stem>.txt (stem: the file
// name without its last extension) and converts its lines with the decoded
// size. No label file means no boxes. A label file that is not a regular
// file, cannot be read or holds more than max_annotation_bytes (64 MiB; it
// is never read past that), or its first bad line, is one label problem
// "<label file>: ..." (boxes are then those of the lines before it). The
// label file is read even when the image fails, so that its syntax is
// reported too; its boxes are then left out. Safe to call concurrently.
std::shared_ptr<const dataset> open_yolo(const std::string& image_dir, const std::string& label_dir,
                                         const std::string& names_file);

}  // namespace vintrel
