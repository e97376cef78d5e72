// Reading YOLO label files and the dataset that loads an image folder with
// them.

#include "dataset/yolo.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>

#include "core/bounded_file.h"
#include "core/errors.h"
#include "core/limits.h"
#include "core/regular_file.h"
#include "data/number_text.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

bool field_separator(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && field_separator(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !field_separator(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::string shown(std::string_view field) { return "\"" + vintrel::printable(std::string(field)) + "\""; }

// The class of `field`, or the problem with it.
std::string parse_class(std::string_view field, std::size_t class_count, int& class_index) {
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, class_index);
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return "class " + shown(field) + " is not an integer";
  }
  // from_chars leaves class_index alone when the value is beyond int.
  if (error == std::errc::result_out_of_range || class_index < 0 ||
      static_cast<std::size_t>(class_index) >= class_count) {
    const std::string lines = "the names file has " + std::to_string(class_count) + " lines";
    return "class " + vintrel::printable(std::string(field)) + " is outside the names file: " +
           (class_count == 0 ? lines : lines + ", classes 0 .. " + std::to_string(class_count - 1));
  }
  return "";
}

// The number of `field` (named `what`), or the problem with it.
std::string parse_fraction(std::string_view field, const char* what, double& value) {
  const char* end = field.data() + field.size();
  const auto [stop, error] = std::from_chars(field.data(), end, value);
  if (stop != end || (error != std::errc() && error != std::errc::result_out_of_range)) {
    return std::string(what) + " " + shown(field) + " is not a number";
  }
  if (error == std::errc::result_out_of_range || !std::isfinite(value)) {
    return std::string(what) + " " + shown(field) + " is not finite";
  }
  return "";
}

// Parses the fields of one line into `parsed`; returns the problem or "".
std::string parse_line(const std::vector<std::string_view>& fields, std::size_t class_count, yolo_line& parsed) {
  if (fields.size() != 5) {
    return std::to_string(fields.size()) + " fields where 5 are expected (class cx cy w h)";
  }
  std::string problem = parse_class(fields[0], class_count, parsed.class_index);
  if (problem.empty()) problem = parse_fraction(fields[1], "cx", parsed.cx);
  if (problem.empty()) problem = parse_fraction(fields[2], "cy", parsed.cy);
  if (problem.empty()) problem = parse_fraction(fields[3], "w", parsed.width);
  if (problem.empty()) problem = parse_fraction(fields[4], "h", parsed.height);
  // A negative size would give a box whose x0 exceeds x1: the VOC reader
  // refuses such boxes too.
  if (problem.empty() && parsed.width < 0) problem = "w " + shown(fields[3]) + " is negative";
  if (problem.empty() && parsed.height < 0) problem = "h " + shown(fields[4]) + " is negative";
  return problem;
}

// round(value) as an int, or a problem when it leaves the box coordinate range.
int pixel(double value, const char* what, const yolo_line& line) {
  // Every value below max + 0.5 in magnitude rounds into the range; the test
  // also refuses infinities from huge fractions.
  if (!(std::fabs(value) < vintrel::max_box_coordinate + 0.5)) {
    throw std::invalid_argument("line " + std::to_string(line.line) + ": " + what + " = " +
                                shown_number(value, shortest_digits) + " pixels is outside " +
                                std::to_string(-vintrel::max_box_coordinate) + " .. " +
                                std::to_string(vintrel::max_box_coordinate));
  }
  return static_cast<int>(std::lround(value));
}

// The text of the label file, nullopt when there is none, or a problem.
std::optional<std::string> read_label_file(const std::string& path, std::string& problem) {
  const file_kind kind = kind_of_file(path);
  if (kind == file_kind::missing) return std::nullopt;
  // A FIFO would block the worker for ever.
  if (kind != file_kind::regular) {
    problem = "label path is not a regular file";
    return std::nullopt;
  }
  std::string text;
  const std::string read_problem = vintrel::read_bounded_file(path, vintrel::max_annotation_bytes, text);
  if (read_problem.empty()) return text;
  problem = read_problem == "not a regular file" ? "label path is not a regular file" : "label file " + read_problem;
  return std::nullopt;
}

class yolo_dataset : public dataset {
 public:
  yolo_dataset(const std::string& image_dir, const std::string& label_dir, std::vector<std::string> files,
               std::vector<std::string> class_names)
      : image_dir_(with_trailing_slash(image_dir)),
        label_dir_(with_trailing_slash(label_dir)),
        files_(std::move(files)),
        class_names_(std::move(class_names)),
        fingerprint_(fingerprint_of("yolo", files_)) {}

  std::size_t size() const override { return files_.size(); }
  std::string entry_name(std::size_t entry) const override { return files_.at(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return class_names_; }
  std::string fingerprint() const override { return fingerprint_; }

  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>& label_problems,
                                       const image_decoder& decoder) const override {
    const std::string& name = files_.at(entry);
    const std::optional<image_frame> frame =
        decode_collecting(sample, image_dir_ + name, DETECTION, image_problems, decoder);
    const std::string label_path = label_dir_ + name.substr(0, name.rfind('.')) + ".txt";
    std::vector<box> boxes;
    const std::string problem = label_boxes(label_path, frame ? &frame->whole : nullptr, boxes);
    if (!problem.empty()) label_problems.push_back(vintrel::printable(label_path) + ": " + problem);
    sample.set_label_box(std::move(boxes));
    return frame;
  }

 private:
  // Appends the boxes of the label file at `path` for a picture of size
  // `image` (none when it is null) to `boxes`; returns the file's problem
  // or "".
  std::string label_boxes(const std::string& path, const cv::Size* image, std::vector<box>& boxes) const {
    std::string problem;
    const std::optional<std::string> text = read_label_file(path, problem);
    if (!text) return problem;
    const yolo_labels parsed = parse_yolo_labels(*text, class_names_.size());
    if (image == nullptr) return parsed.problem;
    for (const yolo_line& line : parsed.lines) {
      try {
        boxes.push_back(yolo_pixel_box(line, image->width, image->height, class_names_));
      } catch (const std::invalid_argument& error) {
        return error.what();  // an earlier line than any parse problem
      }
    }
    return parsed.problem;
  }

  std::string image_dir_;
  std::string label_dir_;
  std::vector<std::string> files_;
  std::vector<std::string> class_names_;
  std::string fingerprint_;
};

}  // namespace

