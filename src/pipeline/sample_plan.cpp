// Planned decoding: draw the steps, decode the region they keep at a DCT
// reduction, resample it once.

#include "pipeline/sample_plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_blur.h"
#include "data/box_geometry.h"
#include "data/brightness.h"
#include "data/color_jitter.h"
#include "data/moves.h"
#include "pipeline/region_decoding.h"

namespace vintrel {

namespace {

// The per-output-index source taps of one axis of a separable resampling.
struct axis_taps {
  int taps = 0;                // taps per output index
  std::vector<int> index;      // out * taps source indices, inside the source
  std::vector<float> weights;  // out * taps weights, summing to 1 per output index
};

// Taps for `out` output pixels where output pixel i covers the source's edge
// coordinates [start + i * step, start + (i + 1) * step) of `size` pixels.
// Area-averaging when step exceeds 2, so nothing aliases; bilinear between
// the two nearest pixel centres otherwise (OpenCV's INTER_LINEAR mapping).
// Indices past the source's ends are clamped (its edge pixels repeat).
axis_taps make_taps(int out, int size, double start, double step) {
  axis_taps t;
  const bool area = step > 2.0;
  t.taps = area ? static_cast<int>(std::ceil(step)) + 1 : 2;
  t.index.resize(static_cast<std::size_t>(out) * t.taps);
  t.weights.assign(t.index.size(), 0.0f);
  for (int i = 0; i < out; ++i) {
    int* index = &t.index[static_cast<std::size_t>(i) * t.taps];
    float* weight = &t.weights[static_cast<std::size_t>(i) * t.taps];
    if (area) {
      const double low = start + i * step;
      const double high = low + step;
      const int first = static_cast<int>(std::floor(low));
      for (int k = 0; k < t.taps; ++k) {
        const double overlap = std::min(high, first + k + 1.0) - std::max(low, first + k + 0.0);
        index[k] = std::clamp(first + k, 0, size - 1);
        weight[k] = static_cast<float>(std::max(0.0, overlap) / step);
      }
    } else {
      const double centre = start + (i + 0.5) * step - 0.5;
      const int first = static_cast<int>(std::floor(centre));
      const double fraction = centre - first;
      index[0] = std::clamp(first, 0, size - 1);
      index[1] = std::clamp(first + 1, 0, size - 1);
      weight[0] = static_cast<float>(1.0 - fraction);
      weight[1] = static_cast<float>(fraction);
    }
  }
  return t;
}

// `pixels` (8-bit, 3 channels) resampled by the taps of each axis.
cv::Mat resample(const cv::Mat& pixels, const axis_taps& xs, const axis_taps& ys, cv::Size output) {
  // Rows first: each source row the vertical taps use, resampled across.
  const int lowest = *std::min_element(ys.index.begin(), ys.index.end());
  const int highest = *std::max_element(ys.index.begin(), ys.index.end());
  const int values = output.width * 3;
  cv::Mat across(highest - lowest + 1, values, CV_32F);
  for (int y = lowest; y <= highest; ++y) {
    const unsigned char* src = pixels.ptr<unsigned char>(y);
    float* dst = across.ptr<float>(y - lowest);
    for (int x = 0; x < output.width; ++x) {
      const int* index = &xs.index[static_cast<std::size_t>(x) * xs.taps];
      const float* weight = &xs.weights[static_cast<std::size_t>(x) * xs.taps];
      float b = 0, g = 0, r = 0;
      for (int k = 0; k < xs.taps; ++k) {
        const unsigned char* p = src + 3 * index[k];
        b += weight[k] * p[0];
        g += weight[k] * p[1];
        r += weight[k] * p[2];
      }
      dst[3 * x] = b;
      dst[3 * x + 1] = g;
      dst[3 * x + 2] = r;
    }
  }
  cv::Mat result(output, CV_8UC3);
  std::vector<float> sum(static_cast<std::size_t>(values));
  for (int y = 0; y < output.height; ++y) {
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (int k = 0; k < ys.taps; ++k) {
      const std::size_t tap = static_cast<std::size_t>(y) * ys.taps + k;
      const float weight = ys.weights[tap];
      if (weight == 0.0f) continue;
      const float* row = across.ptr<float>(ys.index[tap] - lowest);
      for (int v = 0; v < values; ++v) sum[static_cast<std::size_t>(v)] += weight * row[v];
    }
    unsigned char* dst = result.ptr<unsigned char>(y);
    for (int v = 0; v < values; ++v) dst[v] = cv::saturate_cast<unsigned char>(sum[static_cast<std::size_t>(v)]);
  }
  return result;
}

// True when the full path's operations can be repeated as they are: the
// region decoded at full size and shrunk by at most 2 along each axis.
bool as_full_path(const jpeg_region& decoded, cv::Rect region, cv::Size unmoved) {
  return decoded.reduction == 1 && region.width <= 2 * unmoved.width && region.height <= 2 * unmoved.height;
}

// True when `step` plans at `position` of its chain (see plan_place).
bool plans_at(const chain_step& step, std::size_t position) {
  const plan_place place = step_plan_place(step.name);
  return place == plan_place::anywhere || (place == plan_place::first_only && position == 0);
}

}  // namespace

bool chain_is_plannable(const chain_settings& chain) {
  if (chain.exact) return false;
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    if (!plans_at(chain.steps[i], i)) return false;
  }
  return true;
}

