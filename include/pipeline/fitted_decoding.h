#pragma once

// Fitted decoding: a picture whose first resize on the full path keeps its
// aspect ratio and brings it to a size known before it is decoded (a
// mosaic's piece: fit_inside(picture, cell); the final letterbox's inner
// picture: fit_inside(picture, output)) is decoded at that size: a JPEG at
// the largest DCT reduction that keeps it, resampled once. Its boxes stay in
// the whole picture's frame (data_class::box_frame) until the step that
// would have resized the whole picture scales them from there, so they are
// the full path's to the pixel. Everything else decodes whole.
//
// Which chains: the fast chain (exact false) that letterboxes, as the YOLO
// family's recipe does (chain_fits_pictures); a stretch or cover chain
// decodes as before, its batches changed by decode="auto" only where its
// steps plan (pipeline/sample_plan.h).
//
// Which pictures. A sample runs the chain's steps, then the final resize; a
// partner runs the steps before the combining step that drew it, then that
// step (pipeline/partner_source.h). Walking the steps a picture runs:
// - color_jitter, random_hsv and random_brightness change each pixel on its
//   own and never the boxes: passed (they then run on the fitted pixels);
// - mosaic resizes the picture when it fires for it: fitted inside the cell
//   (the output's size). Whether it fires is the picture's first draw when
//   the mosaic is the chain's first step (drawn here from the picture's
//   seed as the step draws it), and certain for p = 0 and p = 1 anywhere;
//   one that may or may not fire ends the walk: whole;
// - mixup keeps the picture's size (its partner is resized onto it): passed;
// - any other step moves boxes or depends on the resolution: whole.
// At the walk's end a sample meets the final resize: a letterbox fits it
// inside the output, any other mode decodes it whole. A partner meets its
// combining step: a mosaic fits it inside the cell; a mixup resizes it onto
// its sample, which is fitted inside the output when every step of the
// chain is one of the passed steps or a mixup and the chain letterboxes:
// then the partner is fitted inside the output too (and resized once more
// onto the sample when their aspect ratios differ), else decoded whole.
//
// Pixels. At reduction 1 with a shrink of at most 2 per axis (or an
// enlargement) the fitted picture is the full path's bilinear resize of the
// whole picture, bit for bit, so a mosaic or letterbox of it is too;
// otherwise the reduction's scaled IDCT and one resample_region
// (area-averaging beyond a shrink of 2) replace the full path's bilinear
// resize, which aliases there.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image_file.h"
#include "data/data_class.h"
#include "dataset/dataset.h"
#include "pipeline/chain_settings.h"
#include "pipeline/picture_cache.h"  // load_picture: the one load, fitted or whole

namespace vintrel {

// True when a loader with decode="auto" that does not plan `chain` decodes
// its pictures fitted where fitted_frame says: the fast chain that
// letterboxes.
bool chain_fits_pictures(const chain_settings& chain);

// How the picture being loaded is used: as a sample of its own, or as a
// partner drawn by a combining step.
enum class picture_use { sample, partner };

// True for the steps that change each pixel on its own, never a box, and
// draw nothing that depends on the picture: color_jitter, random_hsv,
// random_brightness. A fitted picture runs them on its fitted pixels.
bool pointwise_colour_step(const std::string& name);

// The size the picture is decoded fitted inside (see above), or nothing
// when it is decoded whole. `combining` is, for a partner, the index in
// chain.steps of the combining step that drew it (it runs the steps before
// it); a sample ignores it. `seed` seeds the picture's draw stream. The
// chain's steps must be known (make_step); `combining` below
// chain.steps.size() and naming a mosaic or mixup for a partner, else
// std::logic_error.
std::optional<cv::Size> fitted_frame(const chain_settings& chain, picture_use use, std::size_t combining,
                                     std::uint64_t seed);

// An image decoder whose JPEGs come fitted inside `frame`: the whole
// picture (after its EXIF orientation) at fit_inside(picture, frame), its
// frame planned (pixels as above). Anything else, and the refusals and
// fallbacks, as decode_region_or_whole (pipeline/region_decoding.h) says:
// a non-JPEG or a JPEG the region decoder gives up on is decoded whole.
class fitted_decoder final : public image_decoder {
 public:
  // `frame` at least 1 x 1 (std::invalid_argument otherwise).
  explicit fitted_decoder(cv::Size frame);
  decoded_image decode(const image_input& input) const override;
  decoded_image decode(const std::string& path) const override { return decode(image_input(path)); }

 private:
  cv::Size frame_;
};

}  // namespace vintrel
