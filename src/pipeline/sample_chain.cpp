/*
 * Builds augmentation steps by name, checks their settings and runs them on a sample. The
 * `step_kinds` table ties each name to its kind of parameter, its default, the operation that runs
 * it, whether planned decoding may draw it instead, and, for steps set by named amounts, their
 * keys, defaults and check. The three `make_step` overloads accept a number, a mapping of ranges
 * or a mapping of amounts, each only for the steps that take it, and return a checked
 * `chain_step`. `run_chain` runs the steps in chain order, then normalisation, the resize to the
 * output size and the optional heatmaps; `record_plan_draws` instead records a step's random draws
 * into a `sample_plan`.
 */
#include "pipeline/sample_chain.h"

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>

#include "core/errors.h"
#include "data/box_blur.h"
#include "data/brightness.h"
#include "data/random_moves.h"
#include "pipeline/fitted_decoding.h"
#include "pipeline/partner_steps.h"
#include "pipeline/plan_geometry.h"

namespace vintrel {

namespace {

// A step's operation on a sample, given the step (its parameter) and the
// chain's output size (the centre crop cuts to it).
using step_operation = void (*)(data_class&, const chain_step&, const chain_settings&);

// What a step's parameter is.
enum class parameter_kind { none, size, threshold, ranges, amounts };

// The named amounts a step takes, their defaults and their check.
struct amount_keys {
  // Only the first `count` of the four slots are used; the unused names are empty strings and
  // their defaults are 0.
  int count;
  std::array<const char*, 4> names;
  std::array<double, 4> defaults;
  // Run by the amounts overload of `make_step` on the whole array once every given key is in
  // place, so defaults are checked too.
  void (*check)(const std::array<double, 4>&);
};

// The defaults of the steps whose operations take a struct of amounts are
// that struct's own (jitter_amounts, hsv_gains, affine_amounts).
constexpr amount_keys jitter_keys = {4, {"brightness", "contrast", "saturation", "hue"}, jitter_amounts{}.amount,
                                     [](const std::array<double, 4>& a) { check_jitter_amounts({a}); }};

// Uses the first three slots; the fourth is ignored.
hsv_gains gains_of(const std::array<double, 4>& a) { return {{a[0], a[1], a[2]}}; }
// Pads the fourth slot with 0 so a struct's own defaults fill the four-slot array at compile time.
constexpr std::array<double, 4> amounts_of(const hsv_gains& g) { return {g.gain[0], g.gain[1], g.gain[2], 0}; }

constexpr amount_keys hsv_keys = {3, {"h", "s", "v", ""}, amounts_of(hsv_gains{}),
                                  [](const std::array<double, 4>& a) { check_hsv_gains(gains_of(a)); }};

// All four slots map in key order: degrees, translate, scale, shear.
affine_amounts affine_of(const std::array<double, 4>& a) { return {a[0], a[1], a[2], a[3]}; }
constexpr std::array<double, 4> amounts_of(const affine_amounts& a) {
  return {a.degrees, a.translate, a.scale, a.shear};
}

constexpr amount_keys affine_keys = {4, {"degrees", "translate", "scale", "shear"}, amounts_of(affine_amounts{}),
                                     [](const std::array<double, 4>& a) { check_affine_amounts(affine_of(a)); }};

// These defaults are written out here rather than taken from a struct.
const amount_keys mosaic_keys = {1, {"p", "", "", ""}, {1.0, 0, 0, 0}, check_mosaic_amounts};
const amount_keys mixup_keys = {2, {"p", "alpha", "", ""}, {0.1, 32.0, 0, 0}, check_mixup_amounts};

// A step that combines the sample with partners: it needs the chain and
// its own place in it (the partners run the steps before it).
using combining_operation = void (*)(data_class&, const chain_settings&, std::size_t, partner_draws&);

// Records a step's draws into a plan (see record_plan_draws).
using plan_recorder = void (*)(const chain_step&, cv::Size, random_source&, sample_plan&);

// Where a step plans and how it records its draws; {} for a step that never
// plans.
struct step_planning {
  // `never` with a null recorder makes `record_plan_draws` throw for the step.
  plan_place place = plan_place::never;
  plan_recorder record = nullptr;
};

// The moves one of the move steps draws (data/random_moves.h), after the
// plan's earlier ones.
template <std::vector<plan_move> (*draw)(random_source&)>
void record_moves(const chain_step&, cv::Size, random_source& source, sample_plan& plan) {
  // Appended after the moves already drawn, so `plan.moves` holds every move step's draws in chain
  // order.
  for (const plan_move move : draw(source)) plan.moves.push_back(move);
}

// Appends a pointwise step's draw to its list and to the plan's order.
template <typename draw>
void add_pointwise(std::vector<draw>& list, pointwise_kind kind, const draw& value, sample_plan& plan) {
  // The index is taken before the push, so it points at the value about to be appended (the first
  // brightness draw gets 0); `moves_before` lets `apply_plan_steps` run exactly the moves drawn
  // earlier before this step.
  plan.pointwise.push_back({kind, list.size(), plan.moves.size()});
  list.push_back(value);
}

void record_brightness(const chain_step&, cv::Size, random_source& source, sample_plan& plan) {
  // An empty draw records nothing, so the plan keeps no brightness entry for it.
  if (const std::optional<int> offset = draw_brightness(source)) {
    add_pointwise(plan.brightness, pointwise_kind::brightness, *offset, plan);
  }
}

void record_jitter(const chain_step& step, cv::Size, random_source& source, sample_plan& plan) {
  const jitter_draw draw = draw_color_jitter({step.amounts}, source);
  // A draw with a count of 0 is not recorded.
  if (draw.count > 0) add_pointwise(plan.jitters, pointwise_kind::jitter, draw, plan);
}

void record_hsv(const chain_step& step, cv::Size, random_source& source, sample_plan& plan) {
  const std::array<double, 3> factors = draw_hsv_factors(gains_of(step.amounts), source);
  // Factors of exactly 1 on all three channels are not recorded.
  if (factors != std::array<double, 3>{1.0, 1.0, 1.0}) add_pointwise(plan.hsv, pointwise_kind::hsv, factors, plan);
}

void record_blur(const chain_step& step, cv::Size, random_source& source, sample_plan& plan) {
  // The step's parameter is the kernel size; an empty draw leaves `plan.blur` as it was, and
  // `apply_plan_pixels` blurs only when it exceeds 1.
  if (const std::optional<int> kernel = draw_box_blur(static_cast<int>(step.parameter), source)) plan.blur = *kernel;
}

void record_resized_crop(const chain_step& step, cv::Size whole, random_source& source, sample_plan& plan) {
  plan.region = draw_resized_crop(whole.width, whole.height, step.ranges, source);
  // Makes `plan_step_boxes` crop the boxes to `plan.region` before the moves.
  plan.cropped = true;
}

struct step_kind {
  const char* name;
  parameter_kind parameter;
  double default_parameter;
  // `run_steps` calls `combine` instead whenever that is set.
  step_operation run;  // null for a combining step
  // Left empty, the place is `never`, so a chain holding the step is not plannable.
  step_planning planning{};  // never planned unless the row says
  const amount_keys* keys = nullptr;  // parameter_kind::amounts only
  combining_operation combine = nullptr;  // detection only
};

// Every step the chains know. Random steps draw from the sample's stream.
const step_kind step_kinds[] = {
    // Its borders are the whole picture's edges: only the first step sees them.
    {"random_blur", parameter_kind::size, producer_blur_size,
     [](data_class& s, const chain_step& step, const chain_settings&) { s.rand_blur(static_cast<int>(step.parameter)); },
     {plan_place::first_only, record_blur}},
    {"random_rotate_90", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.rand_rotate_90(); },
     {plan_place::anywhere, record_moves<draw_rotate_90>}},
    {"random_horizontal_flip", parameter_kind::none, 0,
     [](data_class& s, const chain_step&, const chain_settings&) { s.horizonta_flip(); },
     {plan_place::anywhere, record_moves<draw_horizontal_flip>}},
    {"random_vertical_flip", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.vertical_flip(); },
     {plan_place::anywhere, record_moves<draw_vertical_flip>}},
    {"random_flip", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.rand_flip(); },
     {plan_place::anywhere, record_moves<draw_flip>}},
    {"random_brightness", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.rand_brightness(); },
     {plan_place::anywhere, record_brightness}},
    {"random_gaussian_blur", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.gaussian_blur(); }},
    {"random_rotate", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.rand_rotate_angle(); }},
    {"random_scale", parameter_kind::none, 0, [](data_class& s, const chain_step&, const chain_settings&) { s.rand_scale(); }},
    {"random_crop", parameter_kind::threshold, default_crop_threshold,
     [](data_class& s, const chain_step& step, const chain_settings&) { s.rand_crop(step.parameter); }},
    {"center_crop", parameter_kind::threshold, default_crop_threshold,
     [](data_class& s, const chain_step& step, const chain_settings& c) { s.center_crop(c.out_w, c.out_h, step.parameter); }},
    // Its window is drawn on the whole picture: only the first step sees it.
    {"random_resized_crop", parameter_kind::ranges, 0,
     [](data_class& s, const chain_step& step, const chain_settings&) { s.random_resized_crop(step.ranges); },
     {plan_place::first_only, record_resized_crop}},
    {"color_jitter", parameter_kind::amounts, 0,
     [](data_class& s, const chain_step& step, const chain_settings&) { s.color_jitter({step.amounts}); },
     {plan_place::anywhere, record_jitter}, &jitter_keys},
    {"random_hsv", parameter_kind::amounts, 0,
     [](data_class& s, const chain_step& step, const chain_settings&) { s.random_hsv(gains_of(step.amounts)); },
     {plan_place::anywhere, record_hsv}, &hsv_keys},
    {"random_affine", parameter_kind::amounts, 0,
     [](data_class& s, const chain_step& step, const chain_settings& c) {
       // The fill for uncovered pixels comes from the chain's settings, not from the step.
       s.random_affine(affine_of(step.amounts), c.pad);
     },
     {}, &affine_keys},
    {"mosaic", parameter_kind::amounts, 0, nullptr, {}, &mosaic_keys, run_mosaic},
    {"mixup", parameter_kind::amounts, 0, nullptr, {}, &mixup_keys, run_mixup},
};

