#pragma once

// The files of a list-file dataset (a list file, a class-name file, an image
// folder and a VOC annotation folder) and the loading of one list entry:
// what open_voc reads and what the module functions' loader is built on, so
// that both read the same files with the same checks and errors.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/image_file.h"
#include "data/data_class.h"

namespace vintrel {

// Where a list-file dataset lives: the list file (one entry a line: the image
// base name, for classification followed by a space and the class), the
// class-name file (one class a line, first line class 1), the image folder,
// the VOC annotation folder and the file name endings.
struct voc_paths {
  std::string list_file;
  std::string class_file;
  std::string image_dir;
  std::string label_dir;
  std::string image_type = ".jpg";
  std::string label_postfix = ".xml";
};

// Refuses settings before any file is read: throws std::invalid_argument
// "set_args: label_type N is neither CLASSIFICATION (0) nor DETECTION (1)"
// for any other label_type, then "set_args: <what> <value> contains a NUL
// character" for a path or ending holding a NUL (the C library would end the
// text there and open another file). <what> is the module functions' name of
// the value: file_name, label_name, image_dir, label_dir, image_type or
// label_postfix.
void check_voc_settings(const voc_paths& paths, LABEL_TYPE label_type);

// Appends the lines of the list file to `lines` (see read_text_lines).
// Throws file_missing_error "get_image_name: <path>. no such file" when it is
// missing or cannot be opened or read, and "get_image_name: <path>: not a
// regular file" when it is anything else (never opened); nothing is appended
// then.
void read_voc_list(const std::string& list_file, std::vector<std::string>& lines);

// Numbers the lines of the class-name file into `classes`: each line not yet
// a key gets the next number of a count that starts at 1 for this file, in
// order of first appearance. For a file that is missing or cannot be read the
// message is "get_label_map: <path> no such file", for one that is not a
// regular file "get_label_map: <path>: not a regular file": thrown as
// file_missing_error for DETECTION; for CLASSIFICATION, whose labels come
// from the list file, printed as a line on stdout, `classes` left unchanged.
void read_voc_classes(const std::string& class_file, LABEL_TYPE label_type, std::map<std::string, int>& classes);

// Settles the pieces a list entry is joined with: a "/" after a non-empty
// image_dir (empty is the current directory), a leading "." on image_type
// and, for DETECTION, on label_postfix, each unless already there. label_dir
// is joined to the entry as given. Calling it again changes nothing.
void normalise_voc_paths(voc_paths& paths, LABEL_TYPE label_type);

// Loads the list entry `line` into `sample` with paths settled by
// normalise_voc_paths: the image <image_dir><name><image_type> decoded with
// `decoder` (the whole picture unless given), where <name> is the line, or for CLASSIFICATION the
// part before its first space, the rest giving the class label
// (parse_leading_int); for DETECTION the boxes of
// <label_dir><line><label_postfix> read with read_voc_boxes and `classes`.
// Appends one line per problem to `image_problems` (the image) or
// `label_problems` (the annotation, or a CLASSIFICATION entry without a
// space and label, named with the list file) instead of throwing; memory
// exhaustion is thrown on. Does not seed the sample. Reads its arguments
// only, so calls for distinct samples may run concurrently. Returns the
// decoder's frame when the image decoded, nothing when it did not.
std::optional<image_frame> load_voc_entry(const voc_paths& paths, LABEL_TYPE label_type,
                                          const std::map<std::string, int>& classes, const std::string& line,
                                          data_class& sample, std::vector<std::string>& image_problems,
                                          std::vector<std::string>& label_problems,
                                          const image_decoder& decoder = full_image_decoder());

}  // namespace vintrel
