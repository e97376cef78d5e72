#pragma once

// The window of a random resized crop: a random share of the image's area
// at a random aspect ratio, at a random place, later resized to the chain's
// output size.

#include <opencv2/core.hpp>

#include "data/random_source.h"

namespace vintrel {

// The ranges a random resized crop draws from.
struct resized_crop_ranges {
  double scale_low = 0.08;  // share of the image's area, 0 < low <= high <= 1
  double scale_high = 1.0;
  double ratio_low = 3.0 / 4.0;  // width / height, 0 < low <= high, finite
  double ratio_high = 4.0 / 3.0;
};

// A double drawn uniformly from [low, high) out of two 31-bit draws of
// `source` (62 random bits).
double uniform_between(random_source& source, double low, double high);

// The window (inside width x height, both >= 1) of one random resized crop,
// drawn from `source`. Up to ten tries: an area of uniform(scale) times the
// image's area and an aspect ratio exp(uniform(log ratio_low, log
// ratio_high)) give w = round(sqrt(area * ratio)), h = round(sqrt(area /
// ratio)) (half to even); the first try with 0 < w <= width and
// 0 < h <= height is taken, its top drawn uniformly from 0 .. height - h and
// its left from 0 .. width - w (after the try's own two draws). When no try
// fits: the centred window of the whole image with its aspect ratio clamped
// to the range (full width and h = round(width / ratio_low) when the image
// is narrower than ratio_low; full height and w = round(height * ratio_high)
// when wider than ratio_high; else the whole image), with no further draw.
// The ranges must be valid (check_resized_crop_ranges).
cv::Rect draw_resized_crop(int width, int height, const resized_crop_ranges& ranges, random_source& source);

// Throws std::invalid_argument naming the value unless 0 < scale_low <=
// scale_high <= 1 and 0 < ratio_low <= ratio_high, all finite.
void check_resized_crop_ranges(const resized_crop_ranges& ranges);

}  // namespace vintrel
