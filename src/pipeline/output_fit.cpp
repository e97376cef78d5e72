// The final resize's geometry for each resize mode.

#include "pipeline/output_fit.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"

namespace vintrel {

namespace {

// round(value), kept within low .. high.
int rounded_side(double value, int low, int high) {
  // std::round rounds halves away from zero; with bounds 1..4, 2.5 gives 3 and 0.2 gives 1.
  return static_cast<int>(std::clamp(std::round(value), static_cast<double>(low), static_cast<double>(high)));
}

}  // namespace

// The result is the picture region to read and the output rectangle it fills; any mode other than
// letterbox or cover stretches the whole picture over the whole output.
output_fit fit_output(resize_mode mode, cv::Size picture, cv::Size output, double crop_fraction) {
  if (picture.width < 1 || picture.height < 1 || output.width < 1 || output.height < 1) {
    throw std::invalid_argument("fit_output: a picture of " + std::to_string(picture.width) + " x " +
                                std::to_string(picture.height) + " cannot fit an output of " +
                                std::to_string(output.width) + " x " + std::to_string(output.height));
  }
  const double w = picture.width;
  const double h = picture.height;
  output_fit fit;
  fit.region = cv::Rect(cv::Point(0, 0), picture);
  fit.inner = cv::Rect(cv::Point(0, 0), output);
  if (mode == resize_mode::letterbox) {
    const cv::Size inner = fit_inside(picture, output);
    // Integer division puts an odd leftover pixel on the right or bottom; an inner 640x480 in a
    // 640x640 output sits at y = 80.
    fit.inner = cv::Rect(cv::Point((output.width - inner.width) / 2, (output.height - inner.height) / 2), inner);
  } else if (mode == resize_mode::cover) {
    // r is the scale at which the picture covers the output, divided by crop_fraction. For a
    // 1000x500 picture, a 200x200 output and crop_fraction 1, r = 0.4, so the region is 500x500 at
    // (250, 0). A crop_fraction below 1 lowers r and widens the region, which is clamped to the
    // picture.
    const double r = std::max(output.width / w, output.height / h) / crop_fraction;
    const int rw = rounded_side(output.width / r, 1, picture.width);
    const int rh = rounded_side(output.height / r, 1, picture.height);
    fit.region = cv::Rect((picture.width - rw) / 2, (picture.height - rh) / 2, rw, rh);
    fit.cuts = true;
  }
  return fit;
}

output_fit fit_output(const chain_settings& chain, cv::Size picture) {
  return fit_output(chain.resize, picture, cv::Size(chain.out_w, chain.out_h), chain.crop_fraction);
}

output_mapping mapping_of(const output_fit& fit) {
  output_mapping m;
  m.scale = {static_cast<double>(fit.inner.width) / fit.region.width,
             static_cast<double>(fit.inner.height) / fit.region.height};
  // An output coordinate is the region coordinate times scale plus offset; the example cover
  // region gives scale 0.4 and offset -100 in x.
  m.offset = {fit.inner.x - fit.region.x * m.scale[0], fit.inner.y - fit.region.y * m.scale[1]};
  return m;
}

void fit_boxes(const output_fit& fit, std::vector<box>& boxes) {
  // The arithmetic of the steps: crop_boxes as random_resized_crop cuts,
  // scale_boxes as resize_to_out scales, then a shift by whole pixels.
  if (fit.cuts) crop_boxes(boxes, fit.region, 0.0);
  scale_boxes(boxes, fit.region.width, fit.region.height, fit.inner.width, fit.inner.height);
  if (fit.inner.x == 0 && fit.inner.y == 0) return;
  for (box& b : boxes) {
    b.xmin += fit.inner.x;
    b.xmax += fit.inner.x;
    b.ymin += fit.inner.y;
    b.ymax += fit.inner.y;
  }
}

// The boxes are taken by value because crop_boxes changes them.
std::vector<box_corners> unrounded_fit_boxes(const output_fit& fit, std::vector<box> boxes) {
  // The cut is in whole pixels (the region is), so it keeps and drops what
  // fit_boxes keeps and drops; the scale is scale_boxes' division then
  // multiplication, so each corner truncates to fit_boxes' corner.
  if (fit.cuts) crop_boxes(boxes, fit.region, 0.0);
  const double w = fit.region.width;
  const double h = fit.region.height;
  std::vector<box_corners> corners;
  corners.reserve(boxes.size());
  for (const box& b : boxes) {
    corners.push_back({(b.xmin / w) * fit.inner.width + fit.inner.x, (b.ymin / h) * fit.inner.height + fit.inner.y,
                       (b.xmax / w) * fit.inner.width + fit.inner.x, (b.ymax / h) * fit.inner.height + fit.inner.y});
  }
  return corners;
}

cv::Mat pad_to_output(const cv::Mat& inner, const output_fit& fit, cv::Size output, const pad_levels& pad) {
  // An inner rectangle that fills the output is returned as is, sharing its pixels, with no
  // padding or copy.
  if (fit.inner == cv::Rect(cv::Point(0, 0), output)) return inner;
  cv::Mat canvas(output, inner.type(), pad_scalar(pad));
  inner.copyTo(canvas(fit.inner));
  return canvas;
}

void fit_sample(data_class& sample, const chain_settings& chain) {
  const cv::Mat image = sample.get_image();
  const cv::Size output(chain.out_w, chain.out_h);
  const output_fit fit = fit_output(chain, image.size());
  cv::Mat inner;
  // image(fit.region) is a view into the image, so only the resize writes new pixels.
  cv::resize(image(fit.region), inner, fit.inner.size(), 0, 0, cv::INTER_LINEAR);
  cv::Mat fitted = pad_to_output(inner, fit, output, chain.pad);
  sample.set_image(fitted);
  // Only detection labels carry boxes that must follow the resize.
  if (sample.get_label_type() != DETECTION) return;
  std::vector<box> boxes = sample.get_label_box();
  fit_boxes(fit, boxes);
  sample.set_label_box(std::move(boxes));
}

}  // namespace vintrel
