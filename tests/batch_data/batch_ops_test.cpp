// The batch-wide operations: each equals the per-sample operation applied to
// every slot with that slot's own draw stream.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "batch_data/batch_data_class.h"
#include "support/fixtures.h"

using fixtures::same_pixels;

namespace {

// Serves as both the dataset size and the batch size of every loader that loaded() builds, so the
// first batch covers the whole dataset and slot i holds image i.
constexpr int batch = 16;

// A detection dataset of 16 PNG images of different sizes (image i is
// 40 + 3i rows by 60 + 5i columns) with two boxes each.
struct detection_dataset {
  // dir is declared before list and classes because their initializers call dir.file, and members
  // are initialized in declaration order.
  fixtures::temp_dir dir;
  std::string list = dir.file("list.txt");
  std::string classes = dir.file("classes.txt");

  detection_dataset() {
    std::string list_text;
    for (int i = 0; i < batch; ++i) {
      const std::string name = "img" + std::to_string(i);
      // The sizes differ per image, from 40 x 60 for image 0 to 85 x 135 for image 15, so resizing
      // and cropping work on a different shape in every slot.
      fixtures::write_image(dir.file(name + ".png"), fixtures::pattern_image(i, 40 + 3 * i, 60 + 5 * i));
      fixtures::write_text(dir.file(name + ".xml"),
                           fixtures::voc_xml({{"car", 5, 5, 30, 25, ""}, {"dog", 10 + i, 8, 50, 35, ""}}));
      list_text += name + "\n";
    }
    fixtures::write_text(list, list_text);
    // Both box names used in the annotations appear here, so no entry fails with a label-name
    // error.
    fixtures::write_text(classes, "car\ndog\n");
  }

  // A loader of output size 64 x 48 holding the first batch, loaded with `seed`.
  batch_data_class loaded(std::uint64_t seed, bool heatmap = false, int out_w = 64, int out_h = 48) const {
    // The constructor takes rows before columns: loaded(1, false, 640, 480) passes 480 and then
    // 640, and the images come out as cv::Size(640, 480).
    batch_data_class loader(batch, out_h, out_w, false);
    // The folder without "/" and the extensions without a dot are normalised by set_args; heatmap
    // is the loader-level heatmap setting that CreateHeatmapMarksSamplesButNotTheLoader reads
    // back.
    loader.set_args(list, classes, dir.str(), dir.str() + "/", false, heatmap, 2, "png", DETECTION, "xml");
    loader.set_seed(seed);
    // The seed and the pass must be set before the load, which seeds each sample's stream from
    // seed, pass and entry; fixing pass 0 makes two loaders with the same seed get the same
    // streams.
    loader.set_pass_number(0);
    loader.set_batch_data_multi_thread(0);
    return loader;
  }
};

// Copies of the batch with images of their own, so that nothing done to the
// loader afterwards reaches them; each keeps its slot's draw stream.
std::vector<data_class> private_copies(batch_data_class& loader) {
  std::vector<data_class> copies = loader.get_batch_data();
  for (data_class& copy : copies) {
    cv::Mat image = copy.get_image();
    copy.set_image(image);
  }
  // The copies keep their streams where the load left them, so a per-sample replay consumes the
  // same draws as the batch operation.
  return copies;
}

// Box order matters: boxes are compared pairwise by index, and a count mismatch fails before any
// field is read.
bool same_boxes(const std::vector<box>& a, const std::vector<box>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].xmin != b[i].xmin || a[i].ymin != b[i].ymin || a[i].xmax != b[i].xmax || a[i].ymax != b[i].ymax ||
        a[i].label != b[i].label || a[i].name != b[i].name) {
      return false;
    }
  }
  return true;
}

// Everything an operation may change, including where the stream stands.
bool same_sample(data_class a, data_class b) {
  if (!same_pixels(a.get_image(), b.get_image()) || !same_boxes(a.get_label_box(), b.get_label_box()) ||
      a.get_data_type() != b.get_data_type() || a.get_heatmap_() != b.get_heatmap_()) {
    return false;
  }
  // Each map is compared in order once the counts agree, so a missing or extra map fails even when
  // the other maps match.
  const std::vector<cv::Mat> ha = a.get_heatmap(), hb = b.get_heatmap();
  if (ha.size() != hb.size()) return false;
  for (std::size_t m = 0; m < ha.size(); ++m) {
    if (!same_pixels(ha[m], hb[m])) return false;
  }
  // Both samples start with equal streams, so one draw each tells whether the two operations
  // consumed the same number of draws: one extra draw shifts the next value.
  return a.random().draw() == b.random().draw();
}

