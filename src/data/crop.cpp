// Label-aware cropping: black borders up to a window size, centred and random
// windows, and the box correction that keeps detection boxes in step.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/box_geometry.h"
#include "data/data_class.h"
#include "data/resized_crop.h"
#include "values.h"

namespace {

using vintrel::clamped_coordinate;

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
  vintrel::crop_boxes(label_box, cv::Rect(x1, y1, image.cols, image.rows), crop_label_threshold);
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

void data_class::random_resized_crop(const vintrel::resized_crop_ranges& ranges) {
  const cv::Rect window = vintrel::draw_resized_crop(image.cols, image.rows, ranges, rng);
  image = image(window);
  // Threshold 0: a box keeps whatever part of it stays visible.
  if (label_type == DETECTION) crop_labels(window.x, window.y, 0.0);
}
