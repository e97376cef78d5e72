#pragma once

// The draws and the blend of a mixup: two pictures mixed with a weight from
// a Beta distribution, the boxes of both kept.

#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"
#include "data/random_source.h"

namespace vintrel {

// A draw from Beta(a, b) (a, b > 0 and finite; not checked): X / (X + Y)
// with X ~ Gamma(a), Y ~ Gamma(b), in that order. Each Gamma draw is
// Marsaglia and Tsang's method (for a shape below 1: Gamma(shape + 1)
// times U^(1/shape), U drawn after it), its normals by Box-Muller (one
// normal from two uniform_between draws), its uniforms from
// uniform_between. Computed in logarithms, so shapes down to the smallest
// double still give a number in [0, 1] (mostly 0 or 1 then, as Beta does).
// The same stream state gives the same draw on every platform that has the
// same libm.
double draw_beta(random_source& source, double a, double b);

// Mixes `second` (with `second_boxes`) into `first` (with `first_boxes`):
// `second` is first resized bilinearly to the size of `first` when its size
// differs, its boxes scaled with it (scale_boxes); then every value becomes
// weight * first + (1 - weight) * second rounded to the nearest integer
// (saturated), into a new matrix; `first_boxes` becomes first's boxes then
// second's. `weight` in [0, 1]. Throws std::invalid_argument, changing
// nothing, when the types differ or are not 8-bit.
void blend_pictures(cv::Mat& first, std::vector<box>& first_boxes, const cv::Mat& second,
                    std::vector<box> second_boxes, double weight);
// As above for pictures whose boxes count in frames other than their
// images (data_class::box_frame; an empty frame is the image's size): the
// pixels of `second` are resized to the size of `first` when the two
// differ, and its boxes scaled from `second_frame` to `first_frame` when
// those differ; `first_boxes` stay in `first_frame`.
void blend_pictures(cv::Mat& first, std::vector<box>& first_boxes, cv::Size first_frame, const cv::Mat& second,
                    std::vector<box> second_boxes, cv::Size second_frame, double weight);

}  // namespace vintrel
