// Fuzzes the VOC annotation reader: any bytes as an annotation file, read
// with a fixed class map. Every input must either give boxes whose labels
// match the class map and whose coordinates are in range, or one data_error
// line that names the file.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "fuzz_files.h"

namespace {

// Classes: dog 1, cat 2, person 3, the empty name 4, " bird" 5.
const char class_file[] = "dog\ncat\nperson\n\n bird\n";

struct fixture {
  batch_data_class loader{1, 4, 4, false};
  std::map<std::string, int> classes;

  fixture() {
    const std::string list = fuzz_files::write("list.txt", "a\n", 2);
    const std::string names = fuzz_files::write("classes.txt", class_file, sizeof class_file - 1);
    const std::string dir = fuzz_files::folder().string() + "/";
    loader.set_args(list, names, dir, dir, false, false, 1, ".png", DETECTION, ".xml");
    classes = loader.get_label_map_num();
  }
};

fixture& shared() {
  static fixture* const made = new fixture;
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = shared();
  const std::string path = fuzz_files::write("annotation.xml", reinterpret_cast<const char*>(data), size);
  // A box already in the list must stay first and unchanged.
  box earlier;
  earlier.name = "earlier";
  earlier.label = -7;
  std::vector<box> boxes{earlier};
  try {
    f.loader.parse_xml_label(path, boxes);
  } catch (const vintrel::data_error& error) {
    const std::string message = error.what();
    FUZZ_CHECK(message.rfind(path + ": ", 0) == 0);
    FUZZ_CHECK(message.find('\n') == std::string::npos);
    FUZZ_CHECK(fuzz_files::has_no_control_bytes_but_line_feeds(message));
    return 0;
  }
  FUZZ_CHECK(!boxes.empty() && boxes.front().name == "earlier" && boxes.front().label == -7);
  for (std::size_t k = 1; k < boxes.size(); ++k) {
    const auto entry = f.classes.find(boxes[k].name);
    FUZZ_CHECK(entry != f.classes.end());
    FUZZ_CHECK(entry->second == boxes[k].label);
    for (const int coordinate : {boxes[k].xmin, boxes[k].ymin, boxes[k].xmax, boxes[k].ymax}) {
      FUZZ_CHECK(coordinate >= -vintrel::max_box_coordinate && coordinate <= vintrel::max_box_coordinate);
    }
  }
  return 0;
}
