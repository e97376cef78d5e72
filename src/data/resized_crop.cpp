#include "data/resized_crop.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "values.h"

namespace vintrel {

namespace {

// round() as the reference sampler rounds (half to even), kept within
// low .. high before it becomes an int: extreme ratios give sides far
// beyond int, or infinite.
int rounded_within(double value, int low, int high) {
  return static_cast<int>(std::clamp(std::nearbyint(value), static_cast<double>(low), static_cast<double>(high)));
}

void require_range(const char* name, double low, double high, double most) {
  const bool ok = std::isfinite(low) && std::isfinite(high) && low > 0 && low <= high && high <= most;
  if (ok) return;
  std::string bound = most == HUGE_VAL ? "" : " <= " + shown_number(most);
  throw std::invalid_argument(std::string("random_resized_crop: ") + name + " (" + shown_number(low) + ", " +
                              shown_number(high) + ") must be finite with 0 < low <= high" + bound);
}

}  // namespace

double uniform_between(random_source& source, double low, double high) {
  const double high_bits = source.draw();
  const double low_bits = source.draw();
  const double unit = (high_bits * 2147483648.0 + low_bits) / 4611686018427387904.0;  // / 2^62
  return low + (high - low) * unit;
}

void check_resized_crop_ranges(const resized_crop_ranges& r) {
  // A share above 1 could never fit the image: every try would fail and the
  // crop would always be the fallback, which is no random crop at all.
  require_range("scale", r.scale_low, r.scale_high, 1.0);
  require_range("ratio", r.ratio_low, r.ratio_high, HUGE_VAL);
}

cv::Rect draw_resized_crop(int width, int height, const resized_crop_ranges& r, random_source& source) {
  const double area = static_cast<double>(width) * height;
  const double log_low = std::log(r.ratio_low);
  const double log_high = std::log(r.ratio_high);
  for (int attempt = 0; attempt < 10; ++attempt) {
    const double target = area * uniform_between(source, r.scale_low, r.scale_high);
    const double ratio = std::exp(uniform_between(source, log_low, log_high));
    const double w_rounded = std::nearbyint(std::sqrt(target * ratio));
    const double h_rounded = std::nearbyint(std::sqrt(target / ratio));
    // Compared as doubles: a side beyond int (or infinite) is no window.
    if (!(w_rounded > 0 && w_rounded <= width && h_rounded > 0 && h_rounded <= height)) continue;
    const int w = static_cast<int>(w_rounded);
    const int h = static_cast<int>(h_rounded);
    const int top = source.below(height - h + 1);
    const int left = source.below(width - w + 1);
    return {left, top, w, h};
  }
  const double image_ratio = static_cast<double>(width) / height;
  int w = width;
  int h = height;
  if (image_ratio < r.ratio_low) {
    h = rounded_within(width / r.ratio_low, 1, height);
  } else if (image_ratio > r.ratio_high) {
    w = rounded_within(height * r.ratio_high, 1, width);
  }
  return {(width - w) / 2, (height - h) / 2, w, h};
}

}  // namespace vintrel
