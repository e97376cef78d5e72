#pragma once

#include <array>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "data/data_class.h"
#include "data/pad_levels.h"
#include "data/resized_crop.h"
#include "pipeline/partner_source.h"

namespace vintrel {

// The constants of the producer's chain. The module functions, the loader
// objects' defaults, the viewer, the demo and the benchmark all take them
// from here (Python reads them from the module).
constexpr std::array<float, 3> default_mean = {0.406f, 0.456f, 0.485f};  // B, G, R
constexpr std::array<float, 3> default_std = {0.225f, 0.224f, 0.229f};   // B, G, R
constexpr int heatmap_downscale = 4;   // output pixels per heatmap grid cell
constexpr float heatmap_sigma = 2.65f;  // in grid cells
constexpr int producer_blur_size = 7;   // random box blur of 1 .. 7 pixels
constexpr double default_crop_threshold = 0.5;  // visible share a cropped box keeps
constexpr int default_pad_value = 114;  // the default fill of letterbox, random_affine and mosaic

// How the chain's final resize brings a picture to the output size (see
// pipeline/output_fit.h): stretch (each axis on its own), letterbox (the
// whole picture inside, aspect kept, centred on a pad) or cover (the
// centred part that fills the output, aspect kept).
enum class resize_mode { stretch, letterbox, cover };
// The keyword texts of the modes, in the enumeration's order.
inline constexpr std::array<const char*, 3> resize_mode_names = {"stretch", "letterbox", "cover"};

// One per-sample operation of a chain, with its parameter where it has one
// (the blur's largest size, a crop's box threshold) and its named ranges
// where it takes those (random_resized_crop: scale and ratio), and its named
// amounts where it takes those (color_jitter: brightness, contrast,
// saturation, hue; random_hsv: h, s, v; random_affine: degrees, translate,
// scale, shear; mosaic: p; mixup: p, alpha), in that order.
struct chain_step {
  std::string name;
  double parameter = 0;
  resized_crop_ranges ranges;  // random_resized_crop only; the defaults elsewhere
  std::array<double, 4> amounts{};  // the steps taking amounts only; zero elsewhere
};

bool operator==(const chain_step& a, const chain_step& b);
inline bool operator!=(const chain_step& a, const chain_step& b) { return !(a == b); }

// A named range of a step as a caller gives it: ("scale", {0.25, 1.0}).
using step_range = std::pair<std::string, std::array<double, 2>>;
// A named amount of a step as a caller gives it: ("brightness", 0.4).
using step_amount = std::pair<std::string, double>;

// What a chain does to one loaded sample: `steps` in order, then
// normalisation with mean/std (B, G, R), resizing to out_w x out_h and,
// when `heatmap` is set, the five heatmap targets.
struct chain_settings {
  std::vector<chain_step> steps;
  std::array<float, 3> mean = default_mean;
  std::array<float, 3> std = default_std;
  int out_w = 0;
  int out_h = 0;
  bool heatmap = false;
  // true: the module functions' order, bit for bit (normalise, then resize
  // the float image); false: resize the 8-bit image, then normalise it
  // straight into the batch (see batch_writer.h).
  bool exact = true;
  // The final resize (the exact chain only stretches), the fill of what no
  // picture covers (letterbox's pad, random_affine's border, mosaic's
  // canvas) per B, G, R channel as 8-bit levels, and the share of the
  // covering scale's window that cover keeps (0 < crop_fraction <= 1).
  resize_mode resize = resize_mode::stretch;
  pad_levels pad = uniform_pad(default_pad_value);
  double crop_fraction = 1.0;
};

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
// The step as a saved configuration and messages show it: "name(parameter)"
// "name(scale=low:high,ratio=low:high)" or "name(key=value,...)", every
// number exact.
std::string step_text(const chain_step& step);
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
// pipeline/partner_source.h).
void run_steps(data_class& sample, const chain_settings& settings, partner_draws& partners, std::size_t count);
// The heatmap targets of the chain, when it has them.
void add_heatmaps(data_class& sample, const chain_settings& settings);

}  // namespace vintrel