// on_sample spells out explicitly what the batch call takes from the loader: the output size 64 x
// 48, blur size 7 and the heatmap flag.
struct operation {
  std::string name;
  std::function<void(batch_data_class&)> on_batch;
  std::function<void(data_class&)> on_sample;
};

// Three values each, one per channel of the colour images; RefusedStatisticsStopAtTheFirstSample
// passes single values to have them refused.
const std::vector<float> mean = {0.406f, 0.456f, 0.485f};
const std::vector<float> std_dev = {0.225f, 0.224f, 0.229f};

const std::vector<operation>& all_operations() {
  // Built once and shared, so every test visits the operations in the same order. The
  // create_heatmap sample call sets the flag first, as the batch call marks each sample.
  static const std::vector<operation> operations = {
      {"create_heatmap", [](batch_data_class& l) { l.create_heatmap(4, 2.65f); },
       [](data_class& s) { s.set_heatmap_(true); s.create_heatmap(4, 2.65f); }},
      {"center_crop", [](batch_data_class& l) { l.center_crop(0.4); },
       [](data_class& s) { s.center_crop(64, 48, 0.4); }},
      {"normalize", [](batch_data_class& l) { l.normalize(mean, std_dev); },
       [](data_class& s) { s.normalize(mean, std_dev); }},
      {"transform_data_type", [](batch_data_class& l) { l.transform_data_type(); },
       [](data_class& s) { s.transform_data_type(); }},
      {"rand_crop", [](batch_data_class& l) { l.rand_crop(0.4); }, [](data_class& s) { s.rand_crop(0.4); }},
      {"rand_scale", [](batch_data_class& l) { l.rand_scale(); }, [](data_class& s) { s.rand_scale(); }},
      {"resize_to_out", [](batch_data_class& l) { l.resize_to_out(); },
       [](data_class& s) { s.resize_to_out(64, 48); }},
      {"horizonta_flip", [](batch_data_class& l) { l.horizonta_flip(); }, [](data_class& s) { s.horizonta_flip(); }},
      {"vertical_flip", [](batch_data_class& l) { l.vertical_flip(); }, [](data_class& s) { s.vertical_flip(); }},
      {"rand_flip", [](batch_data_class& l) { l.rand_flip(); }, [](data_class& s) { s.rand_flip(); }},
      {"rand_rotate_90", [](batch_data_class& l) { l.rand_rotate_90(); }, [](data_class& s) { s.rand_rotate_90(); }},
      {"rand_rotate_angle", [](batch_data_class& l) { l.rand_rotate_angle(); },
       [](data_class& s) { s.rand_rotate_angle(); }},
      {"rand_brightness", [](batch_data_class& l) { l.rand_brightness(); },
       [](data_class& s) { s.rand_brightness(); }},
      {"rand_blur", [](batch_data_class& l) { l.rand_blur(); }, [](data_class& s) { s.rand_blur(7); }},
      {"gaussian_blur", [](batch_data_class& l) { l.gaussian_blur(); }, [](data_class& s) { s.gaussian_blur(); }},
  };
  return operations;
}

}  // namespace

TEST(BatchOps, EachEqualsThePerSampleOperationOnEverySlot) {
  const detection_dataset data;
  for (const operation& op : all_operations()) {
    SCOPED_TRACE(op.name);
    // A fresh loader per operation keeps earlier operations from changing the batch this one
    // starts with.
    batch_data_class loader = data.loaded(7);
    // The copies are taken before on_batch runs, so both paths start from the same images and
    // stream positions.
    std::vector<data_class> expected = private_copies(loader);
    for (data_class& sample : expected) op.on_sample(sample);
    op.on_batch(loader);
    std::vector<data_class> got = loader.get_batch_data();
    ASSERT_EQ(got.size(), expected.size());
    for (int i = 0; i < batch; ++i) EXPECT_TRUE(same_sample(got[i], expected[i])) << "slot " << i;
  }
}

