#pragma once

// The random brightness step: an offset drawn from the sample's own stream
// and added to every value. The sample applies it (data_class::
// rand_brightness) and a planned decode records it (pipeline/sample_plan.h),
// so both make the same draws in the same order.

#include <optional>

#include <opencv2/core.hpp>

#include "data/random_source.h"

namespace vintrel {

// random_brightness: nothing on an even first draw; else an offset of
// (draw % 5) * 20 levels (0 .. 80), negated on an odd third draw. An
// offset of 0 is drawn too (and changes no value).
std::optional<int> draw_brightness(random_source& source);

// Adds `offset` to every value of `image` in place: 8-bit values saturate
// to 0 .. 255, float values are plainly added. The caller must own the
// pixels.
void apply_brightness(cv::Mat& image, int offset);

}  // namespace vintrel
