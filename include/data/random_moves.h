#pragma once

// The draws of the random steps that move a picture without resampling it:
// random_horizontal_flip, random_vertical_flip, random_flip and
// random_rotate_90. Each draws the moves (data/moves.h) it makes from the
// sample's own stream; the sample applies them (data_class::apply_moves)
// and a planned decode records them (pipeline/sample_plan.h), so both make
// the same draws in the same order.

#include <vector>

#include "data/moves.h"
#include "data/random_source.h"

namespace vintrel {

// random_horizontal_flip: one draw; an odd one mirrors in x.
std::vector<plan_move> draw_horizontal_flip(random_source& source);
// random_vertical_flip: one draw; an odd one mirrors in y.
std::vector<plan_move> draw_vertical_flip(random_source& source);
// random_flip: a choice, draw % 5: 0 the vertical flip, 1 the horizontal
// one, 2 the vertical then the horizontal one, 3 and 4 neither; each
// chosen flip then makes its own draw, as its step does (so it still
// fires on an odd draw of its own).
std::vector<plan_move> draw_flip(random_source& source);
// random_rotate_90: one draw, draw % 6: 0 .. 2 nothing, 3 a quarter turn
// clockwise, 4 the half turn, 5 a quarter turn counter-clockwise.
std::vector<plan_move> draw_rotate_90(random_source& source);

}  // namespace vintrel