sample_plan draw_plan(const chain_settings& chain, cv::Size whole, random_source& source) {
  sample_plan plan;
  plan.region = cv::Rect(cv::Point(0, 0), whole);
  for (std::size_t i = 0; i < chain.steps.size(); ++i) {
    const chain_step& step = chain.steps[i];
    if (!plans_at(step, i)) throw std::logic_error("draw_plan: step " + step.name + " cannot be planned here");
    record_plan_draws(step, whole, source, plan);
  }
  plan.whole = whole;
  plan.fit = fit_output(chain, plan.moved_size());
  return plan;
}

cv::Mat resample_region(const jpeg_region& decoded, cv::Rect region, cv::Size output) {
  const double r = decoded.reduction;
  const axis_taps xs = make_taps(output.width, decoded.rect.width, region.x / r + decoded.origin.x - decoded.rect.x,
                                 region.width / (r * output.width));
  const axis_taps ys = make_taps(output.height, decoded.rect.height, region.y / r + decoded.origin.y - decoded.rect.y,
                                 region.height / (r * output.height));
  return resample(decoded.pixels, xs, ys, output);
}

cv::Size plan_step_boxes(const sample_plan& plan, std::vector<box>& boxes) {
  // The order of the full path: the crop step, then the flips on the crop
  // (see data_class::random_resized_crop and the flips), through the same
  // box arithmetic.
  if (plan.cropped) crop_boxes(boxes, plan.region, 0.0);
  move_boxes(plan.moves, boxes, plan.region.size());
  return plan.moved_size();
}

void plan_boxes(const sample_plan& plan, std::vector<box>& boxes, cv::Size output) {
  // The steps, then the final resize as resize_to_out or the fit moves them.
  const cv::Size frame = plan_step_boxes(plan, boxes);
  if (plan.fit.inner.area() > 0) {
    fit_boxes(plan.fit, boxes);
  } else {
    scale_boxes(boxes, frame.width, frame.height, output.width, output.height);
  }
}

namespace {

void apply_pointwise(const sample_plan& plan, const pointwise_step& step, cv::Mat& pixels) {
  switch (step.kind) {
    case pointwise_kind::brightness: apply_brightness(pixels, plan.brightness.at(step.index)); break;
    case pointwise_kind::jitter: apply_color_jitter(pixels, plan.jitters.at(step.index)); break;
    case pointwise_kind::hsv: apply_hsv_factors(pixels, plan.hsv.at(step.index)); break;
  }
}

}  // namespace

void apply_plan_pixels(const sample_plan& plan, cv::Mat& pixels, int reduction) {
  if (plan.blur > 1) reduced_box_blur(pixels, plan.blur, reduction);
  for (const pointwise_step& step : plan.pointwise) apply_pointwise(plan, step, pixels);
}

void apply_plan_steps(const sample_plan& plan, cv::Mat& pixels) {
  if (plan.blur > 1) apply_box_blur(pixels, plan.blur);
  std::size_t moved = 0;
  for (const pointwise_step& step : plan.pointwise) {
    for (; moved < step.moves_before; ++moved) move_picture(plan.moves[moved], pixels);
    apply_pointwise(plan, step, pixels);
  }
  for (; moved < plan.moves.size(); ++moved) move_picture(plan.moves[moved], pixels);
}

sample_plan plan_for(const chain_settings& chain, cv::Size whole, std::uint64_t seed) {
  random_source source(seed);
  return draw_plan(chain, whole, source);
}

decoded_image planned_decoder::decode(const image_input& input) const {
  const cv::Size output(chain_.out_w, chain_.out_h);
  sample_plan plan;
  cv::Rect shown;
  cv::Rect decoded_part;
  cv::Size inner;
  cv::Size unmoved;
  const auto choose = [&](const jpeg_header& header) {
    plan = plan_for(chain_, header.oriented_size(), seed_);
    // Only what the output shows (cover: the centred part), resampled into
    // the inner rectangle (letterbox: the rest is pad), before the moves;
    // the whole region when a step reads beyond that part.
    shown = plan.shown() + plan.region.tl();
    decoded_part = plan.reads_whole_region() ? plan.region : shown;
    inner = plan.fit.inner.size();
    unmoved = moved_size(inverse(plan.moves), inner);
    return region_request{decoded_part, choose_reduction(shown.size(), unmoved)};
  };
  const auto make = [&](jpeg_region& decoded) {
    // The steps run before the resize, as on the full path, on pixels this
    // call owns.
    cv::Mat image;
    if (as_full_path(decoded, shown, unmoved)) {
      // The decoded part at full size is the full path's crop (or the part
      // of it the fit shows): its steps and its resize as that path makes
      // them, for the same bytes.
      image = decoded.pixels;
      apply_plan_steps(plan, image);
      if (decoded_part != shown) image = image(plan.fit.region);
      cv::resize(image, image, inner, 0, 0, cv::INTER_LINEAR);
    } else {
      apply_plan_pixels(plan, decoded.pixels, decoded.reduction);
      image = resample_region(decoded, shown, unmoved);
      move_picture(plan.moves, image);
    }
    return pad_to_output(image, plan.fit, output, chain_.pad);
  };
  return decode_region_or_whole(input, choose, make);
}

}  // namespace vintrel