// Linear search in table order; an unknown name throws with every known name listed.
const step_kind& kind_of(const std::string& name) {
  for (const step_kind& kind : step_kinds) {
    if (name == kind.name) return kind;
  }
  std::string known;
  // Comma-separated, in table order.
  for (const step_kind& kind : step_kinds) known += (known.empty() ? "" : ", ") + std::string(kind.name);
  throw std::invalid_argument("unknown augmentation step \"" + name + "\"; the known steps are " + known);
}

// "\"brightness\", \"contrast\", ..." for messages.
std::string key_list(const amount_keys& keys) {
  std::string text;
  for (int i = 0; i < keys.count; ++i) {
    // Stops at `count`, so for the hsv step the text is "h", "s", "v" without the empty fourth
    // name.
    text += std::string(i == 0 ? "" : ", ") + "\"" + keys.names[static_cast<std::size_t>(i)] + "\"";
  }
  return text;
}

// Only steps whose parameter is a size or a threshold reach this check.
void check_parameter(const step_kind& kind, double value) {
  // Threshold steps (`random_crop`, `center_crop`) take a box threshold; size steps take a kernel
  // size.
  const bool crop = kind.parameter == parameter_kind::threshold;
  if (!std::isfinite(value)) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": parameter " + std::to_string(value) +
                                " is not a finite number");
  }
  if (crop && (value < 0 || value > 1)) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": box threshold " +
                                std::to_string(value) + " is outside 0 .. 1");
  }
  // For example 7 passes, while 7.5, 0 and 256 each throw.
  if (!crop && (value < 1 || value > 255 || value != std::floor(value))) {
    throw std::invalid_argument(std::string("step ") + kind.name + ": size " + std::to_string(value) +
                                " is not a whole number from 1 to 255");
  }
}

}  // namespace

