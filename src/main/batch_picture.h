#pragma once

#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"

// The prepared image as the photo it was: a normalised float image (the
// producer's blue-green-red vintrel::default_mean and default_std of
// pipeline/sample_chain.h, on the 0..1 scale) mapped back with
// (x * std + mean) * 255, saturated to 8 bits. An 8-bit image is cloned as it
// is. Always returns a new buffer: drawing on it never changes the sample.
cv::Mat to_photo(const cv::Mat& image);

// Writes each box's class name in green (FONT_HERSHEY_PLAIN, scale 1) with
// its bottom-left corner at (xmin, ymin), then outlines the box in blue,
// one pixel wide, from (xmin, ymin) over xmax - xmin by ymax - ymin pixels.
// A box without positive width and height gets its name only.
void draw_boxes(cv::Mat& picture, const std::vector<box>& boxes);
