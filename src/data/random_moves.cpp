// The draws of the flips and the quarter turn step.

#include "data/random_moves.h"

namespace vintrel {

std::vector<plan_move> draw_horizontal_flip(random_source& source) {
  if (!source.fires()) return {};
  return {plan_move::mirror_x};
}

std::vector<plan_move> draw_vertical_flip(random_source& source) {
  if (!source.fires()) return {};
  return {plan_move::mirror_y};
}

std::vector<plan_move> draw_flip(random_source& source) {
  const int choice = source.draw() % 5;
  std::vector<plan_move> moves;
  // The vertical flip draws (and applies) first, as random_flip has always
  // run the two steps in that order.
  if (choice == 0 || choice == 2) {
    for (const plan_move move : draw_vertical_flip(source)) moves.push_back(move);
  }
  if (choice == 1 || choice == 2) {
    for (const plan_move move : draw_horizontal_flip(source)) moves.push_back(move);
  }
  return moves;
}

std::vector<plan_move> draw_rotate_90(random_source& source) {
  switch (source.draw() % 6) {
    case 3: return {plan_move::turn_clockwise};
    case 4: return {plan_move::turn_180};
    case 5: return {plan_move::turn_counter_clockwise};
    default: return {};
  }
}

}  // namespace vintrel
