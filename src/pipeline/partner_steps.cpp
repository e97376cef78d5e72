// The steps that combine a sample with partners: mosaic and mixup.

#include "pipeline/partner_steps.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/mixup.h"
#include "data/mosaic.h"
#include "data/number_text.h"
#include "data/resized_crop.h"
#include "pipeline/chain_settings.h"

namespace vintrel {

namespace {

// Keeps the partners' streams apart from the samples' mix(seed, epoch,
// position).
constexpr std::uint64_t partner_stream_tag = 0x706172746e6572ULL;

void check_probability(const char* step, double p) {
  if (!(p >= 0 && p <= 1)) {
    throw std::invalid_argument(std::string("step ") + step + ": p = " + shown_number(p, double_digits) +
                                " is not a probability from 0 to 1");
  }
}

}  // namespace

bool combining_step_fires(random_source& source, double p) { return uniform_between(source, 0.0, 1.0) < p; }

data_class draw_partner(data_class& sample, partner_draws& draws, const chain_settings& chain, std::size_t step,
                        const std::string& name) {
  if (draws.source == nullptr) {
    throw std::invalid_argument("step " + name + " combines a sample with others of its dataset: only a Loader "
                                "runs it");
  }
  const std::size_t entries = draws.source->entries();
  // A pool of recent pictures none of which loaded cleanly.
  if (entries == 0) throw no_partner("step " + name + ": no picture to draw a partner from");
  if (entries > static_cast<std::size_t>(INT_MAX)) {
    throw std::length_error("step " + name + ": cannot draw from " + std::to_string(entries) + " entries");
  }
  const auto entry = static_cast<std::size_t>(sample.random().below(static_cast<int>(entries)));
  const std::uint64_t seed = random_source::mix(draws.seed, partner_stream_tag, draws.drawn++);
  return draws.source->partner(entry, seed, chain, step);
}

int sample_pictures_exponent(const std::vector<chain_step>& steps) {
  int exponent = 0;
  for (const chain_step& step : steps) {
    // This unit's own steps: run_mosaic draws 3 partners (x4 with the
    // sample), run_mixup 1 (x2); no other step draws any.
    const int doublings = step.name == "mosaic" ? 2 : step.name == "mixup" ? 1 : 0;
    if (doublings == 0 || !(step.amounts[0] > 0)) continue;  // amounts[0] is p
    exponent += doublings;
  }
  return exponent;
}

void check_sample_pictures(const std::vector<chain_step>& steps) {
  const int exponent = sample_pictures_exponent(steps);
  if (exponent < 63 && (std::uint64_t{1} << exponent) <= static_cast<std::uint64_t>(max_sample_pictures)) return;
  // Past 2^62 the count is shown as the power it is.
  const std::string pictures =
      exponent < 63 ? std::to_string(std::uint64_t{1} << exponent) : "2^" + std::to_string(exponent);
  throw std::invalid_argument("the chain would load up to " + pictures + " pictures for one sample, more than the " +
                              std::to_string(max_sample_pictures) +
                              " a loader allows: the partners of mosaic and mixup run the chain's steps before "
                              "them, so each mosaic multiplies the pictures a sample loads by 4 and each mixup "
                              "(p above 0) by 2");
}

void check_mosaic_amounts(const std::array<double, 4>& amounts) { check_probability("mosaic", amounts[0]); }

void check_mixup_amounts(const std::array<double, 4>& amounts) {
  check_probability("mixup", amounts[0]);
  const double alpha = amounts[1];
  if (!(std::isfinite(alpha) && alpha > 0)) {
    throw std::invalid_argument("step mixup: alpha = " + shown_number(alpha, double_digits) +
                                " is not a finite number above 0");
  }
}

void run_mosaic(data_class& sample, const chain_settings& chain, std::size_t step, partner_draws& draws) {
  if (!combining_step_fires(sample.random(), chain.steps[step].amounts[0])) return;
  const cv::Size cell(chain.out_w, chain.out_h);
  const int xc = static_cast<int>(std::floor(uniform_between(sample.random(), cell.width / 2.0, 1.5 * cell.width)));
  const int yc =
      static_cast<int>(std::floor(uniform_between(sample.random(), cell.height / 2.0, 1.5 * cell.height)));
  std::array<mosaic_piece, 4> pieces;
  pieces[0] = {sample.get_image(), sample.get_label_box(), sample.box_frame()};
  for (std::size_t q = 1; q < pieces.size(); ++q) {
    data_class partner = draw_partner(sample, draws, chain, step, "mosaic");
    pieces[q] = {partner.get_image(), partner.get_label_box(), partner.box_frame()};
  }
  const bool affine_follows = step + 1 < chain.steps.size() && chain.steps[step + 1].name == "random_affine";
  // Without an affine, the canvas's centre: what an affine of no rotation,
  // scale, shear or translation would cut. (A window around (xc, yc) would
  // show every mosaic alike, the pieces meeting at its middle whatever the
  // centre drawn.)
  const cv::Rect window = affine_follows ? cv::Rect(0, 0, 2 * cell.width, 2 * cell.height)
                                         : cv::Rect(cell.width / 2, cell.height / 2, cell.width, cell.height);
  std::vector<box> boxes;
  cv::Mat picture = render_mosaic(pieces, cell, cv::Point(xc, yc), window, chain.pad, boxes);
  sample.set_image(picture);
  sample.set_label_box(std::move(boxes));
  sample.set_box_frame(cv::Size());  // the boxes are the canvas's now
  if (affine_follows) sample.set_canvas_output(cell);
}

void run_mixup(data_class& sample, const chain_settings& chain, std::size_t step, partner_draws& draws) {
  const chain_step& settings = chain.steps[step];
  if (!combining_step_fires(sample.random(), settings.amounts[0])) return;
  data_class partner = draw_partner(sample, draws, chain, step, "mixup");
  const double weight = draw_beta(sample.random(), settings.amounts[1], settings.amounts[1]);
  cv::Mat picture = sample.get_image();
  std::vector<box> boxes = sample.get_label_box();
  // Each picture's boxes in its own frame (a fitted picture's: its whole
  // picture's); the sample keeps its frame.
  blend_pictures(picture, boxes, sample.box_frame(), partner.get_image(), partner.get_label_box(),
                 partner.box_frame(), weight);
  sample.set_image(picture);
  sample.set_label_box(std::move(boxes));
}

}  // namespace vintrel
