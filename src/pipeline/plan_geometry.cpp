/*
 * Derives a sample plan's geometry from its moves: whether they turn the picture, its size after
 * them, and the rectangle shown.
 */
#include "pipeline/plan_geometry.h"

namespace vintrel {

bool sample_plan::turned() const {
  int quarter_turns = 0;
  for (const plan_move move : moves) quarter_turns += swaps_sides(move);
  // An odd number of side-swapping moves leaves width and height exchanged.
  return quarter_turns % 2 == 1;
}

cv::Size sample_plan::moved_size() const { return vintrel::moved_size(moves, region.size()); }

cv::Rect sample_plan::shown() const { return moved_rect(inverse(moves), fit.region, moved_size()); }

bool sample_plan::reads_whole_region() const { return blur > 1 || !jitters.empty() || !hsv.empty(); }

}  // namespace vintrel
