#pragma once

// The moves that rearrange a picture's pixels without resampling them: the
// mirrors across its middle and the three turns by quarters. The steps that
// make them (random_horizontal_flip, random_vertical_flip, random_flip,
// random_rotate_90) and planned decoding (which records them before decoding
// and replays them after, and carries the output's frame back through them)
// move pictures, boxes, sizes and rectangles through these functions only,
// so both paths agree to the pixel.
//
// Coordinates are edges: a box or rectangle covers pixels x .. x + w - 1 of
// a W-wide picture, so a mirror maps the edge x to W - x (the pixel x to
// W - 1 - x).

#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"

namespace vintrel {

// One move: a mirror image across the vertical middle (x becomes W - x) or
// the horizontal middle (y becomes H - y), or a turn on the screen by a
// quarter clockwise, a half, or a quarter counter-clockwise.
enum class plan_move { mirror_x, mirror_y, turn_clockwise, turn_180, turn_counter_clockwise };

// Every move, in the enumeration's order (tests walk it).
inline constexpr plan_move all_moves[] = {plan_move::mirror_x, plan_move::mirror_y, plan_move::turn_clockwise,
                                          plan_move::turn_180, plan_move::turn_counter_clockwise};

// True for a quarter turn either way: it swaps the picture's sides.
bool swaps_sides(plan_move move);

// The move that undoes `move`: a mirror and the half turn undo themselves,
// a quarter turn undoes the other.
plan_move inverse(plan_move move);
// The moves that undo `moves`: their inverses in reverse order.
std::vector<plan_move> inverse(const std::vector<plan_move>& moves);

// The size of a `before`-sized picture after `move` (after every one of
// `moves`, in order).
cv::Size moved_size(plan_move move, cv::Size before);
cv::Size moved_size(const std::vector<plan_move>& moves, cv::Size before);

// `image` after `move` (after `moves`, in order). A move that keeps the
// sides (a mirror, the half turn) writes `image`'s own pixels in place, so
// the caller must own them (a view is written where it lies); a quarter
// turn makes `image` a new picture.
void move_picture(plan_move move, cv::Mat& image);
void move_picture(const std::vector<plan_move>& moves, cv::Mat& image);

// `b` of a `before`-sized picture after `move`: its corners follow the
// pixels it covers. Computed in 64 bits and stored clamped to
// +-box_coordinate_limit (see data/box.h); label and name kept.
box moved_box(plan_move move, const box& b, cv::Size before);
// Every box of a `before`-sized picture after `move` (after `moves`).
void move_boxes(plan_move move, std::vector<box>& boxes, cv::Size before);
void move_boxes(const std::vector<plan_move>& moves, std::vector<box>& boxes, cv::Size before);

// `rect` of a `before`-sized picture after `move` (after `moves`), as
// moved_box moves it. Carrying a rectangle back through moves is moving it
// by their inverse from the moved size:
//   moved_rect(inverse(moves), r, moved_size(moves, before)).
cv::Rect moved_rect(plan_move move, cv::Rect rect, cv::Size before);
cv::Rect moved_rect(const std::vector<plan_move>& moves, cv::Rect rect, cv::Size before);

}  // namespace vintrel
