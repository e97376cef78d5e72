// test-labels: threads
// Filling a batch from disk: shares, slots, paths, labels, errors, copies,
// per-sample seeding and independence from the number of threads.

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Slot `slot` holds list entry `entry` of a detection dataset.
void expect_detection_sample(data_class& sample, const dataset& data, int entry, const std::string& where) {
  EXPECT_EQ(sample.get_image_name(), data.image(entry)) << where;
  EXPECT_TRUE(same_pixels(sample.get_image(), pattern_image(entry))) << where;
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
  for (const auto& c : cases) {
    for (int k = 0; k < c.thread_num; ++k) {
      const vintrel::worker_share share = vintrel::share_of_worker(c.batch_size, c.thread_num, k);
      EXPECT_EQ(share.offset, c.offsets[k]) << c.batch_size << " over " << c.thread_num << ", worker " << k;
      EXPECT_EQ(share.count, c.counts[k]) << c.batch_size << " over " << c.thread_num << ", worker " << k;
    }
  }
  // Large sizes must not overflow.
  const vintrel::worker_share last = vintrel::share_of_worker(INT_MAX, 3, 2);
  EXPECT_EQ(static_cast<long long>(last.offset) + last.count, INT_MAX);
  EXPECT_EQ(last.offset, static_cast<int>(2LL * INT_MAX / 3));
}

TEST(BatchFill, DetectionSamplesHoldTheirOwnImageAndBoxes) {
  dataset data(10);
  batch_data_class loader = data.loader(10, 4);
  loader.set_batch_data_multi_thread(0);
  std::vector<data_class> batch = loader.get_batch_data();
  ASSERT_EQ(batch.size(), 10u);
  for (int j = 0; j < 10; ++j) {
    const std::string where = "slot " + std::to_string(j);
    expect_detection_sample(batch[j], data, j, where);
    EXPECT_TRUE(same_pixels(batch[j].get_src_image(), pattern_image(j))) << where;
    EXPECT_NE(batch[j].get_src_image().data, batch[j].get_image().data) << where << ": image must be a clone";
    EXPECT_TRUE(batch[j].get_data_type()) << where;
    EXPECT_EQ(batch[j].get_label_type(), DETECTION) << where;
    EXPECT_TRUE(batch[j].get_label_class().empty()) << where;
  }
}

TEST(BatchFill, ClassificationLabelsComeFromTheEntry) {
  dataset data(4, CLASSIFICATION);
  write_text(data.list, "img0 3\nimg1 12 5\nimg2 \nimg3 -2x\n");
  batch_data_class loader = data.loader(4, 2, CLASSIFICATION);
  loader.set_batch_data_multi_thread(0);
  std::vector<data_class> batch = loader.get_batch_data();
  const int labels[] = {3, 12, 0, -2};
  for (int j = 0; j < 4; ++j) {
    const std::string where = "slot " + std::to_string(j);
    EXPECT_EQ(batch[j].get_label_class(), std::vector<int>{labels[j]}) << where;
    EXPECT_EQ(batch[j].get_image_name(), data.image(j)) << where;
    EXPECT_TRUE(same_pixels(batch[j].get_image(), pattern_image(j))) << where;
    EXPECT_EQ(batch[j].get_label_type(), CLASSIFICATION) << where;
    EXPECT_TRUE(batch[j].get_label_box().empty()) << where;
  }
}

TEST(BatchFill, ClassificationEntryWithoutALabelIsAnErrorNamingIt) {
  // Without a space there is no label: the digits that start the name (2012)
  // are no class. The other entries load all the same.
  dataset data(3, CLASSIFICATION);
  write_image(data.dir.file("2012_000001.png"), pattern_image(9));
  write_text(data.list, "img0 3\n2012_000001\nimg2 5\n");
  batch_data_class loader = data.loader(3, 2, CLASSIFICATION);
  EXPECT_EQ(load_error(loader, 0), data.list + ": list entry \"2012_000001\" has no class label (a line is "
                                               "\"<image name> <label>\")");
  std::vector<data_class> batch = loader.get_batch_data();
  EXPECT_EQ(batch[0].get_label_class(), std::vector<int>{3});
  EXPECT_EQ(batch[2].get_label_class(), std::vector<int>{5});
  EXPECT_TRUE(batch[1].get_label_class().empty());
  EXPECT_EQ(batch[1].get_image_name(), data.dir.file("2012_000001.png"));
}