// In table order, the order `kind_of` lists in its error.
std::vector<std::string> known_step_names() {
  std::vector<std::string> names;
  for (const step_kind& kind : step_kinds) names.emplace_back(kind.name);
  return names;
}

// Only size and threshold steps accept a number; called with just a name, as the other overloads
// and `producer_steps` do, it gives the step with its defaults.
chain_step make_step(const std::string& name, std::optional<double> parameter) {
  const step_kind& kind = kind_of(name);
  if (parameter && kind.parameter == parameter_kind::none) {
    throw std::invalid_argument("step " + name + " takes no parameter, got " + std::to_string(*parameter));
  }
  if (parameter && kind.parameter == parameter_kind::ranges) {
    throw std::invalid_argument("step " + name + " takes a mapping of ranges (\"scale\", \"ratio\"), not the number " +
                                std::to_string(*parameter));
  }
  if (parameter && kind.parameter == parameter_kind::amounts) {
    throw std::invalid_argument("step " + name + " takes a mapping of amounts (" + key_list(*kind.keys) +
                                "), not the number " + std::to_string(*parameter));
  }
  const double value = parameter ? *parameter : kind.default_parameter;
  // Steps without a number to check keep `default_parameter` (0 for every such row) unchecked.
  if (kind.parameter == parameter_kind::size || kind.parameter == parameter_kind::threshold) {
    check_parameter(kind, value);
  }
  chain_step step;
  step.name = name;
  step.parameter = value;
  // Amount steps start from their defaults, so keys the caller leaves out keep them.
  if (kind.keys) step.amounts = kind.keys->defaults;
  return step;
}

