// Geometric augmentation: rescaling, resizing to the output size, flips and
// rotations, each moving DETECTION boxes with the image. The flips and
// quarter turns are drawn by data/random_moves.h and made by data/moves.h.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/data_class.h"
#include "data/moves.h"
#include "data/random_moves.h"
#include "values.h"

namespace {

using vintrel::scale_boxes;

// The enclosing box of a box's four corners mapped through the affine
// matrix, clipped to width x height and truncated toward zero. Returns false
// when nothing with an area is left.
bool rotate_box(box& b, const cv::Matx23d& m, int width, int height) {
  b = vintrel::stored_box(b, vintrel::clamped_extent(vintrel::transformed_extent(b, m), width, height));
  return b.xmax > b.xmin && b.ymax > b.ymin;
}

}  // namespace

void data_class::rand_scale() {
  const double scale_code = (rng.draw() % 10) / 10.0 + 0.5;
  const double width = image.cols;
  const double height = image.rows;
  const double resize_width = width * scale_code;
  const double resize_height = height * scale_code;
  cv::resize(image, image, cv::Size(), scale_code, scale_code, cv::INTER_LINEAR);
  if (label_type == DETECTION) scale_boxes(label_box, width, height, resize_width, resize_height);
}

void data_class::resize_to_out(int out_w, int out_h) {
  const double width = image.cols;
  const double height = image.rows;
  resize_out(out_w, out_h);
  if (label_type == DETECTION) scale_boxes(label_box, width, height, out_w, out_h);
}

void data_class::resize_to_out_into(int out_w, int out_h, cv::Mat destination) {
  if (destination.rows != out_h || destination.cols != out_w || destination.type() != image.type()) {
    throw std::invalid_argument("resize_to_out_into: the destination is " + std::to_string(destination.cols) +
                                " x " + std::to_string(destination.rows) + " of type " +
                                std::to_string(destination.type()) + ", not " + std::to_string(out_w) + " x " +
                                std::to_string(out_h) + " of type " + std::to_string(image.type()));
  }
  const double width = image.cols;
  const double height = image.rows;
  // A destination of the right size and type is written in place.
  cv::resize(image, destination, cv::Size(out_w, out_h), 0, 0, cv::INTER_LINEAR);
  image = destination;
  if (label_type == DETECTION) scale_boxes(label_box, width, height, out_w, out_h);
}

void data_class::resize_out(int out_w, int out_h) {
  cv::resize(image, image, cv::Size(out_w, out_h), 0, 0, cv::INTER_LINEAR);
}

void data_class::apply_moves(const std::vector<vintrel::plan_move>& moves) {
  for (const vintrel::plan_move move : moves) {
    const cv::Size before = image.size();
    // A move that keeps the sides writes the pixels in place.
    if (!vintrel::swaps_sides(move)) own_image();
    vintrel::move_picture(move, image);
    if (label_type == DETECTION) vintrel::move_boxes(move, label_box, before);
  }
}

void data_class::horizonta_flip() { apply_moves(vintrel::draw_horizontal_flip(rng)); }

void data_class::vertical_flip() { apply_moves(vintrel::draw_vertical_flip(rng)); }

void data_class::rand_flip() { apply_moves(vintrel::draw_flip(rng)); }

void data_class::rand_rotate_90() { apply_moves(vintrel::draw_rotate_90(rng)); }

void data_class::rand_rotate_angle() {
  if (!rng.fires()) return;
  int rotate_rand = rng.draw() % 41 + 5;
  if (rng.fires()) rotate_rand = -rotate_rand;
  const int width = image.cols;
  const int height = image.rows;
  const cv::Point2f centre(static_cast<float>(width / 2), static_cast<float>(height / 2));
  const cv::Mat mat_rotate = cv::getRotationMatrix2D(centre, rotate_rand, 1.0);
  // Given itself as the destination, warpAffine writes into the buffer.
  own_image();
  cv::warpAffine(image, image, mat_rotate, cv::Size(width, height), cv::INTER_LINEAR,
                 cv::BORDER_CONSTANT, cv::Scalar::all(0));
  if (label_type != DETECTION) return;
  const cv::Matx23d m = mat_rotate;
  std::vector<box> kept;
  kept.reserve(label_box.size());
  for (box b : label_box) {
    if (rotate_box(b, m, width, height)) kept.push_back(b);
  }
  label_box = std::move(kept);
}
