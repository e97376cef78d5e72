// Photometric operations: random brightness and blurs, conversion to float
// and per-channel normalisation.

#include <cmath>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_blur.h"
#include "data/brightness.h"
#include "data/data_class.h"
#include "data/statistics.h"
#include "values.h"

namespace {

// x * scale + offset into CV_32F, the conversion normalize applies to one
// channel.
struct channel_mapping {
  double scale;
  float offset;
};

// Refuses statistics whose mapping of the pixel values 0 .. 255 leaves the
// float range (a tiny std with a large mean, for instance).
void check_mapping(const channel_mapping& m, float mean, float std_dev, int channel) {
  const auto top = static_cast<float>(255 * m.scale + static_cast<double>(m.offset));
  if (std::isfinite(m.offset) && std::isfinite(top)) return;
  const std::string entry = "[" + std::to_string(channel) + "] ";
  throw std::invalid_argument("normalize: mean" + entry + vintrel::shown_number(mean) + " and std" + entry +
                              vintrel::shown_number(std_dev) + " map pixel values beyond the float range");
}

void convert_plane(const cv::Mat& plane, cv::Mat& out, const channel_mapping& m) {
  plane.convertTo(out, CV_32F, m.scale, static_cast<double>(m.offset));
}

// Below this many pixels a plane is short enough for OpenCV's conversion to
// take its scalar path, whose rounding may differ from its vector path (one
// fused multiply-add); such images are normalised plane by plane instead.
constexpr std::size_t min_table_pixels = 256;

// A new CV_32F image with the channels of the 8-bit `image`, each value
// mapped as convert_plane maps it. The table of a channel is made by
// convert_plane itself from the 256 possible values, so every entry is
// exactly what converting a whole plane gives, in one pass over the pixels
// instead of split, convert and merge.
cv::Mat normalized_by_table(const cv::Mat& image, const std::vector<channel_mapping>& mappings) {
  const int channels = image.channels();
  cv::Mat values(1, 256, CV_8UC1);
  for (int v = 0; v < 256; ++v) values.at<uchar>(0, v) = static_cast<uchar>(v);
  std::vector<cv::Mat> tables(mappings.size());
  for (std::size_t c = 0; c < mappings.size(); ++c) convert_plane(values, tables[c], mappings[c]);
  std::vector<const float*> table(mappings.size());
  for (std::size_t c = 0; c < mappings.size(); ++c) table[c] = tables[c].ptr<float>();
  cv::Mat out(image.rows, image.cols, CV_MAKETYPE(CV_32F, channels));
  const int row_values = image.cols * channels;
  for (int r = 0; r < image.rows; ++r) {
    const uchar* src = image.ptr<uchar>(r);
    float* dst = out.ptr<float>(r);
    if (channels == 3) {
      const float *b = table[0], *g = table[1], *red = table[2];
      for (int i = 0; i < row_values; i += 3) {
        dst[i] = b[src[i]];
        dst[i + 1] = g[src[i + 1]];
        dst[i + 2] = red[src[i + 2]];
      }
    } else {
      for (int i = 0; i < row_values; ++i) dst[i] = table[static_cast<std::size_t>(i % channels)][src[i]];
    }
  }
  return out;
}

}  // namespace

void data_class::rand_brightness() {
  const std::optional<int> offset = vintrel::draw_brightness(rng);
  if (!offset) return;
  own_image();
  vintrel::apply_brightness(image, *offset);
}

void data_class::rand_blur(int size) {
  const std::optional<int> kernel = vintrel::draw_box_blur(size, rng);
  if (!kernel) return;
  own_image();
  vintrel::apply_box_blur(image, *kernel);
}

void data_class::gaussian_blur() {
  if (!rng.fires()) return;
  own_image();
  cv::GaussianBlur(image, image, cv::Size(3, 3), 0, 0, cv::BORDER_DEFAULT | cv::BORDER_ISOLATED);
}

void data_class::transform_data_type() {
  image.convertTo(image, CV_32F, 1.0, 0.0);
  set_data_type(false);
}

void data_class::normalize(std::vector<float> mean, std::vector<float> std) {
  vintrel::check_statistics(mean, std, image.channels(), "normalize: ");
  // Statistics on the pixel scale (mean[0] > 1) apply to raw values; on the
  // 0..1 scale the values are first brought to that scale. mean[0] decides
  // for every channel.
  const double unit = mean[0] > 1.0f ? 1.0 : 0.00392156862745098;
  std::vector<channel_mapping> mappings;
  for (int c = 0; c < image.channels(); ++c) {
    const auto k = static_cast<std::size_t>(c);
    // single precision offset, then widened
    mappings.push_back({unit / static_cast<double>(std[k]), -mean[k] / std[k]});
    check_mapping(mappings.back(), mean[k], std[k], c);
  }
  if (image.depth() == CV_8U && image.total() >= min_table_pixels) {
    image = normalized_by_table(image, mappings);
  } else {
    std::vector<cv::Mat> planes;
    cv::split(image, planes);
    // Merging into a float image of the same size writes its buffer.
    own_image();
    for (std::size_t c = 0; c < planes.size(); ++c) convert_plane(planes[c], planes[c], mappings[c]);
    cv::merge(planes, image);
  }
  set_data_type(false);
}
