#pragma once

// What a planned sample's steps decide before its image is decoded (see
// pipeline/sample_plan.h): the region they keep, their moves, their blur
// and their pointwise colour steps, and the final resize. The step table
// records its steps' draws into it (record_plan_draws, pipeline/
// sample_chain.h); the planner reads it.

#include <array>
#include <cstddef>
#include <vector>

#include <opencv2/core.hpp>

#include "data/color_jitter.h"
#include "data/moves.h"
#include "pipeline/output_fit.h"

namespace vintrel {

// The pointwise steps a plan records: each changes a pixel from that pixel
// alone (and, for a colour jitter's contrast, from the mean of the
// picture), so they commute with the moves up to rounding (OpenCV's colour
// conversions round a pixel by its place in its row), though not with each
// other.
enum class pointwise_kind { brightness, jitter, hsv };
// One pointwise step of a plan: its kind, the index of its draw in the
// plan's list of that kind, and how many of the plan's moves come before it.
struct pointwise_step {
  pointwise_kind kind;
  std::size_t index;
  std::size_t moves_before;
};

// The geometry of one planned sample, in the oriented frame of the whole
// picture, and its pointwise steps.
struct sample_plan {
  cv::Size whole;                // the oriented picture
  cv::Rect region;               // what the steps keep, full-resolution pixels
  bool cropped = false;          // the region came from a crop step (boxes are cut to it)
  std::vector<plan_move> moves;  // flips and quarter turns of the cut region (data/moves.h), in step order
  // The box blur of a first random_blur step, its kernel in full-resolution
  // pixels (data/box_blur.h); 0 when none was drawn, 1 (no change) when the
  // smallest was.
  int blur = 0;
  std::vector<int> brightness;                // brightness offsets, in step order
  std::vector<jitter_draw> jitters;           // colour jitters (data/color_jitter.h), in step order
  std::vector<std::array<double, 3>> hsv;     // HSV factors (draw_hsv_factors), in step order
  std::vector<pointwise_step> pointwise;      // every one of the three above, in step order
  // The chain's final resize of what the steps leave (the region, moved):
  // output_fit in that frame. Empty (inner of no area) in a plan made by
  // hand: plan_boxes then stretches.
  output_fit fit;
  // Whether the moves turn the region by an odd number of quarter turns.
  bool turned() const;
  // The region's size once moved: what the steps leave.
  cv::Size moved_size() const;
  // The part of the region whose pixels the output shows, in the region's
  // own (unmoved) frame: fit.region carried back through the moves.
  cv::Rect shown() const;
  // Whether the planner decodes the whole region rather than only the part
  // the output shows (see pipeline/sample_plan.h): true with a blur (its
  // neighbourhoods reach beyond that part), a colour jitter (a contrast's
  // mean is the region's) or HSV gains (rounded by a pixel's place in its
  // row, so they run on the full path's very picture).
  bool reads_whole_region() const;
};

}  // namespace vintrel
