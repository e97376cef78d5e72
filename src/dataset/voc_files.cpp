// The list file, the class-name file, the path pieces and the loading of one
// entry of a list-file dataset.

#include "dataset/voc_files.h"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "core/text_lines.h"
#include "dataset/voc_reader.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

// The message for an index file that was not read: "<caller>: <path>:
// not a regular file" for one that is no regular file, "<caller>:
// <path><missing_tail>" otherwise.
std::string not_read_message(const std::string& caller, const std::string& path, lines_outcome outcome,
                             const char* missing_tail) {
  if (outcome == lines_outcome::not_regular) return caller + ": " + printable(path) + ": not a regular file";
  return caller + ": " + printable(path) + missing_tail;
}

void check_no_nul(const char* what, const std::string& value) {
  if (value.find('\0') == std::string::npos) return;
  throw std::invalid_argument(std::string("set_args: ") + what + " " + printable(value) +
                              " contains a NUL character");
}

void check_label_type(LABEL_TYPE label_type) {
  if (label_type == CLASSIFICATION || label_type == DETECTION) return;
  throw std::invalid_argument("set_args: label_type " + std::to_string(static_cast<int>(label_type)) +
                              " is neither CLASSIFICATION (0) nor DETECTION (1)");
}

// The image path of a CLASSIFICATION entry "name label", its label set on
// `sample`. The base name ends at the first space. An entry without one has
// no label (reading one from the name would turn "2012_000000" into class
// 2012); its image is still loaded, so that the batch reports every problem
// at once.
std::string classification_image(const voc_paths& paths, const std::string& line, data_class& sample,
                                 std::vector<std::string>& label_problems) {
  const std::size_t space = line.find(' ');
  if (space == std::string::npos) {
    label_problems.push_back(printable(paths.list_file) + ": list entry \"" + printable(line) +
                             "\" has no class label (a line is \"<image name> <label>\")");
    sample.set_label_class({});
  } else {
    sample.set_label_class({parse_leading_int(line.substr(space + 1))});
  }
  return paths.image_dir + line.substr(0, space) + paths.image_type;
}

}  // namespace

void check_voc_settings(const voc_paths& paths, LABEL_TYPE label_type) {
  check_label_type(label_type);
  const std::pair<const char*, const std::string*> texts[] = {
      {"file_name", &paths.list_file}, {"label_name", &paths.class_file},  {"image_dir", &paths.image_dir},
      {"label_dir", &paths.label_dir}, {"image_type", &paths.image_type}, {"label_postfix", &paths.label_postfix}};
  for (const auto& [what, text] : texts) check_no_nul(what, *text);
}

void read_voc_list(const std::string& list_file, std::vector<std::string>& lines) {
  const lines_outcome outcome = read_text_lines(list_file, lines);
  if (outcome == lines_outcome::read) return;
  throw file_missing_error(not_read_message("get_image_name", list_file, outcome, ". no such file"));
}

void read_voc_classes(const std::string& class_file, LABEL_TYPE label_type, std::map<std::string, int>& classes) {
  std::vector<std::string> names;
  const lines_outcome outcome = read_text_lines(class_file, names);
  if (outcome != lines_outcome::read) {
    const std::string message = not_read_message("get_label_map", class_file, outcome, " no such file");
    if (label_type == DETECTION) throw file_missing_error(message);
    std::cout << message << std::endl;
    return;
  }
  int counter = 0;
  for (const std::string& name : names) {
    if (classes.count(name) == 0) classes[name] = ++counter;
  }
}

void normalise_voc_paths(voc_paths& paths, LABEL_TYPE label_type) {
  paths.image_dir = with_trailing_slash(std::move(paths.image_dir));
  if (paths.image_type.empty() || paths.image_type.front() != '.') paths.image_type.insert(0, ".");
  if (label_type == DETECTION && (paths.label_postfix.empty() || paths.label_postfix.front() != '.')) {
    paths.label_postfix.insert(0, ".");
  }
}

std::optional<image_frame> load_voc_entry(const voc_paths& paths, LABEL_TYPE label_type,
                                          const std::map<std::string, int>& classes, const std::string& line,
                                          data_class& sample, std::vector<std::string>& image_problems,
                                          std::vector<std::string>& label_problems, const image_decoder& decoder) {
  const std::string image_path = label_type == CLASSIFICATION
                                     ? classification_image(paths, line, sample, label_problems)
                                     : paths.image_dir + line + paths.image_type;
  const std::optional<image_frame> frame = decode_collecting(sample, image_path, label_type, image_problems, decoder);
  if (label_type != DETECTION) return frame;
  const std::string label_path = paths.label_dir + line + paths.label_postfix;
  std::vector<box> boxes;
  std::string problem = problem_of([&] { read_voc_boxes(label_path, classes, boxes); }, label_path);
  if (!problem.empty()) label_problems.push_back(std::move(problem));
  sample.set_label_box(boxes);
  return frame;
}

}  // namespace vintrel
