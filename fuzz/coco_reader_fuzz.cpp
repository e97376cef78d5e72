// Fuzzes the COCO annotation reader: any bytes as the annotation text, read
// with the default options and with crowds kept and empty images skipped.
// Every input must either give an index that keeps its invariants in both
// readings, or fail in both with one std::invalid_argument line that names
// the file.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "batch_data/batch_data_class.h"
#include "dataset/coco.h"
#include "fuzz_files.h"

namespace {

const std::string display_name = "fuzz\n.json";  // printed escaped as fuzz\n.json
const std::string shown_name = "fuzz\\n.json: ";

void check_message(const std::string& message) {
  FUZZ_CHECK(message.rfind(shown_name, 0) == 0);
  FUZZ_CHECK(message.find('\n') == std::string::npos);
  FUZZ_CHECK(fuzz_files::has_no_control_bytes_but_line_feeds(message));
}

void check_index(const vintrel::coco_index& index, bool skip_empty) {
  FUZZ_CHECK(index.first_box.size() == index.size() + 1);
  FUZZ_CHECK(index.first_box.front() == 0 && index.first_box.back() == index.boxes.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    FUZZ_CHECK(index.first_box[i] <= index.first_box[i + 1]);
    if (skip_empty) FUZZ_CHECK(index.first_box[i] < index.first_box[i + 1]);
    FUZZ_CHECK(index.file_names[i].find('\0') == std::string::npos);
    for (const box& b : index.boxes_of(i)) {
      FUZZ_CHECK(b.label >= 1 && static_cast<std::size_t>(b.label) <= index.class_names.size());
      FUZZ_CHECK(b.name == index.class_names[static_cast<std::size_t>(b.label - 1)]);
      // x + width truncates to at least x: widths are never negative.
      FUZZ_CHECK(b.xmin <= b.xmax && b.ymin <= b.ymax);
      for (const int coordinate : {b.xmin, b.ymin, b.xmax, b.ymax}) {
        FUZZ_CHECK(coordinate >= -vintrel::max_box_coordinate && coordinate <= vintrel::max_box_coordinate);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  vintrel::coco_options plain;
  vintrel::coco_options other;
  other.include_crowd = true;
  other.skip_empty = true;
  std::string first_error, second_error;
  try {
    const vintrel::coco_index index = vintrel::parse_coco_json(text, display_name, plain);
    check_index(index, false);
    const vintrel::coco_index kept = vintrel::parse_coco_json(text, display_name, other);
    check_index(kept, true);
    // Keeping crowds never loses a box; skipping empty images keeps the rest.
    FUZZ_CHECK(kept.boxes.size() >= index.boxes.size());
    FUZZ_CHECK(kept.size() <= index.size());
    FUZZ_CHECK(kept.class_names == index.class_names);
    return 0;
  } catch (const std::invalid_argument& error) {
    first_error = error.what();
  }
  check_message(first_error);
  // The options change what is kept, never what is refused.
  try {
    vintrel::parse_coco_json(text, display_name, other);
  } catch (const std::invalid_argument& error) {
    second_error = error.what();
  }
  FUZZ_CHECK(second_error == first_error);
  return 0;
}
