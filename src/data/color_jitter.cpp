#include "data/color_jitter.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/data_class.h"
#include "data/resized_crop.h"
#include "values.h"

namespace vintrel {

namespace {

// The greyscale weights of B, G and R.
constexpr double grey_b = 0.114;
constexpr double grey_g = 0.587;
constexpr double grey_r = 0.299;

void require_bgr8(const cv::Mat& image, const char* step) {
  if (image.type() == CV_8UC3) return;
  throw std::invalid_argument(std::string(step) + ": needs an 8-bit BGR picture, got " +
                              std::to_string(image.channels()) + " channel(s) of depth " +
                              std::to_string(image.depth()));
}

// x * f + offset, rounded (half to even) and saturated: brightness (offset
// 0) and contrast. Through a table of the 256 levels, so every pixel gets
// the same arithmetic whatever the picture's layout: OpenCV's conversion
// rounds its vector path's float products and the scalar path it takes at
// the end of each row of a view differently, so a crop view and its copy
// would differ by a level here and there.
void scale_levels(cv::Mat& image, double factor, double offset) {
  cv::Mat table(1, 256, CV_8U);
  for (int x = 0; x < 256; ++x) table.at<uchar>(0, x) = cv::saturate_cast<uchar>(x * factor + offset);
  cv::LUT(image, table, image);
}

// f * x + (1 - f) * grey for every channel of every pixel.
void blend_with_grey(cv::Mat& image, double factor) {
  const double rest = 1.0 - factor;
  for (int r = 0; r < image.rows; ++r) {
    auto* pixel = image.ptr<cv::Vec3b>(r);
    for (int c = 0; c < image.cols; ++c) {
      cv::Vec3b& p = pixel[c];
      const double grey = rest * (grey_b * p[0] + grey_g * p[1] + grey_r * p[2]);
      for (int k = 0; k < 3; ++k) p[k] = cv::saturate_cast<uchar>(factor * p[k] + grey);
    }
  }
}

// Rotates the hue by `shift` of the circle in float HSV (hue in degrees),
// so the 8-bit levels are rounded once, on the way back.
void rotate_hue(cv::Mat& image, double shift) {
  cv::Mat hsv;
  image.convertTo(hsv, CV_32F, 1.0 / 255.0);
  cv::cvtColor(hsv, hsv, cv::COLOR_BGR2HSV);
  const float degrees = static_cast<float>(shift * 360.0);
  for (int r = 0; r < hsv.rows; ++r) {
    auto* pixel = hsv.ptr<cv::Vec3f>(r);
    for (int c = 0; c < hsv.cols; ++c) {
      float hue = std::fmod(pixel[c][0] + degrees, 360.0f);
      pixel[c][0] = hue < 0 ? hue + 360.0f : hue;
    }
  }
  cv::cvtColor(hsv, hsv, cv::COLOR_HSV2BGR);
  hsv.convertTo(image, CV_8U, 255.0);
}

void apply_adjustment(cv::Mat& image, jitter_adjustment adjustment, double value) {
  switch (adjustment) {
    case jitter_adjustment::brightness:
      scale_levels(image, value, 0.0);
      break;
    case jitter_adjustment::contrast: {
      const cv::Scalar means = cv::mean(image);
      const double grey_mean = grey_b * means[0] + grey_g * means[1] + grey_r * means[2];
      scale_levels(image, value, (1.0 - value) * grey_mean);
      break;
    }
    case jitter_adjustment::saturation:
      blend_with_grey(image, value);
      break;
    case jitter_adjustment::hue:
      rotate_hue(image, value);
      break;
  }
}

}  // namespace

void check_jitter_amounts(const jitter_amounts& amounts) {
  const char* names[] = {"brightness", "contrast", "saturation", "hue"};
  for (int i = 0; i < 4; ++i) {
    require_amount("color_jitter", names[i], amounts.amount[static_cast<std::size_t>(i)], i == 3 ? 0.5 : HUGE_VAL);
  }
}

jitter_draw draw_color_jitter(const jitter_amounts& amounts, random_source& source) {
  jitter_draw draw;
  const std::array<double, 4>& a = amounts.amount;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return draw;
  std::array<int, 4> order{0, 1, 2, 3};
  for (int i = 3; i > 0; --i) std::swap(order[static_cast<std::size_t>(i)], order[static_cast<std::size_t>(source.below(i + 1))]);
  std::array<double, 4> value{};
  for (std::size_t k = 0; k < 4; ++k) {
    if (a[k] == 0) continue;
    value[k] = k == 3 ? uniform_between(source, -a[k], a[k]) : uniform_between(source, std::max(0.0, 1.0 - a[k]), 1.0 + a[k]);
  }
  for (const int k : order) {
    const auto index = static_cast<std::size_t>(k);
    if (a[index] == 0) continue;
    draw.order[static_cast<std::size_t>(draw.count)] = static_cast<jitter_adjustment>(k);
    draw.value[static_cast<std::size_t>(draw.count)] = value[index];
    ++draw.count;
  }
  return draw;
}

void apply_color_jitter(cv::Mat& image, const jitter_draw& draw) {
  require_bgr8(image, "color_jitter");
  for (int i = 0; i < draw.count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    apply_adjustment(image, draw.order[k], draw.value[k]);
  }
}

void check_hsv_gains(const hsv_gains& gains) {
  const char* names[] = {"h", "s", "v"};
  for (std::size_t i = 0; i < 3; ++i) require_amount("random_hsv", names[i], gains.gain[i], HUGE_VAL);
}

std::array<double, 3> draw_hsv_factors(const hsv_gains& gains, random_source& source) {
  const std::array<double, 3>& g = gains.gain;
  if (g[0] == 0 && g[1] == 0 && g[2] == 0) return {1.0, 1.0, 1.0};
  std::array<double, 3> factors{};
  for (std::size_t i = 0; i < 3; ++i) factors[i] = uniform_between(source, -1.0, 1.0) * g[i] + 1.0;
  return factors;
}

void apply_hsv_factors(cv::Mat& image, const std::array<double, 3>& factors) {
  require_bgr8(image, "random_hsv");
  if (factors[0] == 1.0 && factors[1] == 1.0 && factors[2] == 1.0) return;
  cv::Mat table(1, 256, CV_8UC3);
  for (int x = 0; x < 256; ++x) {
    // Python's modulo: the remainder takes the divisor's sign, so a
    // negative factor (a hue gain above 1) still lands in 0 .. 179.
    const double hue = x * factors[0];
    const double wrapped = hue - 180.0 * std::floor(hue / 180.0);
    auto& entry = table.at<cv::Vec3b>(0, x);
    entry[0] = static_cast<uchar>(std::min(wrapped, 179.0));
    entry[1] = static_cast<uchar>(std::clamp(x * factors[1], 0.0, 255.0));
    entry[2] = static_cast<uchar>(std::clamp(x * factors[2], 0.0, 255.0));
  }
  cv::Mat hsv;
  cv::cvtColor(image, hsv, cv::COLOR_BGR2HSV);
  cv::LUT(hsv, table, hsv);
  cv::cvtColor(hsv, image, cv::COLOR_HSV2BGR);
}

}  // namespace vintrel

void data_class::color_jitter(const vintrel::jitter_amounts& amounts) {
  const vintrel::jitter_draw draw = vintrel::draw_color_jitter(amounts, rng);
  if (draw.count == 0) return;
  own_image();
  vintrel::apply_color_jitter(image, draw);
}

void data_class::random_hsv(const vintrel::hsv_gains& gains) {
  const std::array<double, 3> factors = vintrel::draw_hsv_factors(gains, rng);
  own_image();
  vintrel::apply_hsv_factors(image, factors);
}