chain_step make_step(const std::string& name, const std::vector<step_range>& ranges) {
  const step_kind& kind = kind_of(name);
  if (kind.parameter != parameter_kind::ranges) {
    throw std::invalid_argument("step " + name + " takes no mapping of ranges" +
                                (kind.keys ? " but one of amounts (" + key_list(*kind.keys) + ")" : std::string()));
  }
  // Starts from the defaults and overrides only the keys given; a key given twice keeps its last
  // range.
  chain_step step = make_step(name);
  std::string unknown;
  for (const auto& [key, range] : ranges) {
    if (key == "scale") {
      // Element 0 is the low end and element 1 the high end.
      step.ranges.scale_low = range[0];
      step.ranges.scale_high = range[1];
    } else if (key == "ratio") {
      step.ranges.ratio_low = range[0];
      step.ranges.ratio_high = range[1];
    } else {
      unknown += (unknown.empty() ? "\"" : ", \"") + printable(key) + "\"";
    }
  }
  // Every unknown key is collected first, so a single error names all of them.
  if (!unknown.empty()) {
    throw std::invalid_argument("step " + name + ": unknown key " + unknown + "; it takes \"scale\" and \"ratio\"");
  }
  // Checked once both ranges are set, so the pair is judged together.
  check_resized_crop_ranges(step.ranges);
  return step;
}

chain_step make_step(const std::string& name, const std::vector<step_amount>& amounts) {
  const step_kind& kind = kind_of(name);
  // Only steps whose row carries keys accept amounts.
  if (!kind.keys) throw std::invalid_argument("step " + name + " takes no mapping of amounts");
  chain_step step = make_step(name);
  std::string unknown;
  for (const auto& [key, amount] : amounts) {
    int index = 0;
    while (index < kind.keys->count && key != kind.keys->names[static_cast<std::size_t>(index)]) ++index;
    if (index < kind.keys->count) {
      // + 0.0 turns -0 into 0: both draw alike, so the saved configuration
      // (which prints the sign) must not tell them apart.
      step.amounts[static_cast<std::size_t>(index)] = amount + 0.0;
    } else {
      unknown += (unknown.empty() ? "\"" : ", \"") + printable(key) + "\"";
    }
  }
  if (!unknown.empty()) {
    throw std::invalid_argument("step " + name + ": unknown key " + unknown + "; it takes " + key_list(*kind.keys));
  }
  // A key given twice keeps its last amount, and only the final array is checked.
  kind.keys->check(step.amounts);
  return step;
}

