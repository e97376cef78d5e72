#pragma once

#include <array>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "data/data_class.h"
#include "pipeline/chain_settings.h"
#include "pipeline/partner_source.h"

namespace vintrel {

// The names a chain accepts, in a stable order.
std::vector<std::string> known_step_names();
// A step by name with its parameter (the step's default when absent).
// Throws std::invalid_argument naming the step and listing the known ones
// for an unknown name, and naming the value for a parameter the step
// cannot use (a blur size below 1, a threshold that is not finite or
// outside 0 .. 1, a parameter given to a step that takes none).
chain_step make_step(const std::string& name, std::optional<double> parameter = std::nullopt);
// A step by name with named ranges (each one the step does not name keeps
// its default). Throws std::invalid_argument naming the step for a step
// that takes no ranges, naming every unknown name (random_resized_crop
// knows "scale" and "ratio"), and naming the values of a range the step
// refuses (see check_resized_crop_ranges).
chain_step make_step(const std::string& name, const std::vector<step_range>& ranges);
// A step by name with named amounts (each one not named keeps its default:
// 0 for color_jitter, h 0.015, s 0.7, v 0.4 for random_hsv, degrees 0,
// translate 0.1, scale 0.5, shear 0 for random_affine, p 1 for mosaic,
// p 0.1 and alpha 32 for mixup). Throws
// std::invalid_argument naming the step for a step that takes no amounts,
// naming every unknown name, and naming the parameter and value of an
// amount the step refuses (check_jitter_amounts, check_hsv_gains,
// check_affine_amounts, check_mosaic_amounts, check_mixup_amounts).
chain_step make_step(const std::string& name, const std::vector<step_amount>& amounts);
// True when the step `name` takes a mapping of named amounts (numbers)
// rather than of ranges. Throws as make_step for an unknown name.
bool takes_amounts(const std::string& name);
// The step's named amounts in their order (empty for a step without them).
std::vector<step_amount> step_amounts(const chain_step& step);
// True for a step only the fast chain runs (random_resized_crop and every
// step with named amounts: color_jitter, random_hsv, random_affine, mosaic,
// mixup): the exact chain, bit for bit the module functions', has none of
// them.
bool fast_chain_only(const chain_step& step);
// True for a step that combines the sample with others of its dataset and
// their boxes (mosaic, mixup): it needs a detection dataset.
bool detection_only(const chain_step& step);

struct sample_plan;  // pipeline/plan_geometry.h

// Where a step may stand in a chain whose decoding is planned (see
// pipeline/sample_plan.h), a column of the step table: nowhere (a chain
// with it decodes fully), only as the chain's first step (a step that sees
// the whole picture: a crop whose window is drawn on it, a blur whose
// borders are its edges), or anywhere (the moves, and the pointwise steps,
// which commute with the moves and keep their order among themselves).
enum class plan_place { never, first_only, anywhere };
// The texts of the places, in the enumeration's order, as Python shows them
// (vintrel.PLANNABLE_STEPS).
inline constexpr std::array<const char*, 3> plan_place_names = {"never", "first only", "anywhere"};
// The step's place in a planned chain. Throws as make_step for an unknown
// name.
plan_place step_plan_place(const std::string& name);
// Records into `plan` what `step` draws from `source` for a `whole`-sized
// picture: exactly the draws, in the same order, that the step makes on
// such a picture (its window, its moves, its blur, its brightness offset,
// colour jitter or HSV factors; a draw that changes nothing is not
// recorded). Throws
// std::logic_error naming the step for a step that is never planned.
void record_plan_draws(const chain_step& step, cv::Size whole, random_source& source, sample_plan& plan);
// The producer's random chain: blur, quarter turn, horizontal and vertical
// flips, a flip choice, brightness.
std::vector<chain_step> producer_steps();
// Runs the whole chain on `sample` (drawing from its own stream), in the
// exact order whatever settings.exact says.
void run_chain(data_class& sample, const chain_settings& settings);
// Runs only settings.steps. A combining step (mosaic, mixup) throws
// std::invalid_argument: it has no partners to draw.
void run_steps(data_class& sample, const chain_settings& settings);
// Runs the first `count` of settings.steps (all when count is larger), the
// combining steps drawing their partners through `partners` (see
// pipeline/partner_source.h). A sample with a box frame (a picture decoded
// fitted, pipeline/fitted_decoding.h) runs only the combining and the
// pointwise colour steps: any other throws std::logic_error naming it.
void run_steps(data_class& sample, const chain_settings& settings, partner_draws& partners, std::size_t count);
// The heatmap targets of the chain, when it has them.
void add_heatmaps(data_class& sample, const chain_settings& settings);

}  // namespace vintrel
