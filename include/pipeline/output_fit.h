#pragma once

// The chain's final resize: which part of a picture lands where in the
// output, for each resize mode, and how boxes and pixels follow. The full
// path (batch_writer) and planned decoding (sample_plan) both take their
// geometry from fit_output, so the two agree to the box.

#include <array>
#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"
#include "data/data_class.h"
#include "data/pad_levels.h"
#include "pipeline/chain_settings.h"

namespace vintrel {

// Where the final resize takes a picture's pixels from and puts them.
struct output_fit {
  cv::Rect region;     // the part of the picture resampled, in its pixels
  cv::Rect inner;      // where that part lands in the output
  bool cuts = false;   // boxes are cut to the region (cover)
};

// The fit of a `picture`-sized picture into `output` (both at least 1 x 1;
// crop_fraction as check_settings admits it), in whole pixels:
// - stretch: the whole picture onto the whole output.
// - letterbox: r = min(W / w, H / h); the whole picture onto the inner
//   rectangle of round(w r) x round(h r) (each at least 1) at
//   ((W - nw) / 2, (H - nh) / 2), integer division; the rest is pad.
// - cover: r = max(W / w, H / h) / crop_fraction; the centred region of
//   round(W / r) x round(H / r) (each from 1 to the picture's side) at
//   ((w - rw) / 2, (h - rh) / 2), integer division, onto the whole output.
//   The region is rounded to whole pixels so it is resampled as any crop
//   is (and decoded as a planned region is); its scale per axis, W / rw and
//   H / rh, is r to within one source pixel of the region's side.
output_fit fit_output(resize_mode mode, cv::Size picture, cv::Size output, double crop_fraction);
// The fit of the chain's mode, output size and crop fraction.
output_fit fit_output(const chain_settings& chain, cv::Size picture);

// The final resize as a map of coordinates: output = picture * scale +
// offset, per axis, [0] for x and [1] for y (pixel edges, as boxes count).
struct output_mapping {
  std::array<double, 2> scale{};
  std::array<double, 2> offset{};
};
output_mapping mapping_of(const output_fit& fit);

// Moves boxes of the picture's frame into the output's as the final resize
// moves them: cut to the region when the fit cuts (a box with nothing
// visible is dropped), scaled from the region's size to the inner
// rectangle's (scale_boxes), then moved by the inner rectangle's origin.
void fit_boxes(const output_fit& fit, std::vector<box>& boxes);

// A box's corners (x0, y0, x1, y1) in output pixels, not rounded.
using box_corners = std::array<double, 4>;
// fit_boxes' result before its truncation to whole pixels: the same boxes
// in the same order (cut and dropped alike), each corner at its exact place
// in the output, (corner - region origin) / region side * inner side + inner
// origin, in double. The truncated boxes lose up to one output pixel a
// corner, which is 1 / scale picture pixels; these map back through
// mapping_of(fit) to the corners they came from.
std::vector<box_corners> unrounded_fit_boxes(const output_fit& fit, std::vector<box> boxes);

// `inner` (of the fit's inner size) placed in an `output`-sized picture of
// its type whose other pixels are `pad` (per channel, as raw values); inner
// itself when it fills the output.
cv::Mat pad_to_output(const cv::Mat& inner, const output_fit& fit, cv::Size output, const pad_levels& pad);

// The chain's letterbox or cover on `sample` (3 channels, before
// normalisation): its picture becomes the output (the region resized
// bilinearly into the inner rectangle, padded), its boxes (detection) follow
// (fit_boxes). Not for stretch, which the writer's own resize does.
void fit_sample(data_class& sample, const chain_settings& chain);

}  // namespace vintrel
