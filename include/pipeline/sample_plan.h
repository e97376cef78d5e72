#pragma once

// Planned decoding for the fast chain: a sample's random steps are drawn
// before its image is decoded, so that only the region the chain keeps is
// decoded, at the largest DCT reduction that keeps it at or above the
// output's resolution, and resampled once into the output.
//
// A planned sample gets the draws, the crop, the flips and the boxes that
// the same chain run on the fully decoded image gives (decode="full"); its
// pixels differ from that path's as follows:
// - reduction 1 and a downscale of at most 2 per axis: the same operations
//   (crop, blur, brightness, colour jitter, HSV gains, flips and quarter
//   turns, 8-bit bilinear resize): bit for bit;
// - otherwise the region is decoded at reduction r (libjpeg's scaled IDCT,
//   a smoothing filter of its own) and resampled by one separable filter
//   whose positions keep the region's fractional place at the reduction
//   exactly: area-averaging along an axis whose remaining downscale exceeds
//   2 (the full path's bilinear resize aliases there), else bilinear. The
//   blur and the pointwise steps (brightness, colour jitter, HSV gains)
//   apply to the decoded pixels before the resample, in step order, as the
//   full path applies them to the picture before its final resize: each
//   pixel saturating on its own, a contrast adjustment blending with the
//   mean of the decoded region, the blur's box of k full-resolution pixels
//   carried to k / r decoded pixels (reduced_box_blur, data/box_blur.h).
//   The flips and quarter turns apply to the small output.
// A plan with a blur, a colour jitter or HSV gains decodes the whole region
// even under cover (sample_plan::reads_whole_region): the blur's
// neighbourhoods and the contrast's mean reach beyond the part the output
// shows, and at reduction 1 the steps then run on the full path's very
// picture, in its order, so OpenCV's colour conversions round every pixel
// alike.
// Letterbox and cover (pipeline/output_fit.h) are part of the plan: cover
// decodes only the centred part of the region it shows, letterbox resamples
// the region into the inner rectangle; the moves apply to that picture
// before it is padded, and the fit is taken in the moved frame, as the
// full path fits the picture the steps left.

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image_file.h"
#include "core/jpeg_region.h"
#include "data/box.h"
#include "data/moves.h"
#include "data/random_source.h"
#include "pipeline/output_fit.h"
#include "pipeline/plan_geometry.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

// True when `chain` can be planned: the fast chain (exact false) whose
// every step plans where it stands (step_plan_place, pipeline/
// sample_chain.h).
bool chain_is_plannable(const chain_settings& chain);

// Draws the plan of a plannable `chain` for a picture of size `whole` from
// `source`, making exactly the draws, in the same order, that run_steps
// makes on a `whole`-sized image (each step's record_plan_draws). Throws
// std::logic_error naming a step that cannot be planned where it stands.
sample_plan draw_plan(const chain_settings& chain, cv::Size whole, random_source& source);
// The plan a planned_decoder seeded with `seed` follows for a picture of
// size `whole`: draw_plan from a source seeded with `seed`.
sample_plan plan_for(const chain_settings& chain, cv::Size whole, std::uint64_t seed);

// Resamples `decoded`, which covers `region` (oriented frame, full
// resolution) at its reduction, into an `output`-sized 8-bit BGR image as
// the header describes (the plan's moves and pixel steps not applied).
cv::Mat resample_region(const jpeg_region& decoded, cv::Rect region, cv::Size output);

// Applies the plan's blur and pointwise steps, in step order, to `pixels`
// (8-bit BGR, the caller's own), a part of the oriented picture decoded at
// `reduction` (1, 2, 4 or 8): the blur by reduced_box_blur, then the
// brightness offsets, colour jitters and HSV factors as the steps apply
// them. The moves are left to the caller.
void apply_plan_pixels(const sample_plan& plan, cv::Mat& pixels, int reduction);
// The plan's steps on `pixels`, its region at full resolution (the
// caller's own), as the steps make them: the blur, then the pointwise steps
// and the moves in step order. The steps' picture bit for bit.
void apply_plan_steps(const sample_plan& plan, cv::Mat& pixels);

// Moves boxes of the whole picture's frame as the plan's steps and the
// chain's final resize to `output` move them on the full path: cut to the
// region (when cropped; nothing visible: dropped), moved in the region's
// frame in step order, then fitted to the output as plan.fit says (a plan
// without a fit: scaled to `output`).
void plan_boxes(const sample_plan& plan, std::vector<box>& boxes, cv::Size output);
// The first part of plan_boxes: boxes of the whole picture's frame cut to
// the region (when cropped) and moved in step order, into the frame of what
// the steps leave (the frame plan.fit is taken in), whose size it returns.
cv::Size plan_step_boxes(const sample_plan& plan, std::vector<box>& boxes);

// An image decoder that plans each JPEG it decodes (see above) and decodes
// anything else, or a JPEG whose header read_jpeg_header refuses, fully as
// decode_image does. A planned decode's pixels are the output of
// plan_for(chain, frame.whole, seed), moved, and its frame says planned; a
// full decode's frame does not. A file and bytes in memory plan alike.
// Refusals before decoding are decode_image's;
// a JPEG the region decoder gives up on is decoded fully (unplanned) when
// imread can, else it is data_error "<path>: image cannot be decoded
// (<libjpeg's reason>)"; a truncated JPEG decodes as far as it goes (grey
// rows below), as with the full decode. One per sample: not shared
// between threads.
class planned_decoder final : public image_decoder {
 public:
  // `chain` must be plannable and outlive the decoder; `seed` is the seed of
  // the sample's draw stream (the steps' draws start from it).
  planned_decoder(const chain_settings& chain, std::uint64_t seed) : chain_(chain), seed_(seed) {}
  decoded_image decode(const image_input& input) const override;
  decoded_image decode(const std::string& path) const override { return decode(image_input(path)); }

 private:
  const chain_settings& chain_;
  std::uint64_t seed_;
};

}  // namespace vintrel
