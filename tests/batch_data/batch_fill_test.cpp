// test-labels: threads
// Filling a batch from disk: shares, slots, paths, labels, errors, copies,
// per-sample seeding and independence from the number of threads. Most
// tests run a table of cases; a failure names the case by its index.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "batch_data/batch_data_class.h"
#include "support/fixtures.h"
#include "data/random_source.h"

namespace {

using fixtures::pattern_image;
using fixtures::same_pixels;
using fixtures::temp_dir;
using fixtures::voc_object;
using fixtures::voc_xml;
using fixtures::write_image;
using fixtures::write_text;

// Image i has pattern_image(i); annotation i has i % 3 + 1 boxes whose
// coordinates start at 10 * i, alternating dog and cat.
std::vector<voc_object> objects_of(int i) {
  std::vector<voc_object> objects;
  for (int k = 0; k <= i % 3; ++k) {
    objects.push_back({k % 2 == 0 ? "dog" : "cat", 10 * i + k, 10 * i + k + 1, 10 * i + k + 2, 10 * i + k + 3, ""});
  }
  return objects;
}

// A dataset of n images img0 .. img{n-1} with annotations; classification
// entries carry the class 100 + i.
struct dataset {
  temp_dir dir;
  int n;
  std::string list = dir.file("list.txt");
  std::string classes = dir.file("classes.txt");

  explicit dataset(int n_, LABEL_TYPE kind = DETECTION, const std::string& suffix = ".png") : n(n_) {
    std::string list_text;
    for (int i = 0; i < n; ++i) {
      const std::string name = "img" + std::to_string(i);
      write_image(dir.file(name + suffix), pattern_image(i));
      write_text(dir.file(name + ".xml"), voc_xml(objects_of(i)));
      list_text += kind == CLASSIFICATION ? name + " " + std::to_string(100 + i) + "\n" : name + "\n";
    }
    write_text(list, list_text);
    write_text(classes, "dog\ncat\n");
  }

  std::string image(int i, const std::string& suffix = ".png") const {
    return dir.file("img" + std::to_string(i) + suffix);
  }

  batch_data_class loader(int batch_size, int thread_num, LABEL_TYPE kind = DETECTION) const {
    batch_data_class made(batch_size, 4, 4, false);
    made.set_seed(1234);
    made.set_args(list, classes, dir.str() + "/", dir.str() + "/", false, false, thread_num, ".png", kind, ".xml");
    return made;
  }
};

// The message of the data_error that loading the batch at `begin` throws.
std::string load_error(batch_data_class& loader, int begin) {
  try {
    loader.set_batch_data_multi_thread(begin);
  } catch (const vintrel::data_error& error) {
    return error.what();
  }
  return "(no error)";
}

// The same for the single-threaded load of entries begin .. begin + count - 1.
std::string single_load_error(batch_data_class& loader, int begin, int count) {
  try {
    loader.set_batch_data(begin, count);
  } catch (const vintrel::data_error& error) {
    return error.what();
  }
  return "(no error)";
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// `text` with every "{dir}" replaced by `dir`.
std::string in_dir(std::string text, const std::string& dir) {
  for (std::size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}", at + dir.size())) {
    text.replace(at, 5, dir);
  }
  return text;
}

std::string case_trace(std::size_t index, const std::string& what = "") {
  return "case " + std::to_string(index) + (what.empty() ? "" : " (" + what + ")");
}

// The sample holds the boxes of annotation `entry`.
void expect_boxes_of(data_class& sample, int entry, const std::string& where) {
  const std::vector<box> boxes = sample.get_label_box();
  const std::vector<voc_object> expected = objects_of(entry);
  ASSERT_EQ(boxes.size(), expected.size()) << where;
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    EXPECT_EQ(boxes[k].xmin, expected[k].xmin) << where << ", box " << k;
    EXPECT_EQ(boxes[k].ymax, expected[k].ymax) << where << ", box " << k;
    EXPECT_EQ(boxes[k].name, expected[k].name) << where << ", box " << k;
    EXPECT_EQ(boxes[k].label, expected[k].name == "dog" ? 1 : 2) << where << ", box " << k;
  }
}

