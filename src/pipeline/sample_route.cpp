// The way a loader's samples go: load, steps, write.

#include "pipeline/sample_route.h"

#include <utility>

#include "pipeline/sample_chain.h"
#include "pipeline/sample_plan.h"

namespace vintrel {

sample_route::sample_route(const loader_settings& settings, picture_cache* cache)
    : chain_(settings.chain),
      planned_(settings.decode == decode_mode::automatic && chain_is_plannable(settings.chain)),
      cache_(cache) {}

std::optional<image_frame> sample_route::load(const dataset& data, std::size_t entry, data_class& sample,
                                              std::vector<std::string>& image_problems,
                                              std::vector<std::string>& label_problems, std::uint64_t seed) const {
  if (!planned_) return load_picture(data, entry, sample, image_problems, label_problems, cache_);
  const planned_decoder planner(chain_, seed);
  return data.load_with(entry, sample, image_problems, label_problems, planner);
}

shaped_sample sample_route::steps(data_class& sample, const image_frame& frame, std::uint64_t seed,
                                  partner_source& partners) const {
  shaped_sample shaped;
  shaped.frame = frame;
  const bool detection = sample.get_label_type() == DETECTION;
  if (!frame.planned) {
    partner_draws draws{&partners, seed, 0};
    run_steps(sample, chain_, draws, chain_.steps.size());
    const output_fit fit = fit_output(chain_, sample.get_image().size());
    shaped.mapping = mapping_of(fit);
    // The writer's resize (stretch) or fit_sample moves the boxes as
    // fit_boxes does.
    if (detection) shaped.unrounded = unrounded_fit_boxes(fit, sample.get_label_box());
    return shaped;
  }
  // The picture is the output already (the decoder followed this very
  // plan); the boxes follow it: the steps, then the fit.
  const sample_plan plan = plan_for(chain_, frame.whole, seed);
  shaped.mapping = mapping_of(plan.fit);
  std::vector<box> boxes = sample.get_label_box();
  plan_step_boxes(plan, boxes);
  if (detection) shaped.unrounded = unrounded_fit_boxes(plan.fit, boxes);
  fit_boxes(plan.fit, boxes);
  sample.set_label_box(std::move(boxes));
  return shaped;
}

void sample_route::write(const batch_writer& writer, data_class& sample, shaped_sample&& shaped,
                         prepared_batch& batch, int slot, const std::string& name) const {
  if (shaped.frame.planned) {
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
