// Label-aware cropping: black borders up to a window size, centred and random
// windows, and the box correction that keeps detection boxes in step.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "values.h"

namespace {

using vintrel::clamped_coordinate;

// The visible share of a box after clipping, as the float the survival test
// compares, for a clipped box with a visible area.
float visible_share(const box& source, std::int64_t visible_area) {
  // Differences in 64 bits and the product in double: any int corners give a
  // defined result.
  const auto source_area = static_cast<float>(
      static_cast<double>(std::int64_t{source.xmax} - source.xmin) *
      static_cast<double>(std::int64_t{source.ymax} - source.ymin));
  // Divided in double, then rounded to float: a share of exactly 7/10 becomes
  // 0.7f, which lies just below the double 0.7 it is compared with.
  return static_cast<float>(static_cast<double>(visible_area) / static_cast<double>(source_area));
}

// `source` moved by (-x1, -y1) and clipped to cols x rows, into `clipped`.
// False when nothing of it is visible: such a box is never kept, whatever
// the threshold (below or at 0 it would otherwise stay as an inverted box).
bool clip_box(const box& source, std::int64_t x1, std::int64_t y1, int cols, int rows, box& clipped) {
  const std::int64_t left = std::max<std::int64_t>(0, source.xmin - x1);
  const std::int64_t top = std::max<std::int64_t>(0, source.ymin - y1);
  const std::int64_t right = std::min<std::int64_t>(cols, source.xmax - x1);
  const std::int64_t bottom = std::min<std::int64_t>(rows, source.ymax - y1);
  if (right <= left || bottom <= top) return false;
  // Now 0 <= left < right <= cols and 0 <= top < bottom <= rows.
  clipped = source;
  clipped.xmin = static_cast<int>(left);
  clipped.ymin = static_cast<int>(top);
  clipped.xmax = static_cast<int>(right);
  clipped.ymax = static_cast<int>(bottom);
  return true;
}

// `coordinate` + `shift`, in 64 bits and clamped.
int shifted(int coordinate, int shift) { return clamped_coordinate(std::int64_t{coordinate} + shift); }

}  // namespace

void data_class::cv_copy_mark_boarder(int out_w, int out_h) {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  if (image.cols < out_w) {
    left = (out_w - image.cols) / 2;
    right = (out_w - image.cols) - left;
    for (box& b : label_box) {
      b.xmin = shifted(b.xmin, left);
      b.xmax = shifted(b.xmax, left);
    }
  }
  if (image.rows < out_h) {
    top = (out_h - image.rows) / 2;
    bottom = (out_h - image.rows) - top;
    for (box& b : label_box) {
      b.ymin = shifted(b.ymin, top);
      b.ymax = shifted(b.ymax, top);
    }
  }
  if (left == 0 && right == 0 && top == 0 && bottom == 0) return;
  // BORDER_ISOLATED: when `image` is a view left by an earlier crop, OpenCV
  // would otherwise fill the border from the parent's pixels, not with black.
  cv::Mat bordered;
  cv::copyMakeBorder(image, bordered, top, bottom, left, right,
                     cv::BORDER_CONSTANT | cv::BORDER_ISOLATED, cv::Scalar::all(0));
  image = bordered;
}

void data_class::crop_labels(int x1, int y1, double crop_label_threshold) {
  vintrel::check_threshold("crop_labels", crop_label_threshold);
  std::vector<box> survivors;
  survivors.reserve(label_box.size());
  for (const box& source : label_box) {
    box clipped;
    if (!clip_box(source, x1, y1, image.cols, image.rows, clipped)) continue;
    const std::int64_t visible_area = (std::int64_t{clipped.xmax} - clipped.xmin) *
                                      (std::int64_t{clipped.ymax} - clipped.ymin);
    if (static_cast<double>(visible_share(source, visible_area)) >= crop_label_threshold) {
      survivors.push_back(clipped);
    }
  }
  label_box = std::move(survivors);
}

void data_class::center_crop(int out_w, int out_h, double crop_label_threshold) {
  vintrel::check_threshold("center_crop", crop_label_threshold);
  if (out_w < 1 || out_h < 1) {
    throw std::invalid_argument("center_crop: window must be at least 1 x 1, got " +
                                std::to_string(out_w) + " x " + std::to_string(out_h));
  }
  cv_copy_mark_boarder(out_w, out_h);
  const int x1 = (image.cols - out_w) / 2;
  const int y1 = (image.rows - out_h) / 2;
  image = image(cv::Rect(x1, y1, out_w, out_h));
  if (label_type == DETECTION) crop_labels(x1, y1, crop_label_threshold);
}

void data_class::rand_crop(double crop_label_threshold) {
  // Refused before the first draw, so a refused call changes nothing.
  vintrel::check_threshold("rand_crop", crop_label_threshold);
  const double crop_code = (rng.draw() % 6) / 10.0 + 0.5;
  const int width = image.cols;
  const int height = image.rows;
  const int dst_width = static_cast<int>(width * crop_code);
  if (dst_width == width) return;
  const int dst_height = static_cast<int>(crop_code * height);
  if (dst_height == height) return;
  // A window without pixels is no crop: return before the position draws, as
  // the scale 1.0 does, so the stream advances by exactly one draw.
  if (dst_width == 0 || dst_height == 0) return;
  // The modulo keeps the window off the right and bottom edges.
  const int x1 = rng.draw() % (width - dst_width);
  const int y1 = rng.draw() % (height - dst_height);
  image = image(cv::Rect(x1, y1, dst_width, dst_height));
  if (label_type == DETECTION) crop_labels(x1, y1, crop_label_threshold);
}
