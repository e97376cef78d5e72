#pragma once

// The random affine step: a rotation with scaling about the picture's
// centre, a shear and a translation, drawn from the sample's own stream and
// applied by one bilinear warp whose border is filled with the pad value.
// Boxes become the enclosing boxes of their transformed corners, clipped to
// the output; the draw, the matrix, the warp and the box rules are separate
// functions, so tests can apply chosen transforms.

#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"
#include "data/pad_levels.h"
#include "data/random_source.h"

namespace vintrel {

// How far a random affine may go (the YOLO family's training defaults):
// rotation angle uniform in [-degrees, degrees] (0 .. 180); scale factor
// uniform in [1 - scale, 1 + scale] (0 <= scale < 1, so the factor stays
// above 0); shear angles in x and in y, in degrees, each uniform in
// [-shear, shear] (0 <= shear < 90); translation of the centre uniform in
// [0.5 - translate, 0.5 + translate] of the output's width and height
// (0 <= translate <= 0.5: beyond it the centre could leave the output).
struct affine_amounts {
  double degrees = 0.0;
  double translate = 0.1;
  double scale = 0.5;
  double shear = 0.0;
};

// One sample's transform: angle and shears in degrees, `scale` the factor,
// `centre_x` / `centre_y` where the input's centre lands, as a fraction of
// the output's width / height (0.5: the output's centre).
struct affine_draw {
  double angle = 0.0;
  double scale = 1.0;
  double shear_x = 0.0;
  double shear_y = 0.0;
  double centre_x = 0.5;
  double centre_y = 0.5;
};

// Draws one transform from `source`, always six uniform_between draws
// (twelve stream draws) in this order, whatever the amounts: angle, scale,
// shear_x, shear_y, centre_x, centre_y. An amount of 0 gives its neutral
// value exactly (0, 1, 0, 0, 0.5, 0.5). The amounts must be valid
// (check_affine_amounts).
affine_draw draw_affine(const affine_amounts& amounts, random_source& source);

// The matrix M = T * S * R * C of `draw` for an `input` picture brought to
// `output`: C moves the input's centre (width / 2, height / 2) to the
// origin; R rotates by the angle (counter-clockwise on the screen for a
// positive angle) and scales, as cv::getRotationMatrix2D about (0, 0) does;
// S shears, x += tan(shear_x) * y and y += tan(shear_y) * x; T moves the
// origin to (centre_x * output width, centre_y * output height). A neutral
// draw with input == output gives the identity exactly.
cv::Matx23d affine_matrix(const affine_draw& draw, cv::Size input, cv::Size output);

// True when `m` is exactly the identity.
bool is_identity(const cv::Matx23d& m);

// `image` warped by `m` into a new picture of `output` size: bilinear,
// every pixel the warp takes from outside the image set to `pad` (per
// channel). An identity `m` with output == the image's size returns the
// image itself (same pixels, no warp).
cv::Mat warp_picture(const cv::Mat& image, const cv::Matx23d& m, cv::Size output, const pad_levels& pad);

// Boxes through `m` onto an `output`-sized picture: each box's four corners
// mapped by `m` (double), their enclosing box (each edge within 1e-7 of a
// whole number taken as that number) clipped to the output, kept
// only when the clipped box is at least 2 pixels wide and high (in double)
// and its area is at least 10 % of the unclipped enclosing box's; kept
// boxes are stored truncated toward zero (their labels and names kept).
void affine_boxes(std::vector<box>& boxes, const cv::Matx23d& m, cv::Size output);

// Throws std::invalid_argument naming "random_affine", the parameter and its
// value for an amount that is not finite or outside its range: degrees
// 0 .. 180, translate 0 .. 0.5, scale 0 up to (not including) 1, shear 0 up
// to (not including) 90.
void check_affine_amounts(const affine_amounts& amounts);

}  // namespace vintrel
