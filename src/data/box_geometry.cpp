// Box arithmetic shared by the geometric steps and the planned samples.

#include "data/box_geometry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "values.h"

namespace vintrel {

cv::Size fit_inside(cv::Size picture, cv::Size frame) {
  if (picture.empty() || frame.empty()) {
    throw std::invalid_argument("cannot fit a " + std::to_string(picture.width) + " x " +
                                std::to_string(picture.height) + " picture into " + std::to_string(frame.width) +
                                " x " + std::to_string(frame.height));
  }
  const double r = std::min(static_cast<double>(frame.width) / picture.width,
                            static_cast<double>(frame.height) / picture.height);
  const auto side = [r](int length) { return std::max(1, static_cast<int>(std::lround(length * r))); };
  return {side(picture.width), side(picture.height)};
}

namespace {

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

}  // namespace

void crop_boxes(std::vector<box>& boxes, cv::Rect window, double threshold) {
  check_threshold("crop_boxes", threshold);
  std::vector<box> survivors;
  survivors.reserve(boxes.size());
  for (const box& source : boxes) {
    box clipped;
    if (!clip_box(source, window.x, window.y, window.width, window.height, clipped)) continue;
    const std::int64_t visible_area = (std::int64_t{clipped.xmax} - clipped.xmin) *
                                      (std::int64_t{clipped.ymax} - clipped.ymin);
    if (static_cast<double>(visible_share(source, visible_area)) >= threshold) survivors.push_back(clipped);
  }
  boxes = std::move(survivors);
}

// Scales box corners from an old image size to a new one. Each coordinate is
// divided by the old size first and then multiplied, in double, and stored by
// truncation (clamped to the coordinate range: a 1-pixel image scaled to
// 2048 takes a box of 2^20 far beyond it): multiplying first would change
// some results by one pixel.
void scale_boxes(std::vector<box>& boxes, double width, double height, double new_width,
                 double new_height) {
  for (box& b : boxes) {
    b.xmin = clamped_coordinate((b.xmin / width) * new_width);
    b.ymin = clamped_coordinate((b.ymin / height) * new_height);
    b.xmax = clamped_coordinate((b.xmax / width) * new_width);
    b.ymax = clamped_coordinate((b.ymax / height) * new_height);
  }
}

box_extent transformed_extent(const box& b, const cv::Matx23d& m) {
  const std::array<cv::Point2d, 4> corners = {cv::Point2d(b.xmin, b.ymin), cv::Point2d(b.xmax, b.ymin),
                                              cv::Point2d(b.xmin, b.ymax), cv::Point2d(b.xmax, b.ymax)};
  box_extent e{HUGE_VAL, HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (const cv::Point2d& p : corners) {
    const double x = m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2);
    const double y = m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2);
    e.left = std::min(e.left, x);
    e.right = std::max(e.right, x);
    e.top = std::min(e.top, y);
    e.bottom = std::max(e.bottom, y);
  }
  return e;
}

box_extent clamped_extent(const box_extent& e, int width, int height) {
  const double w = width;
  const double h = height;
  return {std::clamp(e.left, 0.0, w), std::clamp(e.top, 0.0, h), std::clamp(e.right, 0.0, w),
          std::clamp(e.bottom, 0.0, h)};
}

box stored_box(box b, const box_extent& e) {
  b.xmin = clamped_coordinate(e.left);
  b.ymin = clamped_coordinate(e.top);
  b.xmax = clamped_coordinate(e.right);
  b.ymax = clamped_coordinate(e.bottom);
  return b;
}

}  // namespace vintrel
