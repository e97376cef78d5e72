#include "pipeline/sample_chain.h"

#include <cmath>
#include <functional>
#include <stdexcept>

namespace vintrel {

namespace {

// A step's operation on a sample, given the step's parameter and the
// chain's output size (the centre crop cuts to it).
using step_operation = void (*)(data_class&, double parameter, const chain_settings&);

// What a step's parameter is.
enum class parameter_kind { none, size, threshold };

struct step_kind {
  const char* name;
  parameter_kind parameter;
  double default_parameter;
  step_operation run;
};

// Every step the chains know. Random steps draw from the sample's stream.
const step_kind step_kinds[] = {
    {"random_blur", parameter_kind::size, producer_blur_size,
     [](data_class& s, double size, const chain_settings&) { s.rand_blur(static_cast<int>(size)); }},
    {"random_rotate_90", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.rand_rotate_90(); }},
    {"random_horizontal_flip", parameter_kind::none, 0,
     [](data_class& s, double, const chain_settings&) { s.horizonta_flip(); }},
    {"random_vertical_flip", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.vertical_flip(); }},
    {"random_flip", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.rand_flip(); }},
    {"random_brightness", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.rand_brightness(); }},
    {"random_gaussian_blur", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.gaussian_blur(); }},
    {"random_rotate", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.rand_rotate_angle(); }},
    {"random_scale", parameter_kind::none, 0, [](data_class& s, double, const chain_settings&) { s.rand_scale(); }},
    {"random_crop", parameter_kind::threshold, default_crop_threshold,
     [](data_class& s, double threshold, const chain_settings&) { s.rand_crop(threshold); }},
    {"center_crop", parameter_kind::threshold, default_crop_threshold,
     [](data_class& s, double threshold, const chain_settings& c) { s.center_crop(c.out_w, c.out_h, threshold); }},
};

const step_kind& kind_of(const std::string& name) {
  for (const step_kind& kind : step_kinds) {
    if (name == kind.name) return kind;
  }
  std::string known;
  for (const step_kind& kind : step_kinds) known += (known.empty() ? "" : ", ") + std::string(kind.name);
  throw std::invalid_argument("unknown augmentation step \"" + name + "\"; the known steps are " + known);
}

void check_parameter(const step_kind& kind, double value) {
  const bool crop = kind.parameter == parameter_kind::threshold;
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": parameter " + std::to_string(value) +
                                " is not a finite number");
  }
  if (crop && (value < 0 || value > 1)) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": box threshold " +
                                std::to_string(value) + " is outside 0 .. 1");
  }
  if (!crop && (value < 1 || value > 255 || value != std::floor(value))) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": size " + std::to_string(value) +
                                " is not a whole number from 1 to 255");
  }
}

}  // namespace

std::vector<std::string> known_step_names() {
  std::vector<std::string> names;
  for (const step_kind& kind : step_kinds) names.emplace_back(kind.name);
  return names;
}

chain_step make_step(const std::string& name, std::optional<double> parameter) {
  const step_kind& kind = kind_of(name);
  if (parameter && kind.parameter == parameter_kind::none) {
    throw std::invalid_argument("step " + name + " takes no parameter, got " + std::to_string(*parameter));
  }
  const double value = parameter ? *parameter : kind.default_parameter;
  if (kind.parameter != parameter_kind::none) check_parameter(kind, value);
  return {name, value};
}

std::vector<chain_step> producer_steps() {
  return {make_step("random_blur"),         make_step("random_rotate_90"),
          make_step("random_horizontal_flip"), make_step("random_vertical_flip"),
          make_step("random_flip"),         make_step("random_brightness")};
}

void run_steps(data_class& sample, const chain_settings& settings) {
  for (const chain_step& step : settings.steps) kind_of(step.name).run(sample, step.parameter, settings);
}

void add_heatmaps(data_class& sample, const chain_settings& settings) {
  if (!settings.heatmap) return;
  sample.set_heatmap_(true);
  sample.create_heatmap(heatmap_downscale, heatmap_sigma);
}

void run_chain(data_class& sample, const chain_settings& settings) {
  run_steps(sample, settings);
  sample.normalize({settings.mean.begin(), settings.mean.end()}, {settings.std.begin(), settings.std.end()});
  sample.resize_to_out(settings.out_w, settings.out_h);
  add_heatmaps(sample, settings);
}

}  // namespace vintrel
