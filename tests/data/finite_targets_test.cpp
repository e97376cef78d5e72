// Every value a sample hands over stays finite through any sequence of
// augmentation steps, for random boxes of every kind: degenerate (zero width
// or height), on the image border, partly or wholly outside, and far beyond
// any image.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "data/random_source.h"
#include "support/fixtures.h"

namespace {

// Test randomness: drawn from a fixed seed, so every run is the same.
struct dice {
  vintrel::random_source source{20240611};
  int below(int n) { return source.below(n); }
  int between(int low, int high) { return low + below(high - low + 1); }
};

// One corner pair along an axis of `side` pixels, of a random kind.
std::pair<int, int> random_span(dice& d, int side) {
  const int a = d.between(-side, 2 * side);
  switch (d.below(7)) {
    case 0:
      return {a, a};  // zero width
    case 1:
      return {0, d.between(0, side)};  // on the low border
    case 2:
      return {d.between(0, side), side};  // on the high border
    case 3:
      return {-side - 5, -3};  // wholly before
    case 4:
      return {side + 2, side + 40};  // wholly after
    case 5:
      return {-(1 << 20), 1 << 20};  // the largest the VOC reader accepts
    default: {
      const int b = d.between(-side, 2 * side);
      return {std::min(a, b), std::max(a, b)};
    }
  }
}

std::vector<box> random_boxes(dice& d, int rows, int cols) {
  std::vector<box> boxes(static_cast<std::size_t>(d.between(0, 6)));
  for (box& b : boxes) {
    std::tie(b.xmin, b.xmax) = random_span(d, cols);
    std::tie(b.ymin, b.ymax) = random_span(d, rows);
    b.label = 1;
  }
  return boxes;
}

struct step {
  std::string name;
  std::function<void(data_class&, dice&)> run;
};

const std::vector<step>& steps() {
  const double thresholds[] = {-1.0, 0.0, 0.3, 1.0};
  static const std::vector<step> all = {
      {"rand_crop", [thresholds](data_class& s, dice& d) { s.rand_crop(thresholds[d.below(4)]); }},
      {"center_crop", [thresholds](data_class& s, dice& d) {
         s.center_crop(d.between(1, 90), d.between(1, 90), thresholds[d.below(4)]);
       }},
      // OpenCV refuses to halve a single pixel, so one-pixel sides are left alone.
      {"rand_scale", [](data_class& s, dice&) {
         if (s.get_image().rows > 1 && s.get_image().cols > 1) s.rand_scale();
       }},
      {"resize_to_out", [](data_class& s, dice& d) { s.resize_to_out(d.between(1, 80), d.between(1, 80)); }},
      {"rand_flip", [](data_class& s, dice&) { s.rand_flip(); }},
      {"rand_rotate_90", [](data_class& s, dice&) { s.rand_rotate_90(); }},
      {"rand_rotate_angle", [](data_class& s, dice&) { s.rand_rotate_angle(); }},
      {"rand_brightness", [](data_class& s, dice&) { s.rand_brightness(); }},
      {"rand_blur", [](data_class& s, dice&) { s.rand_blur(7); }},
      {"gaussian_blur", [](data_class& s, dice&) { s.gaussian_blur(); }},
      {"normalize", [](data_class& s, dice&) { s.normalize({0.406f, 0.456f, 0.485f}, {0.225f, 0.224f, 0.229f}); }},
      {"transform_data_type", [](data_class& s, dice&) { s.transform_data_type(); }},
  };
  return all;
}

// The sample's image, its box rows as handed to Python (corners divided by
// the image size) and the heatmap targets built from it now.
void expect_finite(data_class& sample, const std::string& where) {
  const cv::Mat image = sample.get_image();
  ASSERT_FALSE(image.empty()) << where;
  EXPECT_TRUE(cv::checkRange(image)) << where << ": image";
  for (const box& b : sample.get_label_box()) {
    EXPECT_LE(b.xmin, b.xmax) << where << ": an inverted box";
    EXPECT_LE(b.ymin, b.ymax) << where << ": an inverted box";
    const double row[] = {static_cast<double>(b.xmin) / image.cols, static_cast<double>(b.ymin) / image.rows,
                          static_cast<double>(b.xmax) / image.cols, static_cast<double>(b.ymax) / image.rows};
    for (double value : row) EXPECT_TRUE(std::isfinite(static_cast<float>(value))) << where << ": box row";
  }
  data_class targets = sample;
  targets.create_heatmap(4, 2.65f);
  for (const cv::Mat& map : targets.get_heatmap()) {
    EXPECT_TRUE(map.empty() || cv::checkRange(map)) << where << ": heatmap";
  }
}

}  // namespace

TEST(FiniteTargets, RandomBoxesStayFiniteThroughEveryStep) {
  dice d;
  for (int trial = 0; trial < 300; ++trial) {
    const int rows = d.between(4, 96);
    const int cols = d.between(4, 96);
    cv::Mat image(rows, cols, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    data_class sample = fixtures::make_sample(image, random_boxes(d, rows, cols));
    sample.seed_random(static_cast<std::uint64_t>(trial));
    std::string path = "trial " + std::to_string(trial);
    expect_finite(sample, path);
    for (int k = 0; k < 8; ++k) {
      const step& chosen = steps()[static_cast<std::size_t>(d.below(static_cast<int>(steps().size())))];
      chosen.run(sample, d);
      path += " > " + chosen.name;
      expect_finite(sample, path);
      if (testing::Test::HasFailure()) return;  // one path is enough to show the fault
    }
  }
}
