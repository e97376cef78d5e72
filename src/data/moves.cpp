// The mirrors and quarter turns on pictures, boxes, sizes and rectangles.

#include "data/moves.h"

#include <cstdint>

#include <opencv2/core.hpp>

#include "values.h"

namespace vintrel {

// True only for the two quarter turns; mirrors and the half turn keep width and height as they
// are.
bool swaps_sides(plan_move move) {
  return move == plan_move::turn_clockwise || move == plan_move::turn_counter_clockwise;
}

// Each mirror and the half turn undoes itself, while the two quarter turns undo each other.
plan_move inverse(plan_move move) {
  if (move == plan_move::turn_clockwise) return plan_move::turn_counter_clockwise;
  if (move == plan_move::turn_counter_clockwise) return plan_move::turn_clockwise;
  return move;
}

// The undo runs in reverse order because the last move applied must be undone first; for example,
// {mirror_x, turn_clockwise} becomes {turn_counter_clockwise, mirror_x}, and an empty list gives
// an empty list.
std::vector<plan_move> inverse(const std::vector<plan_move>& moves) {
  std::vector<plan_move> undo;
  undo.reserve(moves.size());
  // Counting down with k-- > 0 reaches index 0 without wrapping the unsigned size.
  for (auto k = moves.size(); k-- > 0;) undo.push_back(inverse(moves[k]));
  return undo;
}

cv::Size moved_size(plan_move move, cv::Size before) {
  return swaps_sides(move) ? cv::Size(before.height, before.width) : before;
}

// Each move sees the size the previous ones produced, so a 640 x 480 size after two quarter turns
// is 640 x 480 again.
cv::Size moved_size(const std::vector<plan_move>& moves, cv::Size before) {
  for (const plan_move move : moves) before = moved_size(move, before);
  return before;
}

void move_picture(plan_move move, cv::Mat& image) {
  switch (move) {
    // Flip code 1 swaps left and right, and code 0 swaps top and bottom.
    case plan_move::mirror_x: cv::flip(image, image, 1); return;
    case plan_move::mirror_y: cv::flip(image, image, 0); return;
    // Both mirrors: what cv::rotate's half turn does, but in place.
    case plan_move::turn_180: cv::flip(image, image, -1); return;
    case plan_move::turn_clockwise:
    case plan_move::turn_counter_clockwise: {
      // A turn cannot be written over its own (differently shaped) pixels.
      cv::Mat turned;
      cv::rotate(image, turned, move == plan_move::turn_clockwise ? cv::ROTATE_90_CLOCKWISE
                                                                   : cv::ROTATE_90_COUNTERCLOCKWISE);
      // The image now refers to the new buffer, so other Mats that shared the old pixels keep the
      // unturned picture.
      image = turned;
      return;
    }
  }
}

void move_picture(const std::vector<plan_move>& moves, cv::Mat& image) {
  for (const plan_move move : moves) move_picture(move, image);
}

// `before` is the picture's size before this move; a mirror takes the new minimum from the old
// maximum and the new maximum from the old minimum.
box moved_box(plan_move move, const box& b, cv::Size before) {
  box moved = b;
  switch (move) {
    case plan_move::mirror_x:
      moved.xmin = mirrored(before.width, b.xmax);
      moved.xmax = mirrored(before.width, b.xmin);
      break;
    case plan_move::mirror_y:
      moved.ymin = mirrored(before.height, b.ymax);
      moved.ymax = mirrored(before.height, b.ymin);
      break;
    case plan_move::turn_180:
      // Both mirrors use the same `before`, since neither of them swaps the sides.
      return moved_box(plan_move::mirror_y, moved_box(plan_move::mirror_x, b, before), before);
    case plan_move::turn_clockwise:  // the left column becomes the top row: (x, y) -> (H - y, x)
      moved.xmin = mirrored(before.height, b.ymax);
      moved.xmax = mirrored(before.height, b.ymin);
      // The old x range becomes the new y range unchanged, widened to 64 bits for
      // clamped_coordinate.
      moved.ymin = clamped_coordinate(std::int64_t{b.xmin});
      moved.ymax = clamped_coordinate(std::int64_t{b.xmax});
      break;
    case plan_move::turn_counter_clockwise:  // the top row becomes the left column: (x, y) -> (y, W - x)
      moved.xmin = clamped_coordinate(std::int64_t{b.ymin});
      moved.xmax = clamped_coordinate(std::int64_t{b.ymax});
      moved.ymin = mirrored(before.width, b.xmax);
      moved.ymax = mirrored(before.width, b.xmin);
      break;
  }
  return moved;
}

void move_boxes(plan_move move, std::vector<box>& boxes, cv::Size before) {
  for (box& b : boxes) b = moved_box(move, b, before);
}

// The size is advanced after each move, because a quarter turn changes which side the next move
// mirrors against.
void move_boxes(const std::vector<plan_move>& moves, std::vector<box>& boxes, cv::Size before) {
  for (const plan_move move : moves) {
    move_boxes(move, boxes, before);
    before = moved_size(move, before);
  }
}

// The rectangle becomes a corner box whose right and bottom edges are x + width and y + height, is
// moved as a box, and is turned back into a position and a size.
cv::Rect moved_rect(plan_move move, cv::Rect rect, cv::Size before) {
  box corners;
  corners.xmin = rect.x;
  corners.ymin = rect.y;
  corners.xmax = rect.x + rect.width;
  corners.ymax = rect.y + rect.height;
  const box moved = moved_box(move, corners, before);
  return {moved.xmin, moved.ymin, moved.xmax - moved.xmin, moved.ymax - moved.ymin};
}

// As with move_boxes, each move is given the size that the earlier moves left.
cv::Rect moved_rect(const std::vector<plan_move>& moves, cv::Rect rect, cv::Size before) {
  for (const plan_move move : moves) {
    rect = moved_rect(move, rect, before);
    before = moved_size(move, before);
  }
  return rect;
}

}  // namespace vintrel
