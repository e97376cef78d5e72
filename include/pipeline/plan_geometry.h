#pragma once

// What a planned sample's steps decide before its image is decoded (see
// pipeline/sample_plan.h): the region they keep, their moves and their
// brightness offsets, and the final resize. The step table records its
// steps' draws into it (record_plan_draws, pipeline/sample_chain.h); the
// planner reads it.

#include <vector>

#include <opencv2/core.hpp>

#include "data/moves.h"
#include "pipeline/output_fit.h"

namespace vintrel {

// The geometry of one planned sample, in the oriented frame of the whole
// picture, and its pointwise steps.
struct sample_plan {
  cv::Size whole;                // the oriented picture
  cv::Rect region;               // what the steps keep, full-resolution pixels
  bool cropped = false;          // the region came from a crop step (boxes are cut to it)
  std::vector<plan_move> moves;  // flips and quarter turns of the cut region (data/moves.h), in step order
  std::vector<int> brightness;   // brightness offsets, in step order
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
};

}  // namespace vintrel