// Slot `slot` holds list entry `entry` of a detection dataset.
void expect_detection_sample(data_class& sample, const dataset& data, int entry, const std::string& where) {
  EXPECT_EQ(sample.get_image_name(), data.image(entry)) << where;
  EXPECT_TRUE(same_pixels(sample.get_image(), pattern_image(entry))) << where;
  expect_boxes_of(sample, entry, where);
}

}  // namespace

TEST(ShareOfWorker, SplitsTheBatchIntoSpreadContiguousShares) {
  struct {
    int batch_size;
    int thread_num;
    std::vector<int> offsets;
    std::vector<int> counts;
  } cases[] = {
      {10, 4, {0, 2, 5, 7}, {2, 3, 2, 3}},
      {16, 4, {0, 4, 8, 12}, {4, 4, 4, 4}},
      {3, 5, {0, 0, 1, 1, 2}, {0, 1, 0, 1, 1}},
      {1, 1, {0}, {1}},
      {0, 2, {0, 0}, {0, 0}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(case_trace(i, std::to_string(c.batch_size) + " over " + std::to_string(c.thread_num)));
    for (int k = 0; k < c.thread_num; ++k) {
      const vintrel::worker_share share = vintrel::share_of_worker(c.batch_size, c.thread_num, k);
      EXPECT_EQ(share.offset, c.offsets[k]) << "worker " << k;
      EXPECT_EQ(share.count, c.counts[k]) << "worker " << k;
    }
  }
  // Large sizes must not overflow.
  const vintrel::worker_share last = vintrel::share_of_worker(INT_MAX, 3, 2);
  EXPECT_EQ(static_cast<long long>(last.offset) + last.count, INT_MAX);
  EXPECT_EQ(last.offset, static_cast<int>(2LL * INT_MAX / 3));
}

TEST(BatchFill, EachSlotHoldsTheEntryItWasGivenWithItsOwnImageAndBoxes) {
  // Loaded by set_batch_data_multi_thread(begin) when count is 0, otherwise
  // by set_batch_data(begin, count) on the calling thread. Slot j holds
  // entry slots[j], or nothing (-1).
  struct {
    const char* what;
    int entries, batch_size, threads, begin, count;
    std::vector<int> slots;
  } cases[] = {
      {"every slot its entry", 10, 10, 4, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"entry e in slot e % batch_size", 8, 4, 3, 2, 0, {4, 5, 2, 3}},
      {"more threads than entries", 3, 3, 8, 0, 0, {0, 1, 2}},
      {"a single-threaded range loads only its entries", 6, 3, 1, 4, 2, {-1, 4, 5}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(case_trace(i, c.what));
    dataset data(c.entries);
    batch_data_class loader = data.loader(c.batch_size, c.threads);
    if (c.count == 0) {
      loader.set_batch_data_multi_thread(c.begin);
    } else {
      loader.set_batch_data(c.begin, c.count);
    }
    std::vector<data_class> batch = loader.get_batch_data();
    ASSERT_EQ(batch.size(), c.slots.size());
    for (std::size_t j = 0; j < batch.size(); ++j) {
      const std::string where = "slot " + std::to_string(j);
      if (c.slots[j] < 0) {
        EXPECT_TRUE(batch[j].get_image_name().empty()) << where;
        EXPECT_TRUE(batch[j].get_image().empty()) << where;
        continue;
      }
      expect_detection_sample(batch[j], data, c.slots[j], where);
      EXPECT_TRUE(same_pixels(batch[j].get_src_image(), pattern_image(c.slots[j]))) << where;
      EXPECT_NE(batch[j].get_src_image().data, batch[j].get_image().data) << where << ": image must be a clone";
      EXPECT_TRUE(batch[j].get_data_type()) << where;
      EXPECT_EQ(batch[j].get_label_type(), DETECTION) << where;
      EXPECT_TRUE(batch[j].get_label_class().empty()) << where;
    }
  }
}

TEST(BatchFill, ClassificationLabelsComeFromTheEntry) {
  // One batch, a row per list line: the label it carries, or none. Without
  // a space there is no label (the digits that start "2012_000001" are no
  // class): an error naming the entry, which is loaded all the same, as are
  // the others.
  struct {
    const char* line;
    const char* image;
    int pattern;
    std::vector<int> label;
  } rows[] = {
      {"img0 3", "img0.png", 0, {3}},
      {"img1 12 5", "img1.png", 1, {12}},  // the first number
      {"img2 ", "img2.png", 2, {0}},       // nothing after the space
      {"img3 -2x", "img3.png", 3, {-2}},   // the number's digits
      {"2012_000001", "2012_000001.png", 9, {}},
  };
  dataset data(4, CLASSIFICATION);
  write_image(data.dir.file("2012_000001.png"), pattern_image(9));
  std::string list;
  for (const auto& row : rows) list += std::string(row.line) + "\n";
  write_text(data.list, list);
  batch_data_class loader = data.loader(static_cast<int>(std::size(rows)), 2, CLASSIFICATION);
  EXPECT_EQ(load_error(loader, 0), data.list + ": list entry \"2012_000001\" has no class label (a line is "
                                               "\"<image name> <label>\")");
  std::vector<data_class> batch = loader.get_batch_data();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(case_trace(i, rows[i].line));
    EXPECT_EQ(batch[i].get_label_class(), rows[i].label);
    EXPECT_EQ(batch[i].get_image_name(), data.dir.file(rows[i].image));
    EXPECT_TRUE(same_pixels(batch[i].get_image(), pattern_image(rows[i].pattern)));
    EXPECT_EQ(batch[i].get_label_type(), CLASSIFICATION);
    EXPECT_TRUE(batch[i].get_label_box().empty());
  }
}

TEST(BatchFill, LoadingASampleDropsTheHeatmapsOfItsEarlierImage) {
  const int threads[] = {1, 3};
  dataset data(8);
  for (std::size_t i = 0; i < std::size(threads); ++i) {
    SCOPED_TRACE(case_trace(i, std::to_string(threads[i]) + " threads"));
    batch_data_class loader = data.loader(4, threads[i]);
    loader.set_batch_data_multi_thread(0);
    loader.create_heatmap(4, 2.65f);
    loader.set_batch_data_multi_thread(4);
    std::vector<data_class> batch = loader.get_batch_data();
    for (int j = 0; j < 4; ++j) {
      EXPECT_FALSE(batch[j].get_heatmap_()) << "slot " << j;
      EXPECT_TRUE(batch[j].get_heatmap().empty()) << "slot " << j;
    }
    loader.set_batch_data(0, 1);  // the single-threaded load too
    loader.create_heatmap(4, 2.65f);
    loader.set_batch_data(4, 1);
    EXPECT_TRUE(loader.get_batch_data()[0].get_heatmap().empty());
  }
}

TEST(BatchFill, PathSettingsAreNormalisedAndJoined) {
  // The arguments of set_args and the list as given ("{dir}" is the
  // dataset's folder, without "/"); every folder also holds ann_img<i>.xml
  // without objects. Slot j must hold the image file names[j] (read from
  // the folder when relative), with the boxes of objects_of(j) when
  // `annotated`, or the load must report a problem containing `problem`.
  struct {
    const char* what;
    const char* suffix;  // of the dataset's image files
    const char* list;    // nullptr: the dataset's own
    LABEL_TYPE kind;
    const char *image_dir, *label_dir, *image_type, *label_postfix;
    bool from_dir;  // loaded with the folder as the working directory
    std::vector<std::string> names;
    bool annotated;
    const char* problem;
  } cases[] = {
      {"suffixes without a dot, image folder without a slash", ".jpg", nullptr, DETECTION, "{dir}", "{dir}/",
       "jpg", "xml", false, {"{dir}/img0.jpg", "{dir}/img1.jpg", "{dir}/img2.jpg"}, true, nullptr},
      {"the label folder is a prefix, used unchanged", ".png", nullptr, DETECTION, "{dir}", "{dir}/ann_", ".png",
       ".xml", false, {"{dir}/img0.png", "{dir}/img1.png", "{dir}/img2.png"}, false, nullptr},
      {"a label folder without a slash gets none", ".png", nullptr, DETECTION, "{dir}", "{dir}", ".png", ".xml",
       false, {"{dir}/img0.png", "{dir}/img1.png", "{dir}/img2.png"}, false, "{dir}img0.xml: annotation file missing"},
      // A "/" put in front of an absolute entry would show in the stored name.
      {"empty folders and absolute entries", ".png", "{dir}/img0\n{dir}/img1\n{dir}/img2\n", DETECTION, "", "",
       ".png", ".xml", false, {"{dir}/img0.png", "{dir}/img1.png", "{dir}/img2.png"}, true, nullptr},
      {"empty folders: relative entries from the working directory", ".png", "img0 7\nimg1 7\nimg2 7\n",
       CLASSIFICATION, "", "", ".png", ".xml", true, {"img0.png", "img1.png", "img2.png"}, false, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(case_trace(i, c.what));
    dataset data(3, c.kind, c.suffix);
    const std::string dir = data.dir.str();
    for (int j = 0; j < 3; ++j) write_text(data.dir.file("ann_img" + std::to_string(j) + ".xml"), voc_xml({}));
    if (c.list) write_text(data.list, in_dir(c.list, dir));
    batch_data_class loader(3, 4, 4, false);
    loader.set_args(data.list, data.classes, in_dir(c.image_dir, dir), in_dir(c.label_dir, dir), false, false, 2,
                    c.image_type, c.kind, c.label_postfix);
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    if (c.from_dir) {
      ASSERT_EQ(chdir(dir.c_str()), 0);
    }
    const std::string message = load_error(loader, 0);
    if (c.from_dir) {
      ASSERT_EQ(chdir(previous), 0);
    }
    if (c.problem) {
      EXPECT_NE(message.find(in_dir(c.problem, dir)), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, "(no error)");
    }
    std::vector<data_class> batch = loader.get_batch_data();
    for (int j = 0; j < 3; ++j) {
      const std::string where = "slot " + std::to_string(j);
      const std::string name = in_dir(c.names[j], dir);
      EXPECT_EQ(batch[j].get_image_name(), name) << where;
      const std::string file = c.from_dir ? dir + "/" + name : name;
      EXPECT_TRUE(same_pixels(batch[j].get_image(), cv::imread(file, cv::IMREAD_COLOR))) << where;
      if (c.problem) continue;
      if (c.annotated) {
        expect_boxes_of(batch[j], j, where);
      } else {
        EXPECT_TRUE(batch[j].get_label_box().empty()) << where;
      }
    }
  }
}

namespace {

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

// A little-endian TIFF header whose first directory declares width x height
// (and holds nothing else).
std::string tiff_declaring(std::uint32_t width, std::uint32_t height) {
  return std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(4) + le32(1) + le32(width) + le16(257) +
         le16(4) + le32(1) + le32(height) + le32(0);
}

void write_encoded(const std::string& path, const std::string& extension, const cv::Mat& image) {
  std::vector<uchar> bytes;
  ASSERT_TRUE(cv::imencode(extension, image, bytes));
  write_text(path, std::string(bytes.begin(), bytes.end()));
}

// Entry 1: a folder named like an image; entry 2: a FIFO, which would block
// a decoder that opened it; entry 3: a PNG header declaring 2^27 pixels
// (and holding none of them).
void write_images_not_to_decode(const dataset& data) {
  std::remove(data.image(1).c_str());
  std::filesystem::create_directory(data.image(1));
  std::remove(data.image(2).c_str());
  ASSERT_EQ(mkfifo(data.image(2).c_str(), 0600), 0);
  std::vector<uchar> png;
  ASSERT_TRUE(cv::imencode(".png", pattern_image(3), png));
  const std::uint32_t side = 1u << 13, rows = 1u << 14;  // 8192 x 16384
  for (int i = 0; i < 4; ++i) {
    png[16 + i] = static_cast<uchar>(side >> (24 - 8 * i));
    png[20 + i] = static_cast<uchar>(rows >> (24 - 8 * i));
  }
  write_text(data.image(3), std::string(png.begin(), png.end()));
}

// Each entry's file is named .png whatever it holds. Entry 0: a JPEG frame
// of 12000 x 12000 behind 4100 empty comments; entry 1: a TIFF declaring
// 9000 x 8000; entry 2: a Radiance HDR image, which OpenCV decodes but the
// check does not read; entries 3 and 4: small TIFF and PPM images.
void write_formats(const dataset& data) {
  std::string padded("\xFF\xD8", 2);
  for (int k = 0; k < 4100; ++k) padded += std::string("\xFF\xFE\x00\x02", 4);
  padded += std::string("\xFF\xC0\x00\x11\x08\x2E\xE0\x2E\xE0\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 19);
  write_text(data.image(0), padded);
  write_text(data.image(1), tiff_declaring(9000, 8000));
  write_encoded(data.image(2), ".hdr", cv::Mat(6, 8, CV_32FC3, cv::Scalar::all(0.5)));
  write_encoded(data.image(3), ".tif", pattern_image(3));
  write_encoded(data.image(4), ".ppm", pattern_image(4));
}

}  // namespace

TEST(BatchFill, EveryProblemOfTheBatchIsReportedOncePerLine) {
  // A dataset of `entries` spoiled by `spoil`, loaded whole by `threads`
  // threads (by set_batch_data on the calling thread when `single`). The
  // message's lines, after the folder and "/", are `lines`, or start with
  // them when `starts`; the entries `good` are loaded as they should be,
  // those in `bad` have no image but their name.
  struct {
    const char* what;
    int entries, threads;
    bool single;
    std::function<void(const dataset&)> spoil;
    bool starts;
    std::vector<std::string> lines;
    std::vector<int> good, bad;
  } cases[] = {
      // Worker 0 loads entries 0-1, worker 1 entries 2-4, worker 2 entries
      // 5-7; each decodes all its images before it reads its annotations,
      // so entry 4's image comes before entry 3's annotation.
      {"images and annotations, by worker", 8, 3, false,
       [](const dataset& data) {
         std::remove(data.image(1).c_str());
         std::remove(data.dir.file("img3.xml").c_str());
         write_text(data.image(4), "not an image");
         write_text(data.dir.file("img6.xml"), voc_xml({{"dog", 1, 2, 3, 4, ""}, {"cow", 1, 2, 3, 4, ""}}));
         write_text(data.dir.file("img7.xml"), "<annotation><object>");
       },
       true,
       {"img1.png: image file missing", "img4.png: image format not recognised", "img3.xml: annotation file missing",
        "img6.xml: label name cow error!", "img7.xml: annotation cannot be parsed: "},
       {0, 2, 5},
       {1, 4}},
      {"a single-threaded load", 2, 1, true, [](const dataset& data) { std::remove(data.image(1).c_str()); },
       false,
       {"img1.png: image file missing"},
       {0},
       {1}},
      {"formats are told by content and held to the pixel limit", 6, 2, false, write_formats, false,
       {"img0.png: image of 12000 x 12000 pixels exceeds the limit of 67108864 pixels",
        "img1.png: image of 9000 x 8000 pixels exceeds the limit of 67108864 pixels",
        "img2.png: image format not recognised: only PNG, JPEG, BMP, WebP, TIFF, PBM/PGM/PPM and Sun raster images "
        "are read"},
       {3, 4, 5},
       {0, 1, 2}},
      {"images that must not be decoded are refused before decoding", 5, 2, false, write_images_not_to_decode, false,
       {"img1.png: image path is not a regular file", "img2.png: image path is not a regular file",
        "img3.png: image of 8192 x 16384 pixels exceeds the limit of 67108864 pixels"},
       {0, 4},
       {1, 2, 3}},
      // A list file written with carriage returns keeps them in its entries,
      // so the files are not found; the message shows the \r instead of
      // moving the cursor back over the file name.
      {"control characters of entries are shown escaped", 2, 1, false,
       [](const dataset& data) { write_text(data.list, "img0\r\nimg1\r\n"); },
       false,
       {"img0\\r.png: image file missing", "img1\\r.png: image file missing", "img0\\r.xml: annotation file missing",
        "img1\\r.xml: annotation file missing"},
       {},
       {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(case_trace(i, c.what));
    dataset data(c.entries);
    c.spoil(data);
    batch_data_class loader = data.loader(c.entries, c.threads);
    const std::vector<std::string> problems =
        split_lines(c.single ? single_load_error(loader, 0, c.entries) : load_error(loader, 0));
    ASSERT_EQ(problems.size(), c.lines.size()) << testing::PrintToString(problems);
    for (std::size_t k = 0; k < problems.size(); ++k) {
      const std::string expected = data.dir.str() + "/" + c.lines[k];
      if (c.starts) {
        EXPECT_EQ(problems[k].rfind(expected, 0), 0u) << problems[k];
      } else {
        EXPECT_EQ(problems[k], expected);
      }
    }
    // The good entries are loaded all the same.
    std::vector<data_class> batch = loader.get_batch_data();
    for (int j : c.good) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));
    for (int j : c.bad) {
      EXPECT_TRUE(batch[j].get_image().empty()) << "slot " << j;
      EXPECT_EQ(batch[j].get_image_name(), data.image(j)) << "slot " << j;
    }
  }
}

TEST(BatchFill, RangesOutsideTheListAreRefusedWithoutReading) {
  // Calls on a loader of 6 entries and batches of 4, after the first batch
  // (pass 0): set_batch_data(begin, count) when `single`, otherwise
  // set_batch_data_multi_thread(begin). An empty range has nothing to load.
  struct {
    bool single;
    int begin, count;
    bool refused;
  } cases[] = {
      {false, -1, 0, true}, {false, 3, 0, true},  {false, 6, 0, true},  {false, INT_MAX, 0, true},
      {true, 5, 2, true},   {true, -1, 1, true},  {true, INT_MAX, INT_MAX, true},
      {true, 100, 0, false}, {true, -1, -4, false},
  };
  dataset data(6);
  batch_data_class loader = data.loader(4, 2);
  loader.set_batch_data_multi_thread(0);  // pass 0
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(case_trace(i, (c.single ? "set_batch_data(" + std::to_string(c.begin) + ", " +
                                               std::to_string(c.count) + ")"
                                         : "set_batch_data_multi_thread(" + std::to_string(c.begin) + ")")));
    const auto call = [&] {
      if (c.single) {
        loader.set_batch_data(c.begin, c.count);
      } else {
        loader.set_batch_data_multi_thread(c.begin);
      }
    };
    if (c.refused) {
      EXPECT_THROW(call(), std::out_of_range);
    } else {
      EXPECT_NO_THROW(call());
    }
  }
  std::vector<data_class> batch = loader.get_batch_data();
  for (int j = 0; j < 4; ++j) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));
  // Neither refused calls nor empty ranges count as loads: the next one is pass 1.
  loader.set_batch_data_multi_thread(2);
  vintrel::random_source expected(vintrel::random_source::mix(1234, 1, 2));
  EXPECT_EQ(loader.get_batch_data()[2].random().draw(), expected.draw());
}

