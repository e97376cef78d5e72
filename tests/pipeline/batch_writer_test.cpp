// The batch writer in every element type and layout: float16 slots are the
// float32 slots rounded to float16, uint8 slots the resized 8-bit picture,
// heatmaps and boxes the same whatever the type; moving slots of a batch
// that leaves samples out moves whole images of each type.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/batch_arrays.h"
#include "pipeline/batch_writer.h"
#include "support/fixtures.h"

using namespace vintrel;  // the writer under test

namespace {

constexpr int out_w = 12;
constexpr int out_h = 8;

chain_settings fast_chain(bool heatmap) {
  chain_settings chain;
  chain.out_w = out_w;
  chain.out_h = out_h;
  chain.heatmap = heatmap;
  chain.exact = false;
  return chain;
}

// An empty detection batch of `slots` slots of rows x cols from `ring`, as
// the loader makes one.
prepared_batch batch_of(buffer_ring& ring, int slots, image_layout layout, image_dtype dtype, bool heatmap,
                        int rows = out_h, int cols = out_w) {
  prepared_batch batch;
  batch.count = slots;
  batch.rows = rows;
  batch.cols = cols;
  batch.layout = layout;
  batch.dtype = dtype;
  batch.images = ring.acquire(static_cast<std::size_t>(slots) * image_bytes(batch));
  if (heatmap) {
    batch.heat_rows = out_h / 4;
    batch.heat_cols = out_w / 4;
    batch.heatmaps = ring.acquire_values<float>(static_cast<std::size_t>(slots) * batch.heat_rows * batch.heat_cols * 5);
  }
  batch.names.resize(static_cast<std::size_t>(slots));
  batch.boxes.resize(static_cast<std::size_t>(slots));
  return batch;
}

// A random 8-bit picture of 17 x 11 (resized to 12 x 8 by the writer),
// every level likely present, with one box.
data_class detection_sample(const cv::Mat& picture) {
  data_class sample;
  cv::Mat image = picture.clone();
  sample.set_image(image);
  sample.set_label_type(DETECTION);
  sample.set_label_box({fixtures::make_box(2, 3, 12, 9, 2)});
  return sample;
}

cv::Mat random_picture(int seed) {
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  cv::Mat picture(11, 17, CV_8UC3);
  rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
  return picture;
}

std::vector<unsigned char> slot_bytes(const prepared_batch& batch, int slot) {
  const unsigned char* begin = batch.images.get() + image_bytes(batch) * static_cast<std::size_t>(slot);
  return {begin, begin + image_bytes(batch)};
}

// A 3-channel rows x cols image in `layout`, as bytes.
std::vector<unsigned char> in_layout(const cv::Mat& image, image_layout layout) {
  std::vector<unsigned char> out;
  if (layout == image_layout::nhwc) {
    const cv::Mat continuous = image.clone();
    return {continuous.data, continuous.data + continuous.total() * continuous.elemSize()};
  }
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  for (const cv::Mat& plane : planes) {
    const cv::Mat continuous = plane.clone();
    out.insert(out.end(), continuous.data, continuous.data + continuous.total() * continuous.elemSize());
  }
  return out;
}

// float32 bytes rounded to float16 by the compiler's conversion (not
// OpenCV's, which the writer uses).
std::vector<unsigned char> as_halves(const std::vector<unsigned char>& float_bytes) {
  std::vector<unsigned char> out(float_bytes.size() / 2);
  for (std::size_t i = 0; i < float_bytes.size() / 4; ++i) {
    float value = 0;
    std::memcpy(&value, float_bytes.data() + 4 * i, 4);
    const cv::float16_t half(value);
    std::memcpy(out.data() + 2 * i, &half, 2);
  }
  return out;
}

// (v / 255 - mean) / std per channel, in float32.
cv::Mat normalised(const cv::Mat& picture) {
  cv::Mat out;
  picture.convertTo(out, CV_32F, 1.0 / 255.0);
  out -= cv::Scalar(default_mean[0], default_mean[1], default_mean[2]);
  cv::divide(out, cv::Scalar(default_std[0], default_std[1], default_std[2]), out);
  return out;
}

struct written {
  std::vector<unsigned char> image;
  std::vector<float> heatmaps;
  std::vector<float> boxes;
};

written write_one(const cv::Mat& picture, image_layout layout, image_dtype dtype,
                  image_channels channels = image_channels::bgr, bool exact = false) {
  chain_settings chain = fast_chain(true);
  chain.exact = exact;
  const batch_writer writer(chain);
  auto ring = buffer_ring::create(2);
  prepared_batch batch = batch_of(*ring, 2, layout, dtype, true);
  batch.channels = channels;
  data_class sample = detection_sample(picture);
  writer.finish(sample, batch, 1, "s");  // the second slot: offsets by the element size
  const std::size_t maps = static_cast<std::size_t>(batch.heat_rows) * batch.heat_cols * 5;
  return {slot_bytes(batch, 1), {batch.heatmaps.get() + maps, batch.heatmaps.get() + 2 * maps}, batch.boxes[1]};
}

const image_layout layouts[] = {image_layout::nhwc, image_layout::nchw};

TEST(BatchWriter, EachDtypeHoldsTheFloat32ValuesOrThePictureInEitherLayout) {
  const cv::Mat picture = random_picture(7);
  cv::Mat resized;
  cv::resize(picture, resized, cv::Size(out_w, out_h), 0, 0, cv::INTER_LINEAR);
  for (const image_layout layout : layouts) {
    SCOPED_TRACE(image_layout_names[static_cast<std::size_t>(layout)]);
    const written f32 = write_one(picture, layout, image_dtype::float32);
    const written f16 = write_one(picture, layout, image_dtype::float16);
    const written u8 = write_one(picture, layout, image_dtype::uint8);
    ASSERT_EQ(f32.image.size(), static_cast<std::size_t>(out_w * out_h * 3 * 4));
    EXPECT_EQ(f16.image, as_halves(f32.image));
    EXPECT_EQ(u8.image, in_layout(resized, layout));
    // The float32 slot is that picture normalised.
    const std::vector<unsigned char> expected = in_layout(normalised(resized), layout);
    for (std::size_t i = 0; i < expected.size(); i += 4) {
      float value = 0;
      float wanted = 0;
      std::memcpy(&value, f32.image.data() + i, 4);
      std::memcpy(&wanted, expected.data() + i, 4);
      ASSERT_NEAR(value, wanted, 1e-5) << "value " << i / 4;
    }
    for (const written* other : {&f16, &u8}) {
      EXPECT_EQ(other->heatmaps, f32.heatmaps);
      EXPECT_EQ(other->boxes, f32.boxes);
    }
  }
}

TEST(BatchWriter, AFloatImageIsNormalisedThenRoundedOrStoredAsBytesUnnormalised) {
  // A sample that is no longer 8-bit takes the float path: uint8 keeps the
  // values themselves, rounded and saturated; float16 rounds the float32
  // batch's values.
  cv::Mat values(out_h, out_w, CV_32FC3, cv::Scalar(12.4f, 300.0f, -5.0f));
  values.at<cv::Vec3f>(1, 2) = cv::Vec3f(0.5f, 254.6f, 128.0f);
  for (const image_layout layout : layouts) {
    SCOPED_TRACE(image_layout_names[static_cast<std::size_t>(layout)]);
    std::vector<unsigned char> slots[3];
    for (const image_dtype dtype : {image_dtype::float32, image_dtype::float16, image_dtype::uint8}) {
      const chain_settings chain = fast_chain(false);  // the writer refers to it
      const batch_writer writer(chain);
      auto ring = buffer_ring::create(1);
      prepared_batch batch = batch_of(*ring, 1, layout, dtype, false);
      data_class sample;
      cv::Mat image = values.clone();
      sample.set_image(image);
      sample.set_label_type(DETECTION);
      writer.finish(sample, batch, 0, "f");
      slots[static_cast<int>(dtype)] = slot_bytes(batch, 0);
    }
    cv::Mat expected_bytes;
    values.convertTo(expected_bytes, CV_8U);  // 12, 255, 0; 0 (half to even), 255, 128
    EXPECT_EQ(slots[2], in_layout(expected_bytes, layout));
    EXPECT_EQ(expected_bytes.at<cv::Vec3b>(1, 2), cv::Vec3b(0, 255, 128));
    EXPECT_EQ(slots[1], as_halves(slots[0]));
  }
}

// Slot bytes of `layout` with each pixel's channels reversed (values of
// `element` bytes).
std::vector<unsigned char> reversed_channels(const std::vector<unsigned char>& bytes, image_layout layout,
                                             std::size_t element) {
  std::vector<unsigned char> out(bytes.size());
  const std::size_t pixels = bytes.size() / element / 3;
  for (std::size_t p = 0; p < pixels; ++p) {
    for (std::size_t c = 0; c < 3; ++c) {
      // NHWC: value 3 p + c; NCHW: value c * pixels + p.
      const auto at = [&](std::size_t channel) {
        return (layout == image_layout::nhwc ? 3 * p + channel : channel * pixels + p) * element;
      };
      std::memcpy(out.data() + at(c), bytes.data() + at(2 - c), element);
    }
  }
  return out;
}

TEST(BatchWriter, AnRgbSlotIsTheBgrSlotWithItsChannelsReversed) {
  // Default statistics differ per channel, so factors of the wrong channel
  // show; the boxes and heatmaps do not depend on the order.
  const cv::Mat picture = random_picture(11);
  for (const image_layout layout : layouts) {
    for (const image_dtype dtype : {image_dtype::float32, image_dtype::float16, image_dtype::uint8}) {
      for (const bool exact : {false, true}) {
        if (exact && dtype != image_dtype::float32) continue;  // the exact chain is float32 only
        SCOPED_TRACE(std::string(image_layout_names[static_cast<std::size_t>(layout)]) + " " +
                     image_dtype_names[static_cast<std::size_t>(dtype)] + (exact ? " exact" : " fast"));
        const written bgr = write_one(picture, layout, dtype, image_channels::bgr, exact);
        const written rgb = write_one(picture, layout, dtype, image_channels::rgb, exact);
        EXPECT_EQ(rgb.image, reversed_channels(bgr.image, layout, element_size(dtype)));
        EXPECT_NE(rgb.image, bgr.image);
        EXPECT_EQ(rgb.heatmaps, bgr.heatmaps);
        EXPECT_EQ(rgb.boxes, bgr.boxes);
      }
    }
  }
}

// Slot `slot` of a `slots`-slot batch after finish on `picture`, whose size
// is the output's (so the resize leaves every value as it is).
std::vector<unsigned char> write_unresized(const cv::Mat& picture, image_layout layout, image_dtype dtype,
                                           image_channels channels, int slots, int slot) {
  chain_settings chain = fast_chain(false);
  chain.out_w = picture.cols;
  chain.out_h = picture.rows;
  const batch_writer writer(chain);
  auto ring = buffer_ring::create(1);
  prepared_batch batch = batch_of(*ring, slots, layout, dtype, false, picture.rows, picture.cols);
  batch.channels = channels;
  data_class sample;
  cv::Mat image = picture.clone();
  sample.set_image(image);
  sample.set_label_type(CLASSIFICATION);
  writer.finish(sample, batch, slot, "w");
  return slot_bytes(batch, slot);
}

TEST(BatchWriter, EveryWidthAndPlaceHoldsTheValueOfEachLevelAsOnePixelRowsHoldIt) {
  // The writers take 16 pixels at a time where they can, streaming into
  // aligned memory, with single pixels before (to reach alignment) and
  // after: a one-pixel-wide picture takes none of the vector code, so its
  // 256 rows of levels 0..255 are the reference, value for value.
  cv::Mat levels(256, 1, CV_8UC3);
  for (int v = 0; v < 256; ++v) levels.at<cv::Vec3b>(v, 0) = cv::Vec3b(v, v, v);
  const std::vector<unsigned char> reference =
      write_unresized(levels, image_layout::nchw, image_dtype::float32, image_channels::bgr, 1, 0);
  const auto level_value = [&](int channel, int level) {
    float value = 0;
    std::memcpy(&value, reference.data() + 4 * static_cast<std::size_t>(channel * 256 + level), 4);
    return value;
  };
  // Widths below, at and past 16 pixels; plane sizes that are and are not
  // a multiple of 4 values, rows that start on and off 16-byte boundaries;
  // slot 1 of an odd-sized batch starts off them too.
  const struct { int cols, rows, slots, slot; } shapes[] = {
      {5, 3, 1, 0}, {16, 2, 1, 0}, {17, 3, 2, 1}, {35, 3, 2, 1}, {37, 4, 2, 1}, {64, 2, 2, 1}, {67, 5, 3, 2}};
  for (const auto& shape : shapes) {
    cv::Mat picture(shape.rows, shape.cols, CV_8UC3);
    cv::RNG rng(static_cast<std::uint64_t>(shape.cols * 31 + shape.rows));
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    for (const image_layout layout : layouts) {
      for (const image_channels channels : {image_channels::bgr, image_channels::rgb}) {
        SCOPED_TRACE(std::to_string(shape.cols) + " x " + std::to_string(shape.rows) + " slot " +
                     std::to_string(shape.slot) + " " + image_layout_names[static_cast<std::size_t>(layout)] + " " +
                     image_channels_names[static_cast<std::size_t>(channels)]);
        const std::vector<unsigned char> f32 =
            write_unresized(picture, layout, image_dtype::float32, channels, shape.slots, shape.slot);
        const std::vector<unsigned char> f16 =
            write_unresized(picture, layout, image_dtype::float16, channels, shape.slots, shape.slot);
        EXPECT_EQ(f16, as_halves(f32));
        const std::size_t pixels = picture.total();
        for (std::size_t p = 0; p < pixels; ++p) {
          for (int c = 0; c < 3; ++c) {  // c: the slot's channel
            const int source = channels == image_channels::rgb ? 2 - c : c;
            const std::size_t at = layout == image_layout::nhwc ? 3 * p + c : c * pixels + p;
            const int level = picture.at<cv::Vec3b>(static_cast<int>(p) / shape.cols,
                                                    static_cast<int>(p) % shape.cols)[source];
            float value = 0;
            std::memcpy(&value, f32.data() + 4 * at, 4);
            ASSERT_EQ(value, level_value(source, level)) << "pixel " << p << " channel " << c;
          }
        }
      }
    }
  }
}

TEST(BatchArrays, MovingASlotMovesTheWholeImageOfEachDtype) {
  for (const image_dtype dtype : {image_dtype::float32, image_dtype::float16, image_dtype::uint8}) {
    SCOPED_TRACE(image_dtype_names[static_cast<std::size_t>(dtype)]);
    auto ring = buffer_ring::create(1);
    prepared_batch batch = batch_of(*ring, 3, image_layout::nchw, dtype, false);
    const std::size_t bytes = image_bytes(batch);
    EXPECT_EQ(bytes, static_cast<std::size_t>(out_w * out_h * 3) * element_size(dtype));
    for (std::size_t i = 0; i < 3 * bytes; ++i) batch.images.get()[i] = static_cast<unsigned char>(i * 7 + 1);
    const std::vector<unsigned char> first = slot_bytes(batch, 1);
    const std::vector<unsigned char> last = slot_bytes(batch, 2);
    batch.names = {"a", "b", "c"};
    move_slot(batch, 2, 0);
    EXPECT_EQ(slot_bytes(batch, 0), last);
    EXPECT_EQ(slot_bytes(batch, 1), first);
    EXPECT_EQ(batch.names[0], "c");
  }
}

TEST(BufferRing, ReusesABufferOnlyForARequestOfItsByteSize) {
  auto ring = buffer_ring::create(4);
  const unsigned char* first = nullptr;
  {
    std::shared_ptr<unsigned char> bytes = ring->acquire(640 * 3);
    first = bytes.get();
  }
  // The same byte count as floats is a request of four times the bytes.
  std::shared_ptr<float> floats = ring->acquire_values<float>(640 * 3);
  EXPECT_EQ(ring->allocations(), 2u);
  std::shared_ptr<unsigned char> again = ring->acquire(640 * 3);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(ring->allocations(), 2u);
}

}  // namespace
