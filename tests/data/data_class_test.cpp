// The sample record's accessors and copy semantics: which matrices share
// pixels and which values are duplicated.

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "data/data_class.h"

namespace {

cv::Mat filled(int value) { return cv::Mat(4, 5, CV_8UC3, cv::Scalar(value, value, value)); }

int first_byte(const cv::Mat& image) { return image.at<cv::Vec3b>(0, 0)[0]; }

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

TEST(DataClass, SetImageClonesWhileSetSrcImageShares) {
  cv::Mat pixels = filled(10);
  data_class sample;
  sample.set_image(pixels);
  sample.set_src_image(pixels);
  pixels.setTo(cv::Scalar(99, 99, 99));
  EXPECT_EQ(first_byte(sample.get_image()), 10);
  EXPECT_EQ(first_byte(sample.get_src_image()), 99);
}

TEST(DataClass, GetImageSharesPixelsWithTheRecord) {
  cv::Mat pixels = filled(10);
  data_class sample;
  sample.set_image(pixels);
  cv::Mat view = sample.get_image();
  view.at<cv::Vec3b>(0, 0)[0] = 200;  // as drawing into the returned image does
  EXPECT_EQ(first_byte(sample.get_image()), 200);
  EXPECT_EQ(first_byte(pixels), 10);
}

TEST(DataClass, ReturnedLabelsAreCopies) {
  data_class sample;
  sample.set_label_class({3});
  sample.set_label_box({box{1, 2, 3, 4, 1, "dog"}});
  std::vector<int> classes = sample.get_label_class();
  std::vector<box> boxes = sample.get_label_box();
  classes[0] = 7;
  boxes[0].xmin = 50;
  boxes[0].name = "cat";
  boxes.push_back(box{});
  EXPECT_EQ(sample.get_label_class(), std::vector<int>{3});
  ASSERT_EQ(sample.get_label_box().size(), 1u);
  EXPECT_EQ(sample.get_label_box()[0].xmin, 1);
  EXPECT_EQ(sample.get_label_box()[0].name, "dog");
}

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
  EXPECT_EQ(copy.random().draw(), source.random().draw());

  // Refilling the source, as the next batch load does, leaves the copy alone.
  cv::Mat next = filled(55);
  std::string next_name = "b.png";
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

TEST(DataClass, SetImageNameCopiesTheString) {
  std::string name = "a.png";
  data_class sample;
  sample.set_image_name(name);
  name[0] = 'z';
  EXPECT_EQ(sample.get_image_name(), "a.png");
}

TEST(DataClass, SeedRandomRestartsTheStream) {
  data_class sample;
  sample.seed_random(5);
  const int first = sample.random().draw();
  sample.random().draw();
  sample.seed_random(5);
  EXPECT_EQ(sample.random().draw(), first);
  EXPECT_EQ(first, random_source(5).draw());
}

}  // namespace