TEST(BatchFill, EarlierCopiesSurviveLaterLoads) {
  dataset data(8, CLASSIFICATION);
  batch_data_class loader = data.loader(4, 2, CLASSIFICATION);
  loader.set_batch_data_multi_thread(0);
  std::vector<data_class> first = loader.get_batch_data();
  loader.set_batch_data_multi_thread(4);
  for (int j = 0; j < 4; ++j) {
    const std::string where = "slot " + std::to_string(j);
    EXPECT_TRUE(same_pixels(first[j].get_image(), pattern_image(j))) << where;
    EXPECT_TRUE(same_pixels(first[j].get_src_image(), pattern_image(j))) << where;
    EXPECT_EQ(first[j].get_image_name(), data.image(j)) << where;
    EXPECT_EQ(first[j].get_label_class(), std::vector<int>{100 + j}) << where;
    EXPECT_EQ(loader.get_batch_data()[j].get_image_name(), data.image(4 + j)) << where;
  }
}

TEST(BatchFill, SamplesAreSeededFromSeedPassAndEntry) {
  // Loads of batches of 3 from a list of 6, in order: the pass is the
  // loader's own count of loads until set_pass_number fixes one (`fix`,
  // -1 for none), which then holds.
  struct {
    long long fix;
    bool single;  // set_batch_data(begin, 3) instead of the threaded load
    int begin;
    std::uint64_t pass;
  } steps[] = {
      {-1, false, 0, 0},
      {-1, true, 3, 1},
      {9, false, 3, 9},
      {-1, false, 0, 9},
  };
  dataset data(6);
  batch_data_class loader = data.loader(3, 2);
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(case_trace(i, "begin " + std::to_string(s.begin) + ", pass " + std::to_string(s.pass)));
    if (s.fix >= 0) loader.set_pass_number(static_cast<std::uint64_t>(s.fix));
    if (s.single) {
      loader.set_batch_data(s.begin, 3);
    } else {
      loader.set_batch_data_multi_thread(s.begin);
    }
    std::vector<data_class> batch = loader.get_batch_data();
    for (int e = s.begin; e < s.begin + 3; ++e) {
      vintrel::random_source expected(vintrel::random_source::mix(1234, s.pass, static_cast<std::uint64_t>(e)));
      for (int draw = 0; draw < 3; ++draw) EXPECT_EQ(batch[e % 3].random().draw(), expected.draw()) << "entry " << e;
    }
  }
}