yolo_labels parse_yolo_labels(std::string_view text, std::size_t class_count) {
  yolo_labels result;
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> fields = fields_of(line);
    if (fields.empty()) continue;
    yolo_line parsed;
    parsed.line = number;
    const std::string problem = parse_line(fields, class_count, parsed);
    if (!problem.empty()) {
      result.problem = "line " + std::to_string(number) + ": " + problem;
      break;
    }
    result.lines.push_back(parsed);
  }
  return result;
}

box yolo_pixel_box(const yolo_line& line, int width, int height, const std::vector<std::string>& class_names) {
  // The products are taken as written, (cx - w/2) * width: another order of
  // the same arithmetic can round to a different pixel.
  const double half_width = line.width / 2;
  const double half_height = line.height / 2;
  box result;
  result.xmin = pixel((line.cx - half_width) * width, "x0", line);
  result.ymin = pixel((line.cy - half_height) * height, "y0", line);
  result.xmax = pixel((line.cx + half_width) * width, "x1", line);
  result.ymax = pixel((line.cy + half_height) * height, "y1", line);
  result.label = line.class_index + 1;
  result.name = class_names.at(static_cast<std::size_t>(line.class_index));
  return result;
}

std::shared_ptr<const dataset> open_yolo(const std::string& image_dir, const std::string& label_dir,
                                         const std::string& names_file) {
  require_directory(image_dir, "YOLO image folder");
  require_directory(label_dir, "YOLO label folder");
  std::vector<std::string> class_names = read_names_file(names_file, "YOLO names file");
  std::vector<std::string> files = image_files_in(image_dir);
  if (files.empty()) throw std::invalid_argument("YOLO image folder " + vintrel::printable(image_dir) + " holds no image file");
  return std::make_shared<const yolo_dataset>(image_dir, label_dir, std::move(files), std::move(class_names));
}

}  // namespace vintrel