bool takes_amounts(const std::string& name) { return kind_of(name).keys != nullptr; }

// Named amounts in key order, empty for a step without keys, in the form the amounts overload of
// `make_step` accepts back.
std::vector<step_amount> step_amounts(const chain_step& step) {
  std::vector<step_amount> named;
  const amount_keys* keys = kind_of(step.name).keys;
  for (int i = 0; keys && i < keys->count; ++i) {
    const auto k = static_cast<std::size_t>(i);
    named.emplace_back(keys->names[k], step.amounts[k]);
  }
  return named;
}

// True for `random_resized_crop`, `color_jitter`, `random_hsv`, `random_affine`, `mosaic` and
// `mixup`.
bool fast_chain_only(const chain_step& step) {
  const parameter_kind parameter = kind_of(step.name).parameter;
  return parameter == parameter_kind::ranges || parameter == parameter_kind::amounts;
}

// True for `mosaic` and `mixup`, the only rows with a combining operation.
bool detection_only(const chain_step& step) { return kind_of(step.name).combine != nullptr; }

plan_place step_plan_place(const std::string& name) { return kind_of(name).planning.place; }

// `draw_plan` tests the step's place with `plans_at` before calling this.
void record_plan_draws(const chain_step& step, cv::Size whole, random_source& source, sample_plan& plan) {
  const step_planning& planning = kind_of(step.name).planning;
  if (!planning.record) throw std::logic_error("record_plan_draws: step " + step.name + " is never planned");
  planning.record(step, whole, source, plan);
}

// The six random steps of the producer's fixed chain, in its order, with their default parameters.
std::vector<chain_step> producer_steps() {
  return {make_step("random_blur"),         make_step("random_rotate_90"),
          make_step("random_horizontal_flip"), make_step("random_vertical_flip"),
          make_step("random_flip"),         make_step("random_brightness")};
}

void run_steps(data_class& sample, const chain_settings& settings) {
  // No partner draws: a combining step in the chain receives this empty set.
  partner_draws none;
  run_steps(sample, settings, none, settings.steps.size());
}

void run_steps(data_class& sample, const chain_settings& settings, partner_draws& partners, std::size_t count) {
  // `count` limits the run to the chain's first steps, so a combining step can run only the steps
  // before it; a count above the chain's length runs the whole chain.
  for (std::size_t i = 0; i < count && i < settings.steps.size(); ++i) {
    const chain_step& step = settings.steps[i];
    const step_kind& kind = kind_of(step.name);
    // The check comes before each step, so steps earlier in the chain may already have changed the
    // sample when this throws.
    if (!sample.box_frame().empty() && !kind.combine && !pointwise_colour_step(step.name)) {
      // Its boxes count in the whole picture, not in its fitted pixels.
      throw std::logic_error("step " + step.name + " cannot run on a picture decoded fitted");
    }
    if (kind.combine) {
      kind.combine(sample, settings, i, partners);
    } else {
      kind.run(sample, step, settings);
    }
  }
}

void add_heatmaps(data_class& sample, const chain_settings& settings) {
  // Without `heatmap` in the settings the sample's heatmap flag is left unchanged.
  if (!settings.heatmap) return;
  sample.set_heatmap_(true);
  sample.create_heatmap(heatmap_downscale, heatmap_sigma);
}

void run_chain(data_class& sample, const chain_settings& settings) {
  // Steps first, then normalisation with the chain's mean and std, then the resize; heatmaps come
  // last, from the resized sample.
  run_steps(sample, settings);
  sample.normalize({settings.mean.begin(), settings.mean.end()}, {settings.std.begin(), settings.std.end()});
  sample.resize_to_out(settings.out_w, settings.out_h);
  add_heatmaps(sample, settings);
}

}  // namespace vintrel
