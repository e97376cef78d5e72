// Fuzzes the list-file and class-name-file reading and the use of list
// entries: bytes before the first form feed are the list file, bytes after
// it the class-name file (without a form feed both get the same bytes; the
// seeds stay text files). The results are checked against a reference
// reading in this file.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "fuzz_files.h"

namespace {

// Lines split at line feeds only; nothing after a final line feed.
std::vector<std::string> reference_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::map<std::string, int> reference_classes(const std::vector<std::string>& lines) {
  std::map<std::string, int> classes;
  for (const std::string& line : lines) classes.emplace(line, static_cast<int>(classes.size()) + 1);
  return classes;
}

// atoi with clamping, through the C library (which, like the loader, stops
// at a NUL byte).
int reference_int(const std::string& text) {
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Every line of a data_error message names a file under `dir`, or the list
// file (`list`, as messages show it) for an entry without a class label.
void check_problem_lines(const std::string& message, const std::string& dir, const std::string& list = "") {
  FUZZ_CHECK(fuzz_files::has_no_control_bytes_but_line_feeds(message));
  std::istringstream lines(message);
  for (std::string line; std::getline(lines, line);) {
    const bool names_list = !list.empty() && line.rfind(list + ": list entry ", 0) == 0;
    FUZZ_CHECK(line.rfind(dir, 0) == 0 || names_list);
  }
}

void check_detection(const std::string& list, const std::string& classes, const std::vector<std::string>& lines,
                     const std::vector<std::string>& class_lines, bool shuffle) {
  const std::string dir = fuzz_files::folder().string() + "/none/";
  batch_data_class loader(4, 4, 4, false);
  loader.set_args(list, classes, dir, dir, shuffle, false, 2, "png", DETECTION, "xml");
  FUZZ_CHECK(loader.get_epoch_size() == static_cast<int>(lines.size()));
  std::vector<std::string> order = loader.get_image_name_list();
  if (!shuffle) FUZZ_CHECK(order == lines);
  std::vector<std::string> sorted_lines = lines;
  std::sort(order.begin(), order.end());
  std::sort(sorted_lines.begin(), sorted_lines.end());
  FUZZ_CHECK(order == sorted_lines);
  FUZZ_CHECK(loader.get_label_map_num() == reference_classes(class_lines));
  if (lines.size() < 4) return;
  try {
    loader.set_batch_data_multi_thread(0);
  } catch (const vintrel::data_error& error) {
    check_problem_lines(error.what(), vintrel::printable(dir));
  }
}

void check_classification(const std::string& list, const std::string& classes,
                          const std::vector<std::string>& lines) {
  const std::string dir = fuzz_files::folder().string() + "/none/";
  const int count = static_cast<int>(std::min<std::size_t>(lines.size(), 8));
  batch_data_class loader(std::max(count, 1), 4, 4, false);
  loader.set_args(list, classes, dir, dir, false, false, 1, ".png", CLASSIFICATION, ".xml");
  try {
    loader.set_batch_data(0, count);
  } catch (const vintrel::data_error& error) {
    check_problem_lines(error.what(), vintrel::printable(dir), vintrel::printable(list));
  }
  std::vector<data_class> batch = loader.get_batch_data();
  for (int e = 0; e < count; ++e) {
    const std::string& entry = lines[static_cast<std::size_t>(e)];
    const std::size_t space = entry.find(' ');
    const std::string base = space == std::string::npos ? entry : entry.substr(0, space);
    const std::string label_text = space == std::string::npos ? entry : entry.substr(space + 1);
    data_class& sample = batch[static_cast<std::size_t>(e)];
    // An entry without a space has no label: no class is made up for it.
    const std::vector<int> expected =
        space == std::string::npos ? std::vector<int>{} : std::vector<int>{reference_int(label_text)};
    FUZZ_CHECK(sample.get_label_class() == expected);
    FUZZ_CHECK(sample.get_image_name() == dir + base + ".png");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\f');
  const std::string list_text = input.substr(0, split);
  const std::string class_text = split == std::string::npos ? input : input.substr(split + 1);
  const std::string list = fuzz_files::write("list.txt", list_text.data(), list_text.size());
  const std::string classes = fuzz_files::write("classes.txt", class_text.data(), class_text.size());
  const std::vector<std::string> lines = reference_lines(list_text);
  check_detection(list, classes, lines, reference_lines(class_text), size % 2 == 1);
  check_classification(list, classes, lines);
  return 0;
}