TEST(BatchOps, RandBlurHandsSeven) {
  // Replaying each slot's stream with other sizes gives another batch, so the
  // equality above pins the size to 7.
  const detection_dataset data;
  // Each size is replayed from before, taken before the batch blur and copied again for every
  // size, so no replay inherits another's images or draws.
  batch_data_class loader = data.loaded(3);
  std::vector<data_class> before = private_copies(loader);
  loader.rand_blur();
  std::vector<data_class> got = loader.get_batch_data();
  for (int size : {6, 7, 8}) {
    std::vector<data_class> replay = before;
    for (data_class& sample : replay) {
      // Re-setting the image, as private_copies does, keeps the blur of one replay from reaching
      // before.
      cv::Mat image = sample.get_image();
      sample.set_image(image);
      sample.rand_blur(size);
    }
    int differing = 0;
    for (int i = 0; i < batch; ++i) differing += same_pixels(got[i].get_image(), replay[i].get_image()) ? 0 : 1;
    if (size == 7) {
      EXPECT_EQ(differing, 0);
    } else {
      EXPECT_GT(differing, 0) << "size " << size;
    }
  }
}

// No list is set and no batch is loaded; every operation must still return without touching any
// slot.
TEST(BatchOps, EmptyBatchVisitsNothing) {
  batch_data_class loader(0, 48, 64, false);
  for (const operation& op : all_operations()) {
    EXPECT_NO_THROW(op.on_batch(loader)) << op.name;
  }
  EXPECT_TRUE(loader.get_batch_data().empty());
}

TEST(BatchOps, CreateHeatmapMarksSamplesButNotTheLoader) {
  const detection_dataset data;
  // configured is passed to set_args as the heatmap setting; create_heatmap leaves the loader's
  // flag at that value whichever it is, but marks every sample.
  for (bool configured : {false, true}) {
    batch_data_class loader = data.loaded(1, configured);
    loader.create_heatmap(4, 2.65f);
    EXPECT_EQ(loader.get_heatmap_(), configured);
    for (data_class& sample : loader.get_batch_data()) {
      EXPECT_TRUE(sample.get_heatmap_());
      ASSERT_EQ(sample.get_heatmap().size(), 5u);
      // The map width is the image width integer-divided by the first argument, so slot 0's 60
      // columns give 15.
      EXPECT_EQ(sample.get_heatmap()[0].cols, sample.get_image().cols / 4);
    }
  }
  // The flag is set before the maps are built: a refused build leaves the
  // first slot marked and the rest untouched.
  batch_data_class loader = data.loaded(1);
  EXPECT_THROW(loader.create_heatmap(0, 2.65f), std::invalid_argument);
  std::vector<data_class> samples = loader.get_batch_data();
  EXPECT_TRUE(samples[0].get_heatmap_());
  // Slot 0 is flagged and slots 1 to 15 are not, so the batch call stops at the first sample that
  // throws.
  for (int i = 1; i < batch; ++i) EXPECT_FALSE(samples[i].get_heatmap_()) << "slot " << i;
}

TEST(BatchOps, OutputSizeComesFromTheLoader) {
  const detection_dataset data;
  // Every slot reaches 640 x 480, although the largest image is only 85 x 135.
  batch_data_class resized = data.loaded(1, false, 640, 480);
  resized.resize_to_out();
  batch_data_class cropped = data.loaded(1, false, 50, 70);
  // The test expects 50 x 70 in every slot, including slot 0, whose 40 rows are fewer than the 70
  // asked for.
  cropped.center_crop(0.5);
  for (int i = 0; i < batch; ++i) {
    EXPECT_EQ(resized.get_batch_data()[i].get_image().size(), cv::Size(640, 480)) << "slot " << i;
    EXPECT_EQ(cropped.get_batch_data()[i].get_image().size(), cv::Size(50, 70)) << "slot " << i;
  }
}

