// Fitted decoding: pictures decoded at the size their first resize brings
// them to.

#include "pipeline/fitted_decoding.h"

#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/random_source.h"
#include "pipeline/partner_steps.h"
#include "pipeline/region_decoding.h"
#include "pipeline/sample_chain.h"
#include "pipeline/sample_plan.h"

namespace vintrel {

namespace {

// What a step does to a picture walking through it (see the header).
enum class step_effect { passed, fitted, whole };

step_effect effect_of(const chain_settings& chain, std::size_t index, std::uint64_t seed) {
  const chain_step& step = chain.steps[index];
  if (pointwise_colour_step(step.name) || step.name == "mixup") return step_effect::passed;
  if (step.name != "mosaic") return step_effect::whole;
  const double p = step.amounts[0];
  bool fires = p >= 1;
  if (index == 0) {
    // The mosaic's first draw is the picture's first: drawn as it will be.
    random_source source(seed);
    fires = combining_step_fires(source, p);
  } else if (p > 0 && p < 1) {
    return step_effect::whole;  // the draws before it decide
  }
  return fires ? step_effect::fitted : step_effect::passed;
}

// True when every step of the chain leaves every picture's size alone
// until the final resize: a sample of it and the partners of its mixups
// are all fitted inside the output when it letterboxes.
bool keeps_sizes(const chain_settings& chain) {
  for (const chain_step& step : chain.steps) {
    if (!pointwise_colour_step(step.name) && step.name != "mixup") return false;
  }
  return true;
}

}  // namespace

bool chain_fits_pictures(const chain_settings& chain) {
  return !chain.exact && chain.resize == resize_mode::letterbox;
}

bool pointwise_colour_step(const std::string& name) {
  return name == "color_jitter" || name == "random_hsv" || name == "random_brightness";
}

std::optional<cv::Size> fitted_frame(const chain_settings& chain, picture_use use, std::size_t combining,
                                     std::uint64_t seed) {
  const cv::Size output(chain.out_w, chain.out_h);
  const bool partner = use == picture_use::partner;
  if (partner && (combining >= chain.steps.size() || !detection_only(chain.steps[combining]))) {
    throw std::logic_error("fitted_frame: step " + std::to_string(combining) +
                           " of the chain draws no partners");
  }
  const std::size_t runs = partner ? combining : chain.steps.size();
  for (std::size_t i = 0; i < runs; ++i) {
    const step_effect effect = effect_of(chain, i, seed);
    if (effect == step_effect::whole) return std::nullopt;
    if (effect == step_effect::fitted) return output;
  }
  // A mosaic's piece is fitted inside the cell, whatever comes after it.
  if (partner && chain.steps[combining].name == "mosaic") return output;
  if (chain.resize == resize_mode::letterbox && (!partner || keeps_sizes(chain))) return output;
  return std::nullopt;
}

fitted_decoder::fitted_decoder(cv::Size frame) : frame_(frame) {
  if (frame.width < 1 || frame.height < 1) {
    throw std::invalid_argument("fitted_decoder: cannot fit pictures inside " + std::to_string(frame.width) + " x " +
                                std::to_string(frame.height));
  }
}

decoded_image fitted_decoder::decode(const image_input& input) const {
  cv::Rect whole;
  cv::Size fitted;
  const auto choose = [&](const jpeg_header& header) {
    whole = cv::Rect(cv::Point(0, 0), header.oriented_size());
    fitted = fit_inside(whole.size(), frame_);
    return region_request{whole, choose_reduction(whole.size(), fitted)};
  };
  const auto make = [&](jpeg_region& decoded) {
    if (decoded.reduction == 1 && whole.width <= 2 * fitted.width && whole.height <= 2 * fitted.height) {
      // The whole picture at full size: the full path's own resize of it
      // (a mosaic's, a letterbox's), for its bytes.
      cv::Mat image;
      cv::resize(decoded.pixels, image, fitted, 0, 0, cv::INTER_LINEAR);
      return image;
    }
    return resample_region(decoded, whole, fitted);
  };
  return decode_region_or_whole(input, choose, make);
}

}  // namespace vintrel
