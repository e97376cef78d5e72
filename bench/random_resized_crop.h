#pragma once

// A random resized crop's region as classification training draws it: area
// fraction uniform in [0.08, 1), log aspect ratio uniform in
// [log 3/4, log 4/3), ten tries, then the whole image narrowed to the nearest
// allowed aspect ratio, centred. Shared by the benchmark programs.

#include <algorithm>
#include <cmath>
#include <random>

#include <opencv2/core.hpp>

namespace limit {

inline cv::Rect random_resized_crop(cv::Size image, std::mt19937& rng) {
  constexpr double min_ratio = 3.0 / 4.0, max_ratio = 4.0 / 3.0;
  std::uniform_real_distribution<double> area_fraction(0.08, 1.0);
  std::uniform_real_distribution<double> log_ratio(std::log(min_ratio), std::log(max_ratio));
  const double area = static_cast<double>(image.area());
  for (int attempt = 0; attempt < 10; ++attempt) {
    const double target = area * area_fraction(rng), ratio = std::exp(log_ratio(rng));
    const int w = static_cast<int>(std::lround(std::sqrt(target * ratio)));
    const int h = static_cast<int>(std::lround(std::sqrt(target / ratio)));
    if (w > 0 && h > 0 && w <= image.width && h <= image.height) {
      std::uniform_int_distribution<int> x(0, image.width - w), y(0, image.height - h);
      return {x(rng), y(rng), w, h};
    }
  }
  const double in_ratio = static_cast<double>(image.width) / image.height;
  int w = image.width, h = image.height;
  if (in_ratio < min_ratio) h = static_cast<int>(std::lround(w / min_ratio));
  else if (in_ratio > max_ratio) w = static_cast<int>(std::lround(h * max_ratio));
  return {(image.width - w) / 2, (image.height - h) / 2, w, h};
}

}  // namespace limit
