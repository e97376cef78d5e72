#pragma once

// The steps that combine a sample with partners of its dataset: mosaic and
// mixup (detection only). Their amounts are chain_step::amounts: mosaic
// {p}, mixup {p, alpha}.

#include <array>
#include <cstddef>
#include <vector>

#include "data/data_class.h"
#include "pipeline/partner_source.h"

namespace vintrel {

struct chain_settings;
struct chain_step;

// The most pictures a loader lets one sample load, its own included: twice
// the 8 of the YOLO family's chain with mixup (a mosaic of 4, and a mixup
// partner that is a mosaic of 4 itself), so one more doubling fits, while a
// mosaic of mosaics of mosaics (64), whose pieces would shrink to an eighth
// of the output's side, does not.
constexpr int max_sample_pictures = 16;

// How many pictures preparing one sample through `steps` loads at most, its
// own included, as the exponent of a power of two. A partner runs the steps
// before its combining step, loading what a sample of those steps loads:
// each mosaic multiplies the count by 4 (the sample and three partners),
// each mixup by 2; one with p = 0 draws no partner and counts 1. At most:
// every combining step fires and every partner loads cleanly at the first
// try (a partner that fails is replaced by another load).
int sample_pictures_exponent(const std::vector<chain_step>& steps);
// Throws std::invalid_argument saying how many pictures one sample would
// load and the bound, when that is more than max_sample_pictures.
void check_sample_pictures(const std::vector<chain_step>& steps);

// Throw std::invalid_argument naming the step, the parameter and the value
// unless p is in 0 .. 1 (and, for mixup, alpha is finite and above 0).
void check_mosaic_amounts(const std::array<double, 4>& amounts);
void check_mixup_amounts(const std::array<double, 4>& amounts);

// Whether a mosaic or mixup of probability `p` fires: its first draw from
// the sample's stream, uniform_between(source, 0, 1) < p (never for p = 0,
// always for p = 1).
bool combining_step_fires(random_source& source, double p);

// The mosaic at `step` of `chain` (output W x H = out_w x out_h). Draws
// from the sample's stream, in this order: whether it fires
// (uniform_between(0, 1) < p; nothing more is drawn when it does not), the
// centre xc = floor(uniform_between(W/2, 3W/2)), then yc likewise with H,
// then three partners (draw_partner: top-right, bottom-left, bottom-right;
// the sample itself is top-left). The four are placed by render_mosaic on
// the 2W x 2H canvas filled with the chain's pad. When the chain's next
// step is random_affine, the sample becomes the whole canvas with
// canvas_output W x H (the affine cuts it); otherwise the canvas's centre
// W x H window, from (W/2, H/2) (integer halves): for an even W and H the
// pixels a random_affine with all amounts 0 would give. Boxes follow
// (render_mosaic): a box with nothing visible is dropped. Each picture is
// placed by its box frame (data_class::box_frame) when it has one, and the
// sample's box frame is cleared.
void run_mosaic(data_class& sample, const chain_settings& chain, std::size_t step, partner_draws& draws);

// The mixup at `step` of `chain`. Draws from the sample's stream, in this
// order: whether it fires (uniform_between(0, 1) < p; nothing more when it
// does not), the partner (draw_partner), the weight r = draw_beta(alpha,
// alpha). Then blend_pictures(sample, partner, r): the partner resized to
// the sample's size when it differs, r * sample + (1 - r) * partner rounded,
// the boxes of both kept (the sample's first; the partner's scaled from its
// box frame to the sample's when they differ, an empty one being the
// picture's size).
void run_mixup(data_class& sample, const chain_settings& chain, std::size_t step, partner_draws& draws);

}  // namespace vintrel
