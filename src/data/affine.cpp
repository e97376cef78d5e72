#include "data/affine.h"

#include <cmath>
#include <utility>

#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/data_class.h"
#include "data/resized_crop.h"
#include "values.h"

namespace vintrel {

namespace {

constexpr double pi = 3.14159265358979323846;
// A box keeps at least this many pixels of width and of height, and this
// share of its transformed area.
constexpr double least_side = 2.0;
constexpr double least_share = 0.1;

cv::Matx33d with_last_row(const cv::Matx23d& m) {
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), 0.0, 0.0, 1.0};
}

// An edge within 1e-7 of a whole number is taken as that number: the sine
// and cosine of a multiple of 90 degrees are a few ulps off, and a turned
// edge at 104.99999999999999 would lose its last pixel row to truncation.
double snapped(double edge) {
  const double whole = std::nearbyint(edge);
  return std::abs(edge - whole) < 1e-7 ? whole : edge;
}

box_extent snapped(const box_extent& e) { return {snapped(e.left), snapped(e.top), snapped(e.right), snapped(e.bottom)}; }

double area_of(const box_extent& e) { return (e.right - e.left) * (e.bottom - e.top); }

}  // namespace

void check_affine_amounts(const affine_amounts& a) {
  require_amount("random_affine", "degrees", a.degrees, 180.0);
  require_amount("random_affine", "translate", a.translate, 0.5);
  require_amount("random_affine", "scale", a.scale, 1.0, true);
  require_amount("random_affine", "shear", a.shear, 90.0, true);
}

affine_draw draw_affine(const affine_amounts& a, random_source& source) {
  affine_draw d;
  d.angle = uniform_between(source, -a.degrees, a.degrees);
  d.scale = uniform_between(source, 1.0 - a.scale, 1.0 + a.scale);
  d.shear_x = uniform_between(source, -a.shear, a.shear);
  d.shear_y = uniform_between(source, -a.shear, a.shear);
  d.centre_x = uniform_between(source, 0.5 - a.translate, 0.5 + a.translate);
  d.centre_y = uniform_between(source, 0.5 - a.translate, 0.5 + a.translate);
  return d;
}

cv::Matx23d affine_matrix(const affine_draw& d, cv::Size input, cv::Size output) {
  const cv::Matx33d centre(1, 0, -input.width / 2.0, 0, 1, -input.height / 2.0, 0, 0, 1);
  const cv::Matx23d turn = cv::getRotationMatrix2D(cv::Point2f(0, 0), d.angle, d.scale);
  const cv::Matx33d shear(1, std::tan(d.shear_x * pi / 180.0), 0, std::tan(d.shear_y * pi / 180.0), 1, 0, 0, 0, 1);
  const cv::Matx33d move(1, 0, d.centre_x * output.width, 0, 1, d.centre_y * output.height, 0, 0, 1);
  const cv::Matx33d m = move * shear * with_last_row(turn) * centre;
  return {m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2)};
}

bool is_identity(const cv::Matx23d& m) { return m == cv::Matx23d(1, 0, 0, 0, 1, 0); }

cv::Mat warp_picture(const cv::Mat& image, const cv::Matx23d& m, cv::Size output, const pad_levels& pad) {
  // Skipped rather than trusted to the warp: the identity must give the
  // input's pixels exactly.
  if (is_identity(m) && output == image.size()) return image;
  cv::Mat warped;
  cv::warpAffine(image, warped, m, output, cv::INTER_LINEAR, cv::BORDER_CONSTANT, pad_scalar(pad));
  return warped;
}

void affine_boxes(std::vector<box>& boxes, const cv::Matx23d& m, cv::Size output) {
  std::vector<box> kept;
  kept.reserve(boxes.size());
  for (const box& b : boxes) {
    const box_extent whole = snapped(transformed_extent(b, m));
    const box_extent visible = clamped_extent(whole, output.width, output.height);
    const bool wide = visible.right - visible.left >= least_side && visible.bottom - visible.top >= least_side;
    if (wide && area_of(visible) / area_of(whole) >= least_share) kept.push_back(stored_box(b, visible));
  }
  boxes = std::move(kept);
}

}  // namespace vintrel

void data_class::random_affine(const vintrel::affine_amounts& amounts, const vintrel::pad_levels& pad) {
  const vintrel::affine_draw draw = vintrel::draw_affine(amounts, rng);
  // A mosaic's canvas is cut to the size it left; any other picture keeps its own.
  const cv::Size output = canvas_output_.empty() ? image.size() : canvas_output_;
  const cv::Matx23d m = vintrel::affine_matrix(draw, image.size(), output);
  image = vintrel::warp_picture(image, m, output, pad);
  canvas_output_ = cv::Size();
  if (label_type == DETECTION) vintrel::affine_boxes(label_box, m, output);
}
