// The sample record's accessors and copy semantics: which matrices share
// pixels and which values are duplicated.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "support/fixtures.h"

namespace {

// A 5-column, 4-row picture in which every byte is value.
cv::Mat filled(int value) { return cv::Mat(4, 5, CV_8UC3, cv::Scalar(value, value, value)); }

// Returns the first channel of the top-left pixel.
int first_byte(const cv::Mat& image) { return image.at<cv::Vec3b>(0, 0)[0]; }

// A new record holds a CLASSIFICATION label type, both flags false and every container empty.
TEST(DataClass, NewRecordIsEmpty) {
  data_class sample;
  EXPECT_EQ(sample.get_label_type(), CLASSIFICATION);
  EXPECT_FALSE(sample.get_heatmap_());
  EXPECT_FALSE(sample.get_data_type());
  EXPECT_TRUE(sample.get_image_name().empty());
  EXPECT_TRUE(sample.get_label_class().empty());
  EXPECT_TRUE(sample.get_label_box().empty());
  EXPECT_TRUE(sample.get_image().empty());
  EXPECT_TRUE(sample.get_src_image().empty());
  EXPECT_TRUE(sample.get_heatmap().empty());
}

// After the change to pixels, the image still reads 10, because set_image copied the pixels. The
// source image reads 99, because set_src_image shares the caller's buffer.
TEST(DataClass, SetImageClonesWhileSetSrcImageShares) {
  cv::Mat pixels = filled(10);
  data_class sample;
  sample.set_image(pixels);
  sample.set_src_image(pixels);
  pixels.setTo(cv::Scalar(99, 99, 99));
  EXPECT_EQ(first_byte(sample.get_image()), 10);
  EXPECT_EQ(first_byte(sample.get_src_image()), 99);
}

// get_image returns a header on the record's own buffer. That buffer was cloned from pixels, so
// the write reaches the record but not pixels.
TEST(DataClass, GetImageSharesPixelsWithTheRecord) {
  cv::Mat pixels = filled(10);
  data_class sample;
  sample.set_image(pixels);
  cv::Mat view = sample.get_image();
  view.at<cv::Vec3b>(0, 0)[0] = 200;  // as drawing into the returned image does
  EXPECT_EQ(first_byte(sample.get_image()), 200);
  EXPECT_EQ(first_byte(pixels), 10);
}

// The label getters return copies.
TEST(DataClass, ReturnedLabelsAreCopies) {
  data_class sample;
  sample.set_label_class({3});
  sample.set_label_box({box{1, 2, 3, 4, 1, "dog"}});
  // decltype(auto) binds exactly what the getters return: were that a
  // reference to the record's own vectors, the changes below would reach the
  // record (or, for a const reference, not compile).
  decltype(auto) classes = sample.get_label_class();
  decltype(auto) boxes = sample.get_label_box();
  classes[0] = 7;
  boxes[0].xmin = 50;
  boxes[0].name = "cat";
  boxes.push_back(box{});
  EXPECT_EQ(sample.get_label_class(), std::vector<int>{3});
  ASSERT_EQ(sample.get_label_box().size(), 1u);
  EXPECT_EQ(sample.get_label_box()[0].xmin, 1);
  EXPECT_EQ(sample.get_label_box()[0].name, "dog");
}

// A copy shares its pixel buffers, but the label vectors, the name, the flags and the random state
// are its own.
TEST(DataClass, CopiesSharePixelsAndDuplicateEverythingElse) {
  cv::Mat pixels = filled(10);
  std::string name = "a.png";
  data_class source;
  source.set_image(pixels);
  source.set_src_image(pixels);
  source.set_image_name(name);
  source.set_label_class({3});
  source.set_label_type(DETECTION);
  source.set_data_type(true);
  source.seed_random(42);

  data_class copy = source;
  EXPECT_EQ(copy.get_image().data, source.get_image().data);
  EXPECT_EQ(copy.get_src_image().data, pixels.data);
  EXPECT_EQ(copy.get_label_type(), DETECTION);
  EXPECT_TRUE(copy.get_data_type());
  // The random state was copied, so both records give the same next draw.
  EXPECT_EQ(copy.random().draw(), source.random().draw());

  // Refilling the source, as the next batch load does, leaves the copy alone.
  cv::Mat next = filled(55);
  std::string next_name = "b.png";
  // Setting a new image points source at a new buffer instead of writing into the shared one, so
  // the copy still reads 10.
  source.set_image(next);
  source.set_src_image(next);
  source.set_image_name(next_name);
  source.set_label_class({8});
  source.set_label_type(CLASSIFICATION);
  EXPECT_EQ(first_byte(copy.get_image()), 10);
  EXPECT_EQ(first_byte(copy.get_src_image()), 10);
  EXPECT_EQ(copy.get_image_name(), "a.png");
  EXPECT_EQ(copy.get_label_class(), std::vector<int>{3});
  EXPECT_EQ(copy.get_label_type(), DETECTION);
}

// Each operation that writes pixels in place, with draws that make it act.
struct in_place_operation {
  const char* name;
  // The draws are scripted into the record's random source, so that operations which draw actually
  // change the pixels.
  std::vector<int> draws;
  std::function<void(data_class&)> run;
};

// The list is built once, and every kind of image reuses it.
const std::vector<in_place_operation>& in_place_operations() {
  static const std::vector<in_place_operation> operations = {
      {"horizonta_flip", {1}, [](data_class& s) { s.horizonta_flip(); }},
      {"vertical_flip", {1}, [](data_class& s) { s.vertical_flip(); }},
      {"rand_flip", {2, 1, 1}, [](data_class& s) { s.rand_flip(); }},
      {"rand_brightness", {1, 2, 0}, [](data_class& s) { s.rand_brightness(); }},
      {"rand_blur", {1, 2}, [](data_class& s) { s.rand_blur(7); }},
      {"gaussian_blur", {1}, [](data_class& s) { s.gaussian_blur(); }},
      {"rand_rotate_angle", {1, 10, 0}, [](data_class& s) { s.rand_rotate_angle(); }},
      {"normalize", {}, [](data_class& s) { s.normalize({0.4f, 0.5f, 0.6f}, {0.2f, 0.3f, 0.25f}); }},
  };
  return operations;
}

// A record of `image` (8-bit, float, or a crop window of it) with one box.
data_class prepared(const cv::Mat& image, const std::string& kind) {
  cv::Mat pixels = image;
  data_class sample;
  sample.set_image(pixels);
  sample.set_label_type(DETECTION);
  sample.set_label_box({box{2, 3, 20, 15, 1, "dog"}});
  // transform_data_type turns the pixels into floats. center_crop cuts the 36-column, 24-row
  // picture to a 30 × 20 window.
  if (kind == "float") sample.transform_data_type();
  if (kind == "window") sample.center_crop(30, 20, 0.0);
  return sample;
}

// snapshot shares sample's buffers. Each operation must write into a buffer of its own, leaving
// snapshot as it was, while giving the same pixels as the record that shares nothing.
TEST(DataClass, InPlaceOperationsWriteABufferOfTheirOwnWhenItIsShared) {
  cv::Mat image(24, 36, CV_8UC3);
  // Random bytes make sure that every operation changes some pixel.
  cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
  for (const char* kind : {"8-bit", "float", "window"}) {
    for (const in_place_operation& op : in_place_operations()) {
      SCOPED_TRACE(std::string(op.name) + " on a " + kind + " image");
      data_class sample = prepared(image, kind);
      data_class snapshot = sample;  // shares every buffer
      const cv::Mat before = sample.get_image().clone();
      data_class alone = prepared(image, kind);  // shares nothing
      sample.random().script(op.draws);
      alone.random().script(op.draws);
      op.run(sample);
      op.run(alone);
      EXPECT_TRUE(fixtures::same_pixels(snapshot.get_image(), before)) << "the snapshot's pixels changed";
      EXPECT_TRUE(fixtures::same_pixels(sample.get_image(), alone.get_image())) << "results differ";
      EXPECT_FALSE(fixtures::same_pixels(sample.get_image(), before)) << "the operation did nothing";
    }
  }
}

TEST(DataClass, SetImageNameCopiesTheString) {
  std::string name = "a.png";
  data_class sample;
  sample.set_image_name(name);
  name[0] = 'z';
  EXPECT_EQ(sample.get_image_name(), "a.png");
}

// Seeding again with 5 brings back the same first draw as before. That draw also equals the first
// draw of a fresh random_source(5).
TEST(DataClass, SeedRandomRestartsTheStream) {
  data_class sample;
  sample.seed_random(5);
  const int first = sample.random().draw();
  sample.random().draw();
  sample.seed_random(5);
  EXPECT_EQ(sample.random().draw(), first);
  EXPECT_EQ(first, vintrel::random_source(5).draw());
}

}  // namespace
