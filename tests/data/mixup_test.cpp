/*
 * Tests the mixup helpers. draw_beta is checked against the mean and variance of the beta
 * distribution over many seeded draws, and it must stay inside [0, 1] even for vanishing shapes.
 * blend_pictures writes the weighted mix into its first picture and appends the partner's boxes
 * after the first picture's own. A partner of another size is resized to the first picture's
 * pixels, while its boxes are scaled between the two frames. A partner of another type or an empty
 * one is refused and nothing changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/mixup.h"
#include "support/fixtures.h"

namespace {

using fixtures::make_box;

// Shape parameters of one beta distribution under test.
struct beta_case {
  double a, b;
};

// Mean a / (a + b) and variance ab / ((a + b)^2 (a + b + 1)) over many draws
// of one fixed stream, within a few standard errors.
TEST(DrawBeta, MatchesTheMeanAndVarianceOfBeta) {
  // The cases cover shapes above and below one, symmetric and skewed. For (2, 5) the expected mean
  // is 2/7 ≈ 0.286 and the variance is 10 / (49 · 8) ≈ 0.0255.
  const beta_case cases[] = {{32, 32}, {0.5, 0.5}, {2, 5}, {0.1, 0.1}, {1, 1}, {8, 0.3}};
  constexpr int draws = 40000;
  for (const beta_case& c : cases) {
    // A fresh source with the same seed for each case makes every case's draws reproducible.
    vintrel::random_source source(12345);
    double sum = 0, sum_sq = 0;
    for (int i = 0; i < draws; ++i) {
      const double x = vintrel::draw_beta(source, c.a, c.b);
      ASSERT_TRUE(x >= 0 && x <= 1) << "Beta(" << c.a << ", " << c.b << ") drew " << x;
      sum += x;
      sum_sq += x * x;
    }
    const double n = c.a + c.b;
    const double mean = c.a / n;
    const double variance = c.a * c.b / (n * n * (n + 1));
    const double got_mean = sum / draws;
    const double got_variance = sum_sq / draws - got_mean * got_mean;
    // The tolerance is five standard errors of the mean: for (2, 5) that is 5 · sqrt(0.0255 /
    // 40000) ≈ 0.004.
    EXPECT_NEAR(got_mean, mean, 5 * std::sqrt(variance / draws)) << "Beta(" << c.a << ", " << c.b << ")";
    // The sample variance must land within 5 percent of the true variance.
    EXPECT_NEAR(got_variance, variance, 0.05 * variance) << "Beta(" << c.a << ", " << c.b << ")";
  }
}

// Shapes of 1e-300 must still give values the range check accepts, which a NaN would fail.
TEST(DrawBeta, TinyShapesGiveNumbersInZeroToOne) {
  vintrel::random_source source(7);
  int ones = 0;
  for (int i = 0; i < 2000; ++i) {
    const double x = vintrel::draw_beta(source, 1e-300, 1e-300);
    ASSERT_TRUE(x >= 0 && x <= 1) << x;
    ones += x > 0.5;
  }
  // Beta(a, a) for a -> 0 is a fair coin between 0 and 1.
  EXPECT_GT(ones, 850);
  // In 2000 fair flips the count above 0.5 has mean 1000 and standard deviation about 22, so 850
  // to 1150 leaves a wide margin.
  EXPECT_LT(ones, 1150);
}

TEST(BlendPictures, WeighsRoundsAndKeepsTheBoxesOfBoth) {
  cv::Mat first(3, 4, CV_8UC3, cv::Scalar(10, 200, 0));
  std::vector<box> first_boxes = {make_box(0, 0, 2, 2, 1, "cat")};
  const cv::Mat second(3, 4, CV_8UC3, cv::Scalar(21, 100, 255));
  const cv::Mat first_before = first.clone();
  // Weight 0.3 goes to the first picture and 0.7 to the partner.
  vintrel::blend_pictures(first, first_boxes, second, {make_box(1, 1, 4, 3, 2, "dog")}, 0.3);
  // 0.3 * 10 + 0.7 * 21 = 17.7; 0.3 * 200 + 0.7 * 100 = 130; 0.7 * 255 = 178.5 -> 178 or 179
  const cv::Vec3b pixel = first.at<cv::Vec3b>(2, 3);
  EXPECT_EQ(pixel[0], 18);
  EXPECT_EQ(pixel[1], 130);
  // 178.5 is a rounding tie, so either neighbour is accepted.
  EXPECT_NEAR(pixel[2], 178.5, 0.5);
  // Reshaping to one channel lets countNonZero compare every byte of every pixel with the uniform
  // expected colour.
  EXPECT_EQ(cv::countNonZero(first.reshape(1) != cv::Mat(3, 4, CV_8UC3, cv::Scalar(pixel)).reshape(1)), 0);
  // The first picture's own box stays first, and the partner's box follows it.
  fixtures::expect_boxes(first_boxes, {make_box(0, 0, 2, 2, 1, "cat"), make_box(1, 1, 4, 3, 2, "dog")}, "blend");
  EXPECT_EQ(first_before.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 200, 0));  // a new matrix, the old one kept
}

TEST(BlendPictures, ResizesAPartnerOfAnotherSizeWithItsBoxes) {
  cv::Mat first(10, 20, CV_8UC3, cv::Scalar::all(0));
  std::vector<box> boxes;
  cv::Mat second(5, 40, CV_8UC3, cv::Scalar::all(0));
  second(cv::Rect(0, 0, 20, 5)).setTo(cv::Scalar::all(200));  // the left half bright
  // The 40 x 5 partner is resized to 20 x 10: x halves and y doubles, so its box (20, 1, 40, 4)
  // becomes (10, 2, 20, 8).
  vintrel::blend_pictures(first, boxes, second, {make_box(20, 1, 40, 4, 3, "bird")}, 0.5);
  ASSERT_EQ(first.size(), cv::Size(20, 10));
  // Column 2 samples the bright left half of the partner, giving 0.5 · 0 + 0.5 · 200 = 100. Column
  // 17 samples the dark right half.
  EXPECT_EQ(first.at<cv::Vec3b>(5, 2), cv::Vec3b::all(100));
  EXPECT_EQ(first.at<cv::Vec3b>(5, 17), cv::Vec3b::all(0));
  fixtures::expect_boxes(boxes, {make_box(10, 2, 20, 8, 3, "bird")}, "resized");
}

// Pictures decoded fitted keep their boxes in their whole pictures' frames:
// the pixels follow the images' sizes, the boxes the frames (an empty frame
// being the image's size), each on its own.
TEST(BlendPictures, ResizesPixelsByTheImagesAndBoxesByTheFrames) {
  // In the first case the partner's box is scaled from its 80 x 40 frame to the first picture's 40
  // x 20 frame, halving it to (4, 2, 20, 10). The equal 20 x 10 images need no pixel resize.
  struct frame_case {
    const char* name;
    cv::Size first_image, first_frame, second_image, second_frame;
    box expected;  // the partner's box (8, 4, 40, 20) after the blend
  };
  const frame_case cases[] = {
      {"both fitted alike", {20, 10}, {40, 20}, {20, 10}, {80, 40}, make_box(4, 2, 20, 10, 3, "bird")},
      {"same frames, other images", {20, 10}, {}, {10, 5}, {20, 10}, make_box(8, 4, 40, 20, 3, "bird")},
      {"whole partner onto a fitted sample", {20, 10}, {160, 80}, {80, 40}, {}, make_box(16, 8, 80, 40, 3, "bird")},
      {"no frames: the sizes", {20, 10}, {}, {80, 40}, {}, make_box(2, 1, 10, 5, 3, "bird")},
  };
  for (const frame_case& c : cases) {
    cv::Mat first(c.first_image, CV_8UC3, cv::Scalar::all(0));
    std::vector<box> boxes = {make_box(1, 1, 2, 2, 1, "cat")};
    const cv::Mat second = fixtures::pattern_image(3, c.second_image.height, c.second_image.width);
    vintrel::blend_pictures(first, boxes, c.first_frame, second, {make_box(8, 4, 40, 20, 3, "bird")},
                            c.second_frame, 1.0 / 3.0);
    ASSERT_EQ(first.size(), c.first_image) << c.name;
    cv::Mat resized = second;
    // The pixel reference resizes bilinearly, and only when the image sizes differ; frames play no
    // part in it.
    if (second.size() != c.first_image) cv::resize(second, resized, c.first_image, 0, 0, cv::INTER_LINEAR);
    cv::Mat expected;
    // The reference gives weight 1/3 to the first picture and 2/3 to the partner.
    cv::addWeighted(cv::Mat(c.first_image, CV_8UC3, cv::Scalar::all(0)), 1.0 / 3.0, resized, 2.0 / 3.0, 0.0, expected);
    EXPECT_TRUE(fixtures::same_pixels(first, expected)) << c.name;
    fixtures::expect_boxes(boxes, {make_box(1, 1, 2, 2, 1, "cat"), c.expected}, c.name);
  }
}

// A single-channel partner and an empty one must each throw std::invalid_argument without touching
// the first picture or its boxes.
TEST(BlendPictures, RefusesPicturesOfOtherTypesChangingNothing) {
  cv::Mat first(2, 2, CV_8UC3, cv::Scalar::all(5));
  std::vector<box> boxes = {make_box(0, 0, 1, 1)};
  EXPECT_THROW(vintrel::blend_pictures(first, boxes, cv::Mat(2, 2, CV_8UC1, cv::Scalar(1)), {make_box(0, 0, 1, 1)}, 0.5),
               std::invalid_argument);
  EXPECT_THROW(vintrel::blend_pictures(first, boxes, cv::Mat(), {}, 0.5), std::invalid_argument);
  EXPECT_EQ(boxes.size(), 1u);
  EXPECT_EQ(first.at<cv::Vec3b>(1, 1), cv::Vec3b::all(5));
}

}  // namespace