TEST(BatchFill, LoadingASampleDropsTheHeatmapsOfItsEarlierImage) {
  dataset data(8);
  for (int threads : {1, 3}) {
    batch_data_class loader = data.loader(4, threads);
    loader.set_batch_data_multi_thread(0);
    loader.create_heatmap(4, 2.65f);
    loader.set_batch_data_multi_thread(4);
    std::vector<data_class> batch = loader.get_batch_data();
    for (int j = 0; j < 4; ++j) {
      EXPECT_FALSE(batch[j].get_heatmap_()) << "slot " << j << ", " << threads << " threads";
      EXPECT_TRUE(batch[j].get_heatmap().empty()) << "slot " << j << ", " << threads << " threads";
    }
    loader.set_batch_data(0, 1);  // the single-threaded load too
    loader.create_heatmap(4, 2.65f);
    loader.set_batch_data(4, 1);
    EXPECT_TRUE(loader.get_batch_data()[0].get_heatmap().empty());
  }
}

TEST(BatchFill, EntryGoesToSlotEntryModuloBatchSize) {
  dataset data(8);
  batch_data_class loader = data.loader(4, 3);
  loader.set_batch_data_multi_thread(2);
  std::vector<data_class> batch = loader.get_batch_data();
  const int entries[] = {4, 5, 2, 3};
  for (int j = 0; j < 4; ++j) expect_detection_sample(batch[j], data, entries[j], "slot " + std::to_string(j));
}

TEST(BatchFill, MoreThreadsThanEntriesStillLoadEveryEntryOnce) {
  dataset data(3);
  batch_data_class loader = data.loader(3, 8);
  loader.set_batch_data_multi_thread(0);
  std::vector<data_class> batch = loader.get_batch_data();
  for (int j = 0; j < 3; ++j) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));
}

TEST(BatchFill, SingleThreadedRangeLoadsOnlyItsEntries) {
  dataset data(6);
  batch_data_class loader = data.loader(3, 1);
  loader.set_batch_data(4, 2);
  std::vector<data_class> batch = loader.get_batch_data();
  expect_detection_sample(batch[1], data, 4, "slot 1");
  expect_detection_sample(batch[2], data, 5, "slot 2");
  EXPECT_TRUE(batch[0].get_image_name().empty());
  EXPECT_NO_THROW(loader.set_batch_data(100, 0));
  EXPECT_NO_THROW(loader.set_batch_data(-1, -4));
}

TEST(BatchFill, SuffixAndDirectoryAreNormalised) {
  dataset data(3, DETECTION, ".jpg");
  batch_data_class plain(3, 4, 4, false);
  plain.set_args(data.list, data.classes, data.dir.str() + "/", data.dir.str() + "/", false, false, 2, ".jpg",
                 DETECTION, ".xml");
  batch_data_class bare(3, 4, 4, false);
  bare.set_args(data.list, data.classes, data.dir.str(), data.dir.str() + "/", false, false, 2, "jpg", DETECTION,
                "xml");
  plain.set_batch_data_multi_thread(0);
  bare.set_batch_data_multi_thread(0);
  std::vector<data_class> expected = plain.get_batch_data();
  std::vector<data_class> actual = bare.get_batch_data();
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(actual[j].get_image_name(), data.image(j, ".jpg")) << "slot " << j;
    EXPECT_FALSE(actual[j].get_image().empty()) << "slot " << j;
    EXPECT_TRUE(same_pixels(actual[j].get_image(), expected[j].get_image())) << "slot " << j;
    EXPECT_EQ(actual[j].get_label_box().size(), expected[j].get_label_box().size()) << "slot " << j;
  }
}

