#pragma once

// The random box blur step (random_blur): a kernel size drawn from the
// sample's own stream and a box filter of that size. The sample applies it
// (data_class::rand_blur) and a planned decode records it (pipeline/
// sample_plan.h), so both make the same draws in the same order; a planned
// decode blurs a picture decoded at a DCT reduction with the same box
// carried to the reduced grid (reduced_box_blur).

#include <optional>

#include <opencv2/core.hpp>

#include "data/random_source.h"

namespace vintrel {

// random_blur with largest size `size`: no draw for a size below 1; else
// nothing on an even first draw; else a kernel of (draw % size) + 1 pixels,
// nothing when that is size - 2 or more (so sizes up to 3 never blur).
std::optional<int> draw_box_blur(int size, random_source& source);

// cv::blur of `kernel` x `kernel` pixels on `image` in place, its anchor at
// kernel / 2 (an even kernel reaches one pixel further left and up), the
// border reflected at the image's own edges even when it is a view into a
// larger picture. The caller must own the pixels.
void apply_box_blur(cv::Mat& image, int kernel);

// The box of `kernel` full-resolution pixels on `image`, a picture decoded
// at `reduction` (1, 2, 4 or 8), in place: a box of kernel / reduction
// decoded pixels, placed as the full-resolution box is (an even kernel's
// centre half a full-resolution pixel left of and above the pixel's), each
// decoded pixel taken as constant over its area and weighted by its
// overlap with the box, separably, the border reflected as apply_box_blur
// reflects it. Reduction 1 is apply_box_blur itself; a box that lies
// inside one decoded pixel leaves the picture as it is (the reduction has
// averaged that much already).
void reduced_box_blur(cv::Mat& image, int kernel, int reduction);

}  // namespace vintrel
