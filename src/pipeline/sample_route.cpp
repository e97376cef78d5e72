// The way a loader's samples go: load, steps, write.

#include "pipeline/sample_route.h"

#include <stdexcept>
#include <utility>

#include "pipeline/fitted_decoding.h"
#include "pipeline/sample_chain.h"
#include "pipeline/sample_plan.h"

namespace vintrel {

namespace {

// The sample's boxes, in the frame `fit` is taken in, fitted into the
// output as the fit moves them; the mapping and the unrounded boxes with
// them.
void fit_shaped_boxes(const output_fit& fit, data_class& sample, std::vector<box> boxes, shaped_sample& shaped) {
  shaped.mapping = mapping_of(fit);
  if (sample.get_label_type() == DETECTION) shaped.unrounded = unrounded_fit_boxes(fit, boxes);
  fit_boxes(fit, boxes);
  sample.set_label_box(std::move(boxes));
}

// A sample the steps left fitted (a letterbox chain whose steps resized
// nothing): its picture is the fit's inner picture already, so it is padded
// into the output, and its boxes fitted from the whole picture's frame, as
// fit_sample fits the whole picture's.
void finish_fitted(const chain_settings& chain, data_class& sample, shaped_sample& shaped) {
  const output_fit fit = fit_output(chain, sample.box_frame());
  cv::Mat image = sample.get_image();
  if (image.size() != fit.inner.size()) {
    throw std::logic_error("a picture decoded fitted to " + std::to_string(image.cols) + " x " +
                           std::to_string(image.rows) + " reached a final resize to " +
                           std::to_string(fit.inner.width) + " x " + std::to_string(fit.inner.height));
  }
  cv::Mat padded = pad_to_output(image, fit, cv::Size(chain.out_w, chain.out_h), chain.pad);
  sample.set_image(padded);
  fit_shaped_boxes(fit, sample, sample.get_label_box(), shaped);
  sample.set_box_frame(cv::Size());
  shaped.output = true;
}

}  // namespace

sample_route::sample_route(const loader_settings& settings, picture_cache* cache)
    : chain_(settings.chain),
      planned_(settings.decode == decode_mode::automatic && chain_is_plannable(settings.chain)),
      fitted_(settings.decode == decode_mode::automatic && !planned_ && chain_fits_pictures(settings.chain)),
      cache_(cache) {}

std::optional<cv::Size> sample_route::sample_frame(std::uint64_t seed) const {
  return fitted_ ? fitted_frame(chain_, picture_use::sample, 0, seed) : std::nullopt;
}

std::optional<cv::Size> sample_route::pool_frame() const {
  if (!fitted_) return std::nullopt;
  for (std::size_t i = 0; i < chain_.steps.size(); ++i) {
    if (detection_only(chain_.steps[i])) return fitted_frame(chain_, picture_use::partner, i, 0);
  }
  return std::nullopt;
}

std::optional<image_frame> sample_route::load(const dataset& data, std::size_t entry, data_class& sample,
                                              std::vector<std::string>& image_problems,
                                              std::vector<std::string>& label_problems, std::uint64_t seed) const {
  if (planned_) {
    const planned_decoder planner(chain_, seed);
    return data.load_with(entry, sample, image_problems, label_problems, planner);
  }
  return load_picture(data, entry, sample, image_problems, label_problems, sample_frame(seed), cache_);
}

shaped_sample sample_route::steps(data_class& sample, const image_frame& frame, std::uint64_t seed,
                                  partner_source& partners) const {
  shaped_sample shaped;
  shaped.frame = frame;
  if (!planned_ || !frame.planned) {
    partner_draws draws{&partners, seed, 0};
    run_steps(sample, chain_, draws, chain_.steps.size());
    if (!sample.box_frame().empty()) {
      finish_fitted(chain_, sample, shaped);
      return shaped;
    }
    const output_fit fit = fit_output(chain_, sample.get_image().size());
    shaped.mapping = mapping_of(fit);
    // The writer's resize (stretch) or fit_sample moves the boxes as
    // fit_boxes does.
    if (sample.get_label_type() == DETECTION) shaped.unrounded = unrounded_fit_boxes(fit, sample.get_label_box());
    return shaped;
  }
  // The picture is the output already (the decoder followed this very
  // plan); the boxes follow it: the steps, then the fit.
  const sample_plan plan = plan_for(chain_, frame.whole, seed);
  std::vector<box> boxes = sample.get_label_box();
  plan_step_boxes(plan, boxes);
  fit_shaped_boxes(plan.fit, sample, std::move(boxes), shaped);
  shaped.output = true;
  return shaped;
}

void sample_route::write(const batch_writer& writer, data_class& sample, shaped_sample&& shaped,
                         prepared_batch& batch, int slot, const std::string& name) const {
  if (shaped.output) {
    writer.finish_planned(sample, batch, slot, name);
  } else {
    writer.finish(sample, batch, slot, name);
  }
  const std::size_t k = static_cast<std::size_t>(slot);
  batch.original_sizes[k] = shaped.frame.whole;
  batch.mappings[k] = shaped.mapping;
  if (batch.label_type == DETECTION) batch.unrounded_boxes[k] = std::move(shaped.unrounded);
}

}  // namespace vintrel