TEST(BatchFill, LabelDirIsUsedUnchanged) {
  dataset data(2);
  for (int i = 0; i < 2; ++i) write_text(data.dir.file("ann_img" + std::to_string(i) + ".xml"), voc_xml({}));
  batch_data_class prefixed(2, 4, 4, false);
  prefixed.set_args(data.list, data.classes, data.dir.str(), data.dir.file("ann_"), false, false, 1, ".png",
                    DETECTION, ".xml");
  prefixed.set_batch_data_multi_thread(0);
  EXPECT_TRUE(prefixed.get_batch_data()[0].get_label_box().empty());

  batch_data_class no_slash(2, 4, 4, false);
  no_slash.set_args(data.list, data.classes, data.dir.str(), data.dir.str(), false, false, 1, ".png", DETECTION,
                    ".xml");
  const std::string message = load_error(no_slash, 0);
  EXPECT_NE(message.find(data.dir.str() + "img0.xml: annotation file missing"), std::string::npos) << message;
}

TEST(BatchFill, EmptyImageDirMeansTheCurrentDirectory) {
  dataset data(2);
  // Absolute entries: a "/" put in front would show in the stored name.
  write_text(data.list, data.dir.file("img0") + "\n" + data.dir.file("img1") + "\n");
  batch_data_class loader(2, 4, 4, false);
  loader.set_args(data.list, data.classes, "", "", false, false, 1, ".png", DETECTION, ".xml");
  loader.set_batch_data_multi_thread(0);
  std::vector<data_class> batch = loader.get_batch_data();
  for (int j = 0; j < 2; ++j) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));

  // Relative entries are found from the working directory.
  write_text(data.list, "img0 7\n");
  batch_data_class relative(1, 4, 4, false);
  relative.set_args(data.list, data.classes, "", "", false, false, 1, ".png", CLASSIFICATION, ".xml");
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(data.dir.str().c_str()), 0);
  EXPECT_NO_THROW(relative.set_batch_data_multi_thread(0));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_EQ(relative.get_batch_data()[0].get_image_name(), "img0.png");
  EXPECT_TRUE(same_pixels(relative.get_batch_data()[0].get_image(), pattern_image(0)));
}

TEST(BatchFill, EveryProblemOfTheBatchIsReportedOncePerLine) {
  dataset data(8);
  std::remove(data.image(1).c_str());
  std::remove(data.dir.file("img3.xml").c_str());
  write_text(data.image(4), "not an image");
  write_text(data.dir.file("img6.xml"), voc_xml({{"dog", 1, 2, 3, 4, ""}, {"cow", 1, 2, 3, 4, ""}}));
  write_text(data.dir.file("img7.xml"), "<annotation><object>");
  batch_data_class loader = data.loader(8, 3);
  const std::vector<std::string> problems = split_lines(load_error(loader, 0));
  const std::string dir = data.dir.str() + "/";
  // Worker 0 loads entries 0-1, worker 1 entries 2-4, worker 2 entries 5-7;
  // each decodes all its images before it reads its annotations, so entry
  // 4's image comes before entry 3's annotation.
  const std::vector<std::string> expected_starts = {
      dir + "img1.png: image file missing",
      dir + "img4.png: image format not recognised",
      dir + "img3.xml: annotation file missing",
      dir + "img6.xml: label name cow error!",
      dir + "img7.xml: annotation cannot be parsed: ",
  };
  ASSERT_EQ(problems.size(), expected_starts.size()) << testing::PrintToString(problems);
  for (std::size_t k = 0; k < problems.size(); ++k) {
    EXPECT_EQ(problems[k].rfind(expected_starts[k], 0), 0u) << problems[k];
  }
  // The good entries are loaded all the same.
  std::vector<data_class> batch = loader.get_batch_data();
  expect_detection_sample(batch[0], data, 0, "slot 0");
  expect_detection_sample(batch[5], data, 5, "slot 5");
  EXPECT_TRUE(batch[1].get_image().empty());
  EXPECT_EQ(batch[1].get_image_name(), data.image(1));
}

