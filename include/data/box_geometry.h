#pragma once

// The box arithmetic of the geometric steps, on box lists alone: a sample's
// steps move its boxes with its image through these, and a planned sample
// (whose image is decoded already cropped, resized and flipped) moves its
// boxes through the same functions in the same order, so both give the same
// boxes (the mirrors and quarter turns are data/moves.h's). Coordinates are
// computed in 64 bits or double and stored clamped to +-box_coordinate_limit
// (truncated toward zero).

#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"

namespace vintrel {

// The size of a picture scaled to fit inside `frame` keeping its aspect
// ratio: r = min(frame.width / width, frame.height / height), each side
// round(side * r), at least 1 (a letterbox's inner picture, a mosaic's
// piece). Throws std::invalid_argument naming both sizes for an empty one.
cv::Size fit_inside(cv::Size picture, cv::Size frame);

// Moves boxes by (-window.x, -window.y), clips them to window.width x
// window.height and keeps those with a visible area whose visible share of
// area (rounded to float) is >= threshold: a box with nothing visible is
// dropped whatever the threshold. Throws std::invalid_argument for a NaN
// threshold, changing nothing.
void crop_boxes(std::vector<box>& boxes, cv::Rect window, double threshold);
// Scales corners from a width x height image to new_width x new_height:
// each coordinate divided by the old size, then multiplied, in double.
void scale_boxes(std::vector<box>& boxes, double width, double height, double new_width, double new_height);

// An axis-aligned rectangle in double: left <= right and top <= bottom.
struct box_extent {
  double left;
  double top;
  double right;
  double bottom;
};
// The enclosing rectangle of the four corners of `b` mapped through the
// affine `m` (x' = m(0,0) x + m(0,1) y + m(0,2), y' likewise), unclipped.
box_extent transformed_extent(const box& b, const cv::Matx23d& m);
// `extent` clamped into a width x height frame: every edge within 0 ..
// width (or height), so a rectangle outside the frame ends up empty.
box_extent clamped_extent(const box_extent& extent, int width, int height);
// `b` with corners `extent`, each truncated toward zero (label and name kept).
box stored_box(box b, const box_extent& extent);

}  // namespace vintrel
