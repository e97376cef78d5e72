// Photometric operations: random brightness and blurs, conversion to float
// and per-channel normalisation.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/data_class.h"

namespace {

bool fires(random_source& rng) { return rng.draw() % 2 == 1; }

// Refuses statistics that cannot normalise `channels` planes.
void check_statistics(const std::vector<float>& mean, const std::vector<float>& std_dev,
                      int channels) {
  const auto needed = static_cast<std::size_t>(channels);
  if (mean.size() < needed || std_dev.size() < needed) {
    throw std::invalid_argument("normalize: the image has " + std::to_string(channels) +
                                " channels but mean has " + std::to_string(mean.size()) +
                                " and std " + std::to_string(std_dev.size()) + " entries");
  }
  for (std::size_t c = 0; c < needed; ++c) {
    if (std_dev[c] == 0.0f) {
      throw std::invalid_argument("normalize: std[" + std::to_string(c) + "] is 0");
    }
  }
}

}  // namespace

void data_class::rand_brightness() {
  if (!fires(rng)) return;
  int brightness_value = (rng.draw() % 5) * 20;
  if (fires(rng)) brightness_value = -brightness_value;
  // convertTo saturates 8-bit values to 0..255; float values are plainly added.
  image.convertTo(image, -1, 1.0, static_cast<double>(brightness_value));
}

void data_class::rand_blur(int size) {
  if (size < 1) return;
  if (!fires(rng)) return;
  const int blur_code = rng.draw() % size + 1;
  if (blur_code >= size - 2) return;
  // BORDER_ISOLATED keeps the filter inside `image` when it is a crop view;
  // otherwise OpenCV would read the parent's pixels beyond the window edge.
  cv::blur(image, image, cv::Size(blur_code, blur_code), cv::Point(-1, -1),
           cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

void data_class::gaussian_blur() {
  if (!fires(rng)) return;
  cv::GaussianBlur(image, image, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

void data_class::transform_data_type() {
  image.convertTo(image, CV_32F, 1.0, 0.0);
  set_data_type(false);
}

void data_class::normalize(std::vector<float> mean, std::vector<float> std) {
  check_statistics(mean, std, image.channels());
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  // Statistics on the pixel scale (mean[0] > 1) apply to raw values; on the
  // 0..1 scale the values are first brought to that scale. mean[0] decides
  // for every channel.
  const double unit = mean[0] > 1.0f ? 1.0 : 0.00392156862745098;
  for (std::size_t c = 0; c < planes.size(); ++c) {
    const double scale = unit / static_cast<double>(std[c]);
    const float offset = -mean[c] / std[c];  // single precision, then widened
    planes[c].convertTo(planes[c], CV_32F, scale, static_cast<double>(offset));
  }
  set_data_type(false);
  cv::merge(planes, image);
}