TEST(BatchFill, ASingleThreadedLoadReportsProblemsToo) {
  dataset data(2);
  std::remove(data.image(1).c_str());
  batch_data_class loader = data.loader(2, 1);
  try {
    loader.set_batch_data(0, 2);
    FAIL() << "a missing image was not reported";
  } catch (const vintrel::data_error& error) {
    EXPECT_EQ(std::string(error.what()), data.dir.str() + "/img1.png: image file missing");
  }
}

TEST(BatchFill, BatchesOutsideTheListAreRefusedWithoutReading) {
  dataset data(6);
  batch_data_class loader = data.loader(4, 2);
  loader.set_batch_data_multi_thread(0);  // pass 0
  for (int begin : {-1, 3, 6, INT_MAX}) {
    EXPECT_THROW(loader.set_batch_data_multi_thread(begin), std::out_of_range) << "begin " << begin;
  }
  EXPECT_THROW(loader.set_batch_data(5, 2), std::out_of_range);
  EXPECT_THROW(loader.set_batch_data(-1, 1), std::out_of_range);
  EXPECT_THROW(loader.set_batch_data(INT_MAX, INT_MAX), std::out_of_range);
  std::vector<data_class> batch = loader.get_batch_data();
  for (int j = 0; j < 4; ++j) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));
  // Refused calls do not count as loads: the next one is pass 1.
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
  dataset data(6);
  batch_data_class loader = data.loader(3, 2);
  auto expect_streams = [&](int begin, std::uint64_t pass) {
    std::vector<data_class> batch = loader.get_batch_data();
    for (int e = begin; e < begin + 3; ++e) {
      vintrel::random_source expected(vintrel::random_source::mix(1234, pass, static_cast<std::uint64_t>(e)));
      for (int draw = 0; draw < 3; ++draw) {
        EXPECT_EQ(batch[e % 3].random().draw(), expected.draw()) << "entry " << e << ", pass " << pass;
      }
    }
  };
  loader.set_batch_data_multi_thread(0);
  expect_streams(0, 0);
  loader.set_batch_data(3, 3);
  expect_streams(3, 1);
  loader.set_pass_number(9);
  loader.set_batch_data_multi_thread(3);
  expect_streams(3, 9);
  loader.set_batch_data_multi_thread(0);
  expect_streams(0, 9);
}

