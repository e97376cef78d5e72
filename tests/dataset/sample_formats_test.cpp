// The sample dataset's COCO, YOLO and class-folder layouts read back, through
// the readers, as exactly its VOC boxes and classes.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data/batch_data_class.h"
#include "support/fixtures.h"
#include "dataset/coco.h"
#include "dataset/folders.h"
#include "dataset/yolo.h"

namespace {

// The repository, from the build (__FILE__ may be relative to a build
// folder, as under ccache's base directory).
const std::filesystem::path source_root = VINTREL_SOURCE_DIR;

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct sample_formats : testing::Test {
  static fixtures::temp_dir* dir;
  static std::string root, jpegs, voc;
  static std::string generator_failure;  // empty once the generator wrote the set

  static void SetUpTestSuite() {
    dir = new fixtures::temp_dir;
    root = dir->str();
    // The generator in a subprocess with a time limit; 12 images of the default seed.
    const std::string command = "timeout 600 python3 '" + (source_root / "tools/make_sample_data.py").string() +
                                "' --root '" + root + "' --count 12 --quiet";
    const int status = std::system(command.c_str());
    if (status != 0) generator_failure = command + " exited with status " + std::to_string(status);
    voc = root + "/VOCdevkit/VOC2012/";
    jpegs = voc + "JPEGImages";
  }
  // A failure in SetUpTestSuite would only skip the tests (and CTest counts
  // a skip as a pass): each test fails instead.
  void SetUp() override { ASSERT_TRUE(generator_failure.empty()) << generator_failure; }
  static void TearDownTestSuite() { delete dir; }

  // The boxes of image `name` as the VOC reader reads them, with class.txt's map.
  static std::vector<box> voc_boxes(const std::string& name) {
    batch_data_class loader(1, 4, 4, false);
    loader.set_args(voc + "ImageSets/Main/train.txt", root + "/VOCdevkit/class.txt", jpegs + "/",
                    voc + "Annotations/", false, false, 1, ".jpg", DETECTION, ".xml");
    std::vector<box> boxes;
    loader.parse_xml_label(voc + "Annotations/" + name + ".xml", boxes);
    return boxes;
  }

  // Loads every entry of `set` and checks its boxes against the VOC file of
  // the image; returns the number of boxes compared.
  static std::size_t expect_voc_boxes(const vintrel::dataset& set) {
    std::size_t compared = 0;
    for (std::size_t e = 0; e < set.size(); ++e) {
      fixtures::load_result r = fixtures::load(set, e);
      EXPECT_TRUE(r.image_problems.empty() && r.label_problems.empty()) << set.entry_name(e);
      const std::string name = set.entry_name(e).substr(0, set.entry_name(e).size() - 4);
      const std::vector<box> got = r.sample.get_label_box();
      fixtures::expect_boxes(got, voc_boxes(name), name);
      compared += got.size();
    }
    return compared;
  }
};

fixtures::temp_dir* sample_formats::dir = nullptr;
std::string sample_formats::root, sample_formats::jpegs, sample_formats::voc, sample_formats::generator_failure;

TEST_F(sample_formats, CocoBoxesAreTheVocBoxes) {
  const auto set = vintrel::open_coco(jpegs, root + "/coco/instances_train.json", {});
  ASSERT_EQ(set->size(), 12u);
  EXPECT_EQ(set->class_names(), lines_of(root + "/VOCdevkit/class.txt"));
  EXPECT_GT(expect_voc_boxes(*set), 12u);
}

TEST_F(sample_formats, YoloBoxesAreTheVocBoxes) {
  const auto set = vintrel::open_yolo(jpegs, root + "/yolo/labels", root + "/yolo/names.txt");
  // The image folder holds exactly the list's images, in the list's order.
  ASSERT_EQ(set->size(), 12u);
  const std::vector<std::string> list = lines_of(voc + "ImageSets/Main/train.txt");
  for (std::size_t e = 0; e < set->size(); ++e) EXPECT_EQ(set->entry_name(e), list[e] + ".jpg");
  EXPECT_GT(expect_voc_boxes(*set), 12u);
}

TEST_F(sample_formats, ClassFoldersGiveTheTrainClsClasses) {
  const auto set = vintrel::open_folders(root + "/folders");
  const std::vector<std::string> classes = lines_of(root + "/VOCdevkit/class.txt");
  std::map<std::string, std::string> expected;  // image file -> class name
  for (const std::string& line : lines_of(voc + "ImageSets/Main/train_cls.txt")) {
    const std::size_t space = line.find(' ');
    expected[line.substr(0, space) + ".jpg"] = classes.at(std::stoul(line.substr(space + 1)) - 1);
  }
  ASSERT_EQ(set->size(), expected.size());
  const std::vector<std::string> names = set->class_names();
  for (std::size_t e = 0; e < set->size(); ++e) {
    fixtures::load_result r = fixtures::load(*set, e);
    EXPECT_TRUE(r.image_problems.empty());
    const std::string entry = set->entry_name(e);
    const std::string file = entry.substr(entry.find('/') + 1);
    const std::vector<int> label = r.sample.get_label_class();
    ASSERT_EQ(label.size(), 1u);
    EXPECT_EQ(names.at(static_cast<std::size_t>(label[0] - 1)), expected[file]) << entry;
    EXPECT_EQ(entry, expected[file] + "/" + file);
  }
}

}  // namespace
