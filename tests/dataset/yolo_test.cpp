// YOLO label lines, their pixel boxes and the YOLO dataset.

#include "dataset/yolo.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch_data/batch_data_class.h"
#include "core/errors.h"
#include "support/fixtures.h"

namespace {

using fixtures::corners_and_label;
using fixtures::load;
using fixtures::load_result;
using fixtures::temp_dir;
using fixtures::write_text;

TEST(yolo_labels, LinesBecomeClassAndFractions) {
  // Tabs and runs of spaces separate fields, a CR before the LF is dropped,
  // blank lines (also of blanks only) are skipped but counted, and the last
  // line needs no line feed.
  const vintrel::yolo_labels parsed =
      vintrel::parse_yolo_labels("0 0.5 0.5 0.25 0.125\r\n\n  \t \n2\t1e-1  .75 1 0\n1 -0.5 2 0 1", 3);
  // An empty problem text means every line parsed.
  EXPECT_EQ(parsed.problem, "");
  ASSERT_EQ(parsed.lines.size(), 3u);
  const struct {
    std::size_t line;
    int class_index;
    double cx, cy, width, height;
  } expected[] = {{1, 0, 0.5, 0.5, 0.25, 0.125}, {4, 2, 0.1, 0.75, 1, 0}, {5, 1, -0.5, 2, 0, 1}};
  for (std::size_t k = 0; k < 3; ++k) {
    const vintrel::yolo_line& line = parsed.lines[k];
    EXPECT_EQ(line.line, expected[k].line) << k;
    EXPECT_EQ(line.class_index, expected[k].class_index) << k;
    EXPECT_EQ(line.cx, expected[k].cx) << k;
    EXPECT_EQ(line.cy, expected[k].cy) << k;
    EXPECT_EQ(line.width, expected[k].width) << k;
    EXPECT_EQ(line.height, expected[k].height) << k;
  }
  EXPECT_TRUE(vintrel::parse_yolo_labels("", 3).lines.empty());
  // Input made only of blank lines is no problem.
  EXPECT_EQ(vintrel::parse_yolo_labels("\n\n", 3).problem, "");
}

TEST(yolo_labels, FirstBadLineIsTheProblem) {
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {"0 0.5 0.5 0.2", "line 1: 4 fields where 5 are expected (class cx cy w h)"},
      {"0 0.5 0.5 0.2 0.2\n\n0 0.5 0.5 0.2 0.2 0.9", "line 3: 6 fields where 5 are expected (class cx cy w h)"},
      {"1.0 0.5 0.5 0.2 0.2", "line 1: class \"1.0\" is not an integer"},
      {"+1 0.5 0.5 0.2 0.2", "line 1: class \"+1\" is not an integer"},
      {"cat 0.5 0.5 0.2 0.2", "line 1: class \"cat\" is not an integer"},
      {"3 0.5 0.5 0.2 0.2", "line 1: class 3 is outside the names file: the names file has 3 lines, classes 0 .. 2"},
      {"-1 0.5 0.5 0.2 0.2", "line 1: class -1 is outside the names file: the names file has 3 lines, classes 0 .. 2"},
      {"99999999999 0.5 0.5 0.2 0.2",
       "line 1: class 99999999999 is outside the names file: the names file has 3 lines, classes 0 .. 2"},
      {"0 x 0.5 0.2 0.2", "line 1: cx \"x\" is not a number"},
      {"0 0.5 0.5x 0.2 0.2", "line 1: cy \"0.5x\" is not a number"},
      {"0 0.5 0.5 0,2 0.2", "line 1: w \"0,2\" is not a number"},
      {"0 0.5 0.5 0.2 0x1p-2", "line 1: h \"0x1p-2\" is not a number"},
      {"0 nan 0.5 0.2 0.2", "line 1: cx \"nan\" is not finite"},
      {"0 0.5 -inf 0.2 0.2", "line 1: cy \"-inf\" is not finite"},
      {"0 0.5 0.5 1e400 0.2", "line 1: w \"1e400\" is not finite"},
      {"0 0.5 0.5 0.2 \x01", "line 1: h \"\\x01\" is not a number"},
      {"0 0.5 0.5 -0.2 0.2", "line 1: w \"-0.2\" is negative"},
      {"0 0.5 0.5 0.2 -1e-300", "line 1: h \"-1e-300\" is negative"},
      // A carriage return inside a line is no separator.
      {"0 0.5\r0.5 0.2 0.2", "line 1: 4 fields where 5 are expected (class cx cy w h)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vintrel::parse_yolo_labels(c.text, 3).problem, c.problem) << c.text;
  }
  // The good lines before the bad one are kept.
  EXPECT_EQ(vintrel::parse_yolo_labels("0 1 1 1 1\n1 1 1 1 1\nbad", 3).lines.size(), 2u);
  // With an empty names file, no class is valid and the message omits the class range.
  EXPECT_EQ(vintrel::parse_yolo_labels("0 1 1 1 1", 0).problem,
            "line 1: class 0 is outside the names file: the names file has 0 lines");
}

// The reference: the formula as written, with rounding half away from zero
// spelled out instead of std::lround (the fraction after truncation is
// exact; adding 0.5 first would round 0.49999999999999994 up).
int reference_pixel(double fraction, double size) {
  const double value = fraction * size;
  // Example: value -0.5 truncates to -0 with rest -0.5, so the result is -1; value 1.25 gives rest
  // 0.25 and stays 1.
  const double whole = std::trunc(value), rest = value - whole;
  return static_cast<int>(rest >= 0.5 ? whole + 1 : rest <= -0.5 ? whole - 1 : whole);
}

TEST(yolo_labels, PixelBoxesRoundHalfAwayFromZero) {
  const std::vector<std::string> names = {"dog", "cat"};
  const struct {
    double cx, cy, w, h;
    int width, height;
    int x0, y0, x1, y1;
  } cases[] = {
      {0.5, 0.5, 0.25, 0.5, 640, 480, 240, 120, 400, 360},
      {0.5, 0.5, 0.5, 0.5, 5, 5, 1, 1, 4, 4},          // 1.25 -> 1, 3.75 -> 4
      {0, 0, 1, 1, 1, 1, -1, -1, 1, 1},                // -0.5 -> -1 and 0.5 -> 1, not to even
      {0.25, 0.75, 0.5, 0.5, 2, 2, 0, 1, 1, 2},       // 0.0, 1.0, 1.0, 2.0
      {0.5, 0.5, 0.2, 0.2, 10, 10, 4, 4, 6, 6},        // 0.4 * 10 is 4.000000000000001
      {0.49999999999999994, 0, 0, 0, 1, 1, 0, 0, 0, 0},  // the double below 0.5 rounds down
      {-1, 2, 0.5, 0.5, 100, 100, -125, 175, -75, 225},
      {0.5, 0.5, 3, 3, 4, 2, -4, -2, 8, 4},            // nothing is clamped
      {0.5, 0.5, -0.5, 0, 4, 2, 3, 1, 1, 1},           // a size is not checked here
  };
  for (const auto& c : cases) {
    const std::string where = std::to_string(c.cx) + " " + std::to_string(c.cy) + " " + std::to_string(c.w) + " " +
                              std::to_string(c.h) + " in " + std::to_string(c.width) + "x" + std::to_string(c.height);
    const box b = vintrel::yolo_pixel_box({7, 1, c.cx, c.cy, c.w, c.h}, c.width, c.height, names);
    EXPECT_EQ(b.xmin, c.x0) << where;
    EXPECT_EQ(b.ymin, c.y0) << where;
    EXPECT_EQ(b.xmax, c.x1) << where;
    EXPECT_EQ(b.ymax, c.y1) << where;
    // Cross-checks the corners against the reference formula, where xmin is (cx - w/2) * width and
    // ymax is (cy + h/2) * height, each rounded.
    EXPECT_EQ(b.xmin, reference_pixel(c.cx - c.w / 2, c.width)) << where;
    EXPECT_EQ(b.ymax, reference_pixel(c.cy + c.h / 2, c.height)) << where;
    EXPECT_EQ(b.label, 2) << where;
    EXPECT_EQ(b.name, "cat") << where;
  }
}

TEST(yolo_labels, CornersBeyondTheCoordinateRangeAreRefused) {
  const std::vector<std::string> names = {"dog"};
  // 1048576.49 rounds to 1048576 (kept), 1048576.5 to 1048577 (refused).
  const box edge = vintrel::yolo_pixel_box({3, 0, 1048576.49, -1048576.49, 0, 0}, 1, 1, names);
  EXPECT_EQ(edge.xmin, 1048576);
  EXPECT_EQ(edge.ymin, -1048576);
  const struct {
    vintrel::yolo_line line;
    int width;
    std::string message;
  } cases[] = {
      {{3, 0, 1048576.5, 0, 0, 0}, 1, "line 3: x0 = 1048576.5 pixels is outside -1048576 .. 1048576"},
      {{4, 0, 0, -1048576.5, 0, 0}, 1, "line 4: y0 = -1048576.5 pixels is outside -1048576 .. 1048576"},
      {{5, 0, 0.5, 0.5, 4, 0}, 1000000, "line 5: x0 = -1500000 pixels is outside -1048576 .. 1048576"},
      {{6, 0, 0, 0, 0, 4e6}, 1, "line 6: y0 = -2e+06 pixels is outside -1048576 .. 1048576"},
      {{7, 0, 1e308, 0, 1e308, 0}, 10,  // 5e308 overflows to infinity
       "line 7: x0 = inf pixels is outside -1048576 .. 1048576"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::yolo_pixel_box(c.line, c.width, 1, names);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A YOLO dataset in a temp folder: images/, labels/ and names.txt.
struct yolo_dataset_test : testing::Test {
  temp_dir dir;
  std::string images = dir.file("images");
  std::string labels = dir.file("labels");
  std::string names = dir.file("names.txt");

  void SetUp() override {
    std::filesystem::create_directory(images);
    std::filesystem::create_directory(labels);
    // Four lines: "cat\r" keeps its carriage return and the empty line is class 2, so bird is
    // class 3 with label 4, and classes run 0 .. 3.
    write_text(names, "dog\ncat\r\n\nbird\n");
  }
  // pattern_image takes rows then columns, so the default is 8 wide and 6 high.
  void image(const std::string& name, int id, int rows = 6, int cols = 8) {
    fixtures::write_image(images + "/" + name, fixtures::pattern_image(id, rows, cols));
  }
  void label(const std::string& name, const std::string& text) { write_text(labels + "/" + name, text); }
  // Each call opens the folders anew, so files made before the call decide the entry list.
  std::shared_ptr<const vintrel::dataset> open() { return vintrel::open_yolo(images, labels, names); }
};

TEST_F(yolo_dataset_test, EntriesAreTheImagesInByteOrder) {
  image("b.png", 1);
  image("B.PNG", 2);       // upper case sorts first
  image("a.b.JpG", 3);
  // Though named like an image, a name starting with a dot is left out; sorted by bytes it would
  // otherwise come first.
  image(".hidden.png", 4);
  write_text(images + "/notes.txt", "not an image");
  write_text(images + "/noext", "");
  std::filesystem::create_directory(images + "/dir.png");  // a folder named like an image
  std::filesystem::create_directory(images + "/sub");
  image("sub/deep.png", 5);  // nested folders are not entered
  const auto set = open();
  ASSERT_EQ(set->size(), 3u);
  EXPECT_EQ(set->entry_name(0), "B.PNG");
  EXPECT_EQ(set->entry_name(1), "a.b.JpG");
  EXPECT_EQ(set->entry_name(2), "b.png");
  EXPECT_EQ(set->label_type(), DETECTION);
  // The names file's lines as the VOC class-name file keeps them.
  EXPECT_EQ(set->class_names(), (std::vector<std::string>{"dog", "cat\r", "", "bird"}));
  // Only the prefix is checked; 3 matches the three entries listed.
  EXPECT_EQ(set->fingerprint().rfind("yolo:3:", 0), 0u);
}

TEST_F(yolo_dataset_test, EveryDecodableExtensionCountsInAnyCase) {
  // Sixteen extensions; each one is written once in lower case and once in upper case.
  const char* const extensions[] = {"bmp", "dib", "jpeg", "jpg", "jpe", "png", "webp", "pbm",
                                    "ppm", "pxm", "pnm", "sr",  "ras", "tiff", "tif", "pgm"};
  std::vector<std::string> expected;
  int k = 0;
  for (const char* extension : extensions) {
    std::string upper = extension;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The l/u prefix plus the index makes every name unique, and both prefixes are lower case
    // letters.
    for (const std::string& name : {"l" + std::to_string(k) + "." + extension, "u" + std::to_string(k) + "." + upper}) {
      write_text(images + "/" + name, "");  // only the name counts for the listing
      expected.push_back(name);
    }
    ++k;
  }
  write_text(images + "/x.gif", "");
  write_text(images + "/x.jp2", "");  // decodable by OpenCV, but refused by the image guard
  write_text(images + "/x.exr", "");
  write_text(images + "/x.jpgx", "");
  // "x." has an empty extension and must not count.
  write_text(images + "/x.", "");
  // std::sort orders the names bytewise, the order entries are expected to have.
  std::sort(expected.begin(), expected.end());
  const auto set = open();
  std::vector<std::string> listed;
  for (std::size_t e = 0; e < set->size(); ++e) listed.push_back(set->entry_name(e));
  EXPECT_EQ(listed, expected);
}

TEST_F(yolo_dataset_test, LoadConvertsLinesWithTheDecodedSize) {
  image("a.png", 1, 6, 8);  // 8 wide, 6 high
  image("b.jpg", 2, 10, 20);
  // Label files pair with images by stem, so a.txt belongs to a.png. The second data line traced:
  // x from (0.0625 - 0.0625) * 8 = 0 to 0.125 * 8 = 1, y from 0 to 0.5 * 6 = 3.
  label("a.txt", "1 0.5 0.5 0.5 0.5\n\n3 0.0625 0.25 0.125 0.5\n");
  const auto set = open();
  load_result a = load(*set, 0);
  EXPECT_TRUE(a.image_problems.empty());
  EXPECT_TRUE(a.label_problems.empty());
  EXPECT_TRUE(fixtures::same_pixels(a.sample.get_src_image(), fixtures::pattern_image(1, 6, 8)));
  const std::vector<box> boxes = a.sample.get_label_box();
  // (0.5 -/+ 0.25) * 8 = 2, 6 and * 6 = 1.5 -> 2, 4.5 -> 5.
  fixtures::expect_boxes(boxes, {{2, 2, 6, 5, 2, "cat\r"}, {0, 0, 1, 3, 4, "bird"}}, "a.png");
  // b.jpg has no label file: no boxes, no problem.
  load_result b = load(*set, 1);
  EXPECT_TRUE(b.image_problems.empty());
  EXPECT_TRUE(b.label_problems.empty());
  EXPECT_TRUE(b.sample.get_label_box().empty());
  EXPECT_EQ(b.sample.get_image_name(), images + "/b.jpg");
}

TEST_F(yolo_dataset_test, LabelProblemsNameTheFileAndLine) {
  image("a.png", 1);
  image("b.png", 2);
  image("c.png", 3);
  label("a.txt", "0 0.5 0.5 0.5 0.5\n0 0.5 0.5 nan 0.5\n0 1 1 1\n");
  // Traced: (300000 - 0.5) * 8 = 2399996.
  label("b.txt", "0 0.5 0.5 1 1\n0 300000 0.5 1 1\nbad\n");  // x0 = 2399996 for 8 pixels
  std::filesystem::create_directory(labels + "/c.txt");
  const auto set = open();
  const struct {
    std::size_t entry;
    std::string problem;
    std::size_t boxes;
  } cases[] = {
      {0, labels + "/a.txt: line 2: w \"nan\" is not finite", 1},
      // A range problem on an earlier line comes before a syntax problem.
      {1, labels + "/b.txt: line 2: x0 = 2399996 pixels is outside -1048576 .. 1048576", 1},
      {2, labels + "/c.txt: label path is not a regular file", 0},
  };
  for (const auto& c : cases) {
    load_result r = load(*set, c.entry);
    EXPECT_TRUE(r.image_problems.empty()) << c.problem;
    EXPECT_EQ(r.label_problems, std::vector<std::string>{c.problem});
    EXPECT_EQ(r.sample.get_label_box().size(), c.boxes) << c.problem;
  }
}

TEST_F(yolo_dataset_test, ABrokenImageStillHasItsLabelFileChecked) {
  image("a.png", 1);
  write_text(images + "/b.png", "not a png");
  label("a.txt", "0 0.5 0.5 0.5 0.5\n");
  label("b.txt", "0 0.5 0.5 0.5 0.5\n7 0.5 0.5 0.5 0.5\n");
  const auto set = open();
  // The entry list was built while a.png existed, so loading meets a missing file.
  std::filesystem::remove(images + "/a.png");  // gone after opening
  load_result a = load(*set, 0);
  fixtures::expect_one_problem_naming(a.image_problems, images + "/a.png");
  EXPECT_TRUE(a.label_problems.empty());
  // Pixel boxes need the decoded size, so a failed decode leaves the label lines unconverted.
  EXPECT_TRUE(a.sample.get_label_box().empty());  // no size to convert with
  load_result b = load(*set, 1);
  fixtures::expect_one_problem_naming(b.image_problems, images + "/b.png");
  // b.png does not decode, yet its label file is still parsed and its out-of-range class is
  // reported.
  EXPECT_EQ(b.label_problems,
            std::vector<std::string>{labels + "/b.txt: line 2: class 7 is outside the names file: "
                                              "the names file has 4 lines, classes 0 .. 3"});
}

TEST_F(yolo_dataset_test, ConcurrentLoadsMatchSequentialOnes) {
  for (int k = 0; k < 8; ++k) {
    // Sizes differ per image so each entry's boxes differ; labels use classes k % 4, and every
    // third file ends with a bad line.
    image("i" + std::to_string(k) + ".png", k, 6 + k, 8 + k);
    label("i" + std::to_string(k) + ".txt", std::to_string(k % 4) + " 0.5 0.5 0.5 0.5\n" +
                                                (k % 3 == 0 ? "bad line\n" : "1 0.25 0.25 0.1 0.1\n"));
  }
  const auto set = open();
  std::vector<load_result> sequential(set->size()), parallel(set->size());
  for (std::size_t e = 0; e < set->size(); ++e) sequential[e] = load(*set, e);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    // Thread t loads entries t, t + 4, ..., so each slot of `parallel` is written by one thread
    // only.
    threads.emplace_back([&, t] {
      for (std::size_t e = t; e < set->size(); e += 4) parallel[e] = load(*set, e);
    });
  }
  // Joining before comparing makes every write to `parallel` visible to this thread.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t e = 0; e < set->size(); ++e) {
    EXPECT_EQ(parallel[e].label_problems, sequential[e].label_problems) << e;
    EXPECT_TRUE(fixtures::same_pixels(parallel[e].sample.get_src_image(), sequential[e].sample.get_src_image())) << e;
    fixtures::expect_boxes(parallel[e].sample.get_label_box(), sequential[e].sample.get_label_box(),
                                 std::to_string(e));
  }
}

TEST_F(yolo_dataset_test, OpeningErrors) {
  image("a.png", 1);
  const struct {
    std::string image_dir, label_dir, names_file;
    std::string message;
  } missing[] = {
      {dir.file("none"), labels, names, "YOLO image folder " + dir.file("none") + ": no such directory"},
      {names, labels, names, "YOLO image folder " + names + ": not a directory"},
      {images, dir.file("none"), names, "YOLO label folder " + dir.file("none") + ": no such directory"},
      {images, labels, dir.file("none.txt"), "YOLO names file " + dir.file("none.txt") + ": no such file"},
      {images, labels, labels, "YOLO names file " + labels + ": not a regular file"},
  };
  for (const auto& c : missing) {
    try {
      vintrel::open_yolo(c.image_dir, c.label_dir, c.names_file);
      ADD_FAILURE() << "no error: " << c.message;
    } catch (const vintrel::file_missing_error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  try {
    // The label folder holds no file that counts as an image, which raises std::invalid_argument
    // rather than file_missing_error.
    vintrel::open_yolo(labels, labels, names);
    ADD_FAILURE() << "no error for an image folder without images";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "YOLO image folder " + labels + " holds no image file");
  }
}

}  // namespace
