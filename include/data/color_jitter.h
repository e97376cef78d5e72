#pragma once

// The two random colour steps on an 8-bit BGR picture: a colour jitter
// (brightness, contrast, saturation and hue in a random order) and HSV gains
// applied through tables in OpenCV's 8-bit HSV. Each draw comes from the
// sample's own stream; the pixel operations take the drawn values, so tests
// can apply chosen ones.

#include <array>

#include <opencv2/core.hpp>

#include "data/random_source.h"

namespace vintrel {

// The four adjustments of a colour jitter, in the order of `amount`.
enum class jitter_adjustment { brightness, contrast, saturation, hue };

// How far a colour jitter may go: brightness, contrast and saturation
// factors are drawn uniformly from [max(0, 1 - x), 1 + x] (x >= 0), the hue
// shift from [-x, x] of the colour circle (0 <= x <= 0.5). 0 turns an
// adjustment off.
struct jitter_amounts {
  std::array<double, 4> amount{};  // brightness, contrast, saturation, hue
};

// One sample's colour jitter: the enabled adjustments in the order they
// apply, each with its factor (its hue shift, a fraction of the circle).
struct jitter_draw {
  int count = 0;
  std::array<jitter_adjustment, 4> order{};
  std::array<double, 4> value{};  // value[i] belongs to order[i]
};

// Draws a colour jitter from `source`: nothing when every amount is 0; else
// a uniform permutation of the four adjustments (Fisher-Yates, three
// draws), then one uniform double (uniform_between) per enabled adjustment
// in brightness, contrast, saturation, hue order. The disabled ones are
// left out of the returned order. The amounts must be valid
// (check_jitter_amounts).
jitter_draw draw_color_jitter(const jitter_amounts& amounts, random_source& source);

// Applies `draw` to the CV_8UC3 BGR `image` in place, each adjustment
// rounding to the nearest level and saturating to 0 .. 255 before the next:
// brightness x * f; contrast f * x + (1 - f) * m, m the mean of the
// greyscale picture (0.299 R + 0.587 G + 0.114 B, unrounded); saturation
// f * x + (1 - f) * g, g the pixel's unrounded grey value; hue a rotation of
// the hue by the shift in float HSV (S and V kept). Throws
// std::invalid_argument for an image of another type.
void apply_color_jitter(cv::Mat& image, const jitter_draw& draw);

// Throws std::invalid_argument naming "color_jitter" and the parameter for
// an amount that is negative or not finite, and for a hue above 0.5.
void check_jitter_amounts(const jitter_amounts& amounts);

// The gains of an HSV jitter: each one g gives a factor uniform in
// [1 - g, 1 + g] (g >= 0).
struct hsv_gains {
  std::array<double, 3> gain{0.015, 0.7, 0.4};  // hue, saturation, value
};

// Draws the three factors uniform(-1, 1) * gain + 1 (hue, saturation,
// value order, uniform_between each) from `source`; draws nothing and
// returns {1, 1, 1} when every gain is 0 (the step then changes nothing).
std::array<double, 3> draw_hsv_factors(const hsv_gains& gains, random_source& source);

// Multiplies the CV_8UC3 BGR `image`'s 8-bit HSV (hue 0 .. 179) through
// tables: hue (x * f_h) mod 180, saturation and value x * f clipped to
// 0 .. 255, each truncated toward zero; then back to BGR in place. Factors
// of exactly 1 leave the picture unconverted. Throws std::invalid_argument
// for an image of another type.
void apply_hsv_factors(cv::Mat& image, const std::array<double, 3>& factors);

// Throws std::invalid_argument naming "random_hsv" and the parameter for a
// gain that is negative or not finite.
void check_hsv_gains(const hsv_gains& gains);

}  // namespace vintrel