TEST(BatchFill, BatchIsTheSameForAnyNumberOfThreads) {
  dataset data(14);
  batch_data_class one = data.loader(7, 1);
  batch_data_class three = data.loader(7, 3);
  for (int begin : {0, 7}) {
    one.set_batch_data_multi_thread(begin);
    three.set_batch_data_multi_thread(begin);
    std::vector<data_class> a = one.get_batch_data();
    std::vector<data_class> b = three.get_batch_data();
    for (int j = 0; j < 7; ++j) {
      const std::string where = "begin " + std::to_string(begin) + ", slot " + std::to_string(j);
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

}  // namespace

namespace {

std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
std::string le32(std::uint32_t v) { return le16(v) + le16(v >> 16); }

// A little-endian TIFF header whose first directory declares width x height
// (and holds nothing else).
std::string tiff_declaring(std::uint32_t width, std::uint32_t height) {
  return std::string("II*\0", 4) + le32(8) + le16(2) + le16(256) + le16(4) + le32(1) + le32(width) + le16(257) +
         le16(4) + le32(1) + le32(height) + le32(0);
}

}  // namespace

TEST(BatchFill, FormatIsToldByContentAndEveryFormatIsHeldToThePixelLimit) {
  // Each entry's file is named .png whatever it holds.
  dataset data(6);
  std::vector<uchar> bytes;
  // Entry 0: a JPEG frame of 12000 x 12000 behind 4100 empty comments.
  std::string padded("\xFF\xD8", 2);
  for (int k = 0; k < 4100; ++k) padded += std::string("\xFF\xFE\x00\x02", 4);
  padded += std::string("\xFF\xC0\x00\x11\x08\x2E\xE0\x2E\xE0\x03\x01\x11\x00\x02\x11\x01\x03\x11\x01", 19);
  write_text(data.image(0), padded);
  // Entry 1: a TIFF declaring 9000 x 8000.
  write_text(data.image(1), tiff_declaring(9000, 8000));
  // Entry 2: a Radiance HDR image, which OpenCV decodes but the check does not read.
  ASSERT_TRUE(cv::imencode(".hdr", cv::Mat(6, 8, CV_32FC3, cv::Scalar::all(0.5)), bytes));
  write_text(data.image(2), std::string(bytes.begin(), bytes.end()));
  // Entries 3 and 4: small TIFF and PPM images, delivered.
  ASSERT_TRUE(cv::imencode(".tif", pattern_image(3), bytes));
  write_text(data.image(3), std::string(bytes.begin(), bytes.end()));
  ASSERT_TRUE(cv::imencode(".ppm", pattern_image(4), bytes));
  write_text(data.image(4), std::string(bytes.begin(), bytes.end()));
  batch_data_class loader = data.loader(6, 2);
  const std::string dir = data.dir.str() + "/";
  const std::vector<std::string> expected = {
      dir + "img0.png: image of 12000 x 12000 pixels exceeds the limit of 67108864 pixels",
      dir + "img1.png: image of 9000 x 8000 pixels exceeds the limit of 67108864 pixels",
      dir + "img2.png: image format not recognised: only PNG, JPEG, BMP, WebP, TIFF, PBM/PGM/PPM and Sun raster "
            "images are read",
  };
  EXPECT_EQ(split_lines(load_error(loader, 0)), expected);
  std::vector<data_class> batch = loader.get_batch_data();
  for (int j : {3, 4, 5}) expect_detection_sample(batch[j], data, j, "slot " + std::to_string(j));
  for (int j : {0, 1, 2}) EXPECT_TRUE(batch[j].get_image().empty()) << "slot " << j;
}

TEST(BatchFill, ImagesThatMustNotBeDecodedAreRefusedBeforeDecoding) {
  dataset data(5);
  // Entry 1: a folder named like an image; entry 2: a FIFO, which would block
  // a decoder that opened it; entry 3: a PNG header declaring 2^27 pixels
  // (and holding none of them). Entries 0 and 4 stay good.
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
  batch_data_class loader = data.loader(5, 2);
  const std::vector<std::string> problems = split_lines(load_error(loader, 0));
  const std::string dir = data.dir.str() + "/";
  const std::vector<std::string> expected = {
      dir + "img1.png: image path is not a regular file",
      dir + "img2.png: image path is not a regular file",
      dir + "img3.png: image of 8192 x 16384 pixels exceeds the limit of 67108864 pixels",
  };
  EXPECT_EQ(problems, expected);
  std::vector<data_class> batch = loader.get_batch_data();
  expect_detection_sample(batch[0], data, 0, "slot 0");
  expect_detection_sample(batch[4], data, 4, "slot 4");
  EXPECT_TRUE(batch[3].get_image().empty());
}

TEST(BatchFill, MessagesShowControlCharactersOfEntriesEscaped) {
  // A list file written with carriage returns keeps them in its entries, so
  // the files are not found; the message shows the \r instead of moving the
  // cursor back over the file name.
  dataset data(2);
  write_text(data.list, "img0\r\nimg1\r\n");
  batch_data_class loader = data.loader(2, 1);
  const std::vector<std::string> expected = {data.dir.str() + "/img0\\r.png: image file missing",
                                             data.dir.str() + "/img1\\r.png: image file missing",
                                             data.dir.str() + "/img0\\r.xml: annotation file missing",
                                             data.dir.str() + "/img1\\r.xml: annotation file missing"};
  EXPECT_EQ(split_lines(load_error(loader, 0)), expected);
}
