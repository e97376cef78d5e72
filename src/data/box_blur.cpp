// The random box blur: its draw, and the box at full resolution and at a
// DCT reduction.

#include "data/box_blur.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace vintrel {

std::optional<int> draw_box_blur(int size, random_source& source) {
  if (size < 1) return std::nullopt;
  if (!source.fires()) return std::nullopt;
  const int kernel = source.draw() % size + 1;
  if (kernel >= size - 2) return std::nullopt;
  return kernel;
}

void apply_box_blur(cv::Mat& image, int kernel) {
  // BORDER_ISOLATED keeps the filter inside `image` when it is a crop view;
  // otherwise OpenCV would read the parent's pixels beyond the window edge.
  cv::blur(image, image, cv::Size(kernel, kernel), cv::Point(-1, -1), cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

void reduced_box_blur(cv::Mat& image, int kernel, int reduction) {
  if (reduction == 1) {
    apply_box_blur(image, kernel);
    return;
  }
  // Relative to a decoded pixel's centre, the box spans [low, high] and
  // decoded pixel d spans [d - 0.5, d + 0.5].
  const double width = static_cast<double>(kernel) / reduction;
  const double centre = kernel % 2 == 0 ? -0.5 / reduction : 0.0;
  const double low = centre - width / 2;
  const double high = centre + width / 2;
  const int first = static_cast<int>(std::floor(low + 0.5));
  const int last = static_cast<int>(std::ceil(high - 0.5));
  if (first == 0 && last == 0) return;
  std::vector<float> taps;
  for (int d = first; d <= last; ++d) {
    const double overlap = std::min(high, d + 0.5) - std::max(low, d - 0.5);
    taps.push_back(static_cast<float>(std::max(0.0, overlap) / width));
  }
  const cv::Mat weights(static_cast<int>(taps.size()), 1, CV_32F, taps.data());
  cv::sepFilter2D(image, image, -1, weights, weights, cv::Point(-first, -first), 0,
                  cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

}  // namespace vintrel
