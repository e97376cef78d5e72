#pragma once

// What a chain does to each sample, as plain settings: the steps, the
// normalisation, the output size and the final resize. The chain's own
// operations are pipeline/sample_chain.h; the settings a loader object
// adds around them are pipeline/loader_settings.h.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "data/pad_levels.h"
#include "data/resized_crop.h"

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

inline bool operator==(const chain_step& a, const chain_step& b) {
  const resized_crop_ranges& p = a.ranges;
  const resized_crop_ranges& q = b.ranges;
  return a.name == b.name && a.parameter == b.parameter && p.scale_low == q.scale_low &&
         p.scale_high == q.scale_high && p.ratio_low == q.ratio_low && p.ratio_high == q.ratio_high &&
         a.amounts == b.amounts;
}
inline bool operator!=(const chain_step& a, const chain_step& b) { return !(a == b); }

// A named range of a step as a caller gives it: ("scale", {0.25, 1.0}).
using step_range = std::pair<std::string, std::array<double, 2>>;
// A named amount of a step as a caller gives it: ("brightness", 0.4).
using step_amount = std::pair<std::string, double>;

// What a chain does to one loaded sample: `steps` in order, then
// normalisation with mean/std (B, G, R), resizing to out_w x out_h and,
// when `heatmap` is set, the five heatmap targets. A default-made one is the
// module functions' chain: exact, without steps, its output size left to
// the caller (a loader object's differs there: default_loader_arguments()).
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

}  // namespace vintrel