TEST(BatchOps, RefusedStatisticsStopAtTheFirstSample) {
  const detection_dataset data;
  batch_data_class loader = data.loaded(1);
  // No slot, not even the first, is converted to float or has its type flag cleared, so the
  // refusal comes before any pixel work.
  EXPECT_THROW(loader.normalize({0.4f}, {0.2f}), std::invalid_argument);
  for (data_class& sample : loader.get_batch_data()) {
    EXPECT_EQ(sample.get_image().type(), CV_8UC3);
    EXPECT_TRUE(sample.get_data_type());
  }
}

TEST(BatchOps, SamplesChooseIndependently) {
  const detection_dataset data;
  batch_data_class loader = data.loaded(11);
  std::vector<data_class> before = private_copies(loader);

  loader.horizonta_flip();
  int flipped = 0;
  for (int i = 0; i < batch; ++i) {
    cv::Mat mirrored;
    cv::flip(before[i].get_image(), mirrored, 1);
    const cv::Mat now = loader.get_batch_data()[i].get_image();
    const bool is_flipped = same_pixels(now, mirrored);
    // Each slot must be either mirrored or untouched; a count strictly between 0 and 16 shows the
    // slots drew their choices separately.
    EXPECT_TRUE(is_flipped || same_pixels(now, before[i].get_image())) << "slot " << i;
    flipped += is_flipped ? 1 : 0;
  }
  EXPECT_GT(flipped, 0);
  EXPECT_LT(flipped, batch);

  // Quarter turns: the slots end up in several orientations.
  std::vector<data_class> upright = private_copies(loader);
  loader.rand_rotate_90();
  std::set<int> turns;
  for (int i = 0; i < batch; ++i) {
    const cv::Mat now = loader.get_batch_data()[i].get_image();
    int turn = -1;  // -1: none
    for (int code : {cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE}) {
      cv::Mat turned;
      cv::rotate(upright[i].get_image(), turned, code);
      if (same_pixels(now, turned)) turn = code;
    }
    EXPECT_TRUE(turn >= 0 || same_pixels(now, upright[i].get_image())) << "slot " << i;
    // An unrotated slot adds -1, so the set holds at most four values and needs at least three of
    // them.
    turns.insert(turn);
  }
  EXPECT_GE(turns.size(), 3u);

  // Brightness: several different offsets across the batch.
  batch_data_class bright = data.loaded(11);
  bright.transform_data_type();  // float: offsets are added without saturation
  std::vector<data_class> plain = private_copies(bright);
  bright.rand_brightness();
  std::set<int> offsets;
  for (int i = 0; i < batch; ++i) {
    const cv::Mat now = bright.get_batch_data()[i].get_image();
    // The offset is read at pixel (0, 0) on channel 0 and truncated to int, so offsets less than 1
    // apart may count as one.
    offsets.insert(static_cast<int>(now.at<cv::Vec3f>(0, 0)[0] - plain[i].get_image().at<cv::Vec3f>(0, 0)[0]));
  }
  EXPECT_GE(offsets.size(), 3u);
}

TEST(BatchOps, SameSeedGivesBitIdenticalBatches) {
  const detection_dataset data;
  auto augmented = [&](std::uint64_t seed) {
    // loaded fixes pass 0, so the seed alone selects the streams of the whole chain below.
    batch_data_class loader = data.loaded(seed);
    loader.rand_crop(0.3);
    loader.rand_scale();
    loader.rand_blur();
    loader.rand_rotate_90();
    loader.rand_flip();
    loader.rand_rotate_angle();
    loader.rand_brightness();
    loader.gaussian_blur();
    loader.normalize(mean, std_dev);
    loader.resize_to_out();
    loader.create_heatmap(4, 2.65f);
    return loader.get_batch_data();
  };
  std::vector<data_class> first = augmented(5), again = augmented(5), other = augmented(6);
  int differing = 0;
  for (int i = 0; i < batch; ++i) {
    EXPECT_TRUE(same_sample(first[i], again[i])) << "slot " << i;
    differing += same_sample(first[i], other[i]) ? 0 : 1;
  }
  // Only one slot in 16 needs to differ for seeds 5 and 6 to count as giving different batches.
  EXPECT_GT(differing, 0);
}
