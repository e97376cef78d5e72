// Fuzzes the YOLO label-line parser and the pixel conversion: any bytes as a
// label file with three classes. The parsed lines are checked against a
// re-reading of their fields printed back, the boxes against the formula
// computed here, and every problem must be one printable "line N: ..." line.

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "core/errors.h"
#include "dataset/yolo.h"
#include "fuzz_files.h"

namespace {

const std::vector<std::string> names = {"dog", "cat", "bird"};

bool starts_with_line(const std::string& problem, std::size_t& line) {
  if (problem.rfind("line ", 0) != 0) return false;
  const char* begin = problem.data() + 5;
  const auto [end, error] = std::from_chars(begin, problem.data() + problem.size(), line);
  return error == std::errc() && std::string_view(end, 2) == ": ";
}

std::string text_of(double value) {
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Printing a parsed line and parsing it again gives the same line.
void check_round_trip(const vintrel::yolo_line& line) {
  const std::string printed = std::to_string(line.class_index) + " " + text_of(line.cx) + "\t" + text_of(line.cy) +
                              " " + text_of(line.width) + " " + text_of(line.height) + "\r\n";
  const vintrel::yolo_labels again = vintrel::parse_yolo_labels(printed, names.size());
  FUZZ_CHECK(again.problem.empty() && again.lines.size() == 1);
  const vintrel::yolo_line& same = again.lines[0];
  FUZZ_CHECK(same.class_index == line.class_index && same.cx == line.cx && same.cy == line.cy &&
             same.width == line.width && same.height == line.height);
}

// Rounding to the nearest integer, halves away from zero, without adding
// 0.5 (which rounds 0.49999999999999994 up).
int half_away_from_zero(double value) {
  const double whole = std::trunc(value);
  const double rest = value - whole;  // exact
  return static_cast<int>(rest >= 0.5 ? whole + 1 : rest <= -0.5 ? whole - 1 : whole);
}

// The box against the formula: in range and rounded half away from zero, or
// refused exactly when a corner leaves the range.
void check_box(const vintrel::yolo_line& line, int width, int height) {
  const double corners[4] = {(line.cx - line.width / 2) * width, (line.cy - line.height / 2) * height,
                             (line.cx + line.width / 2) * width, (line.cy + line.height / 2) * height};
  bool in_range = true;
  for (const double corner : corners) in_range = in_range && std::fabs(corner) < vintrel::max_box_coordinate + 0.5;
  try {
    const box b = vintrel::yolo_pixel_box(line, width, height, names);
    FUZZ_CHECK(in_range);
    const int got[4] = {b.xmin, b.ymin, b.xmax, b.ymax};
    for (int k = 0; k < 4; ++k) FUZZ_CHECK(got[k] == half_away_from_zero(corners[k]));
    FUZZ_CHECK(b.label == line.class_index + 1 && b.name == names[static_cast<std::size_t>(line.class_index)]);
  } catch (const std::invalid_argument& error) {
    FUZZ_CHECK(!in_range);
    std::size_t number = 0;
    FUZZ_CHECK(starts_with_line(error.what(), number) && number == line.line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const vintrel::yolo_labels parsed = vintrel::parse_yolo_labels(text, names.size());
  std::size_t previous = 0;
  for (const vintrel::yolo_line& line : parsed.lines) {
    FUZZ_CHECK(line.line > previous);
    previous = line.line;
    FUZZ_CHECK(line.class_index >= 0 && line.class_index < static_cast<int>(names.size()));
    FUZZ_CHECK(std::isfinite(line.cx) && std::isfinite(line.cy) && std::isfinite(line.width) &&
               std::isfinite(line.height));
    check_round_trip(line);
    // Image sizes from the input's length: small, odd and large.
    check_box(line, static_cast<int>(size % 4096) + 1, static_cast<int>((size * 7) % 1000) + 1);
    check_box(line, 1 << 20, 1);
  }
  if (!parsed.problem.empty()) {
    std::size_t number = 0;
    FUZZ_CHECK(starts_with_line(parsed.problem, number) && number > previous);
    FUZZ_CHECK(parsed.problem.find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz_files::has_no_control_bytes_but_line_feeds(parsed.problem));
  }
  return 0;
}