TEST(BatchFill, BatchIsTheSameForAnyNumberOfThreads) {
  dataset data(14);
  batch_data_class one = data.loader(7, 1);
  batch_data_class three = data.loader(7, 3);
  const int begins[] = {0, 7};
  for (std::size_t i = 0; i < std::size(begins); ++i) {
    SCOPED_TRACE(case_trace(i, "begin " + std::to_string(begins[i])));
    one.set_batch_data_multi_thread(begins[i]);
    three.set_batch_data_multi_thread(begins[i]);
    std::vector<data_class> a = one.get_batch_data();
    std::vector<data_class> b = three.get_batch_data();
    for (int j = 0; j < 7; ++j) {
      const std::string where = "slot " + std::to_string(j);
      EXPECT_EQ(a[j].get_image_name(), b[j].get_image_name()) << where;
      EXPECT_TRUE(same_pixels(a[j].get_image(), b[j].get_image())) << where;
      const std::vector<box> boxes_a = a[j].get_label_box();
      const std::vector<box> boxes_b = b[j].get_label_box();
      ASSERT_EQ(boxes_a.size(), boxes_b.size()) << where;
      for (std::size_t k = 0; k < boxes_a.size(); ++k) {
        EXPECT_EQ(boxes_a[k].xmin, boxes_b[k].xmin) << where;
        EXPECT_EQ(boxes_a[k].label, boxes_b[k].label) << where;
      }
      for (int draw = 0; draw < 4; ++draw) EXPECT_EQ(a[j].random().draw(), b[j].random().draw()) << where;
    }
  }
}
