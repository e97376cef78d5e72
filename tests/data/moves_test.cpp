// The moves (mirrors and quarter turns) on pictures, boxes, sizes and
// rectangles, held to a reference written here: where one pixel of a
// picture lands. Boxes and rectangles must follow the pixels they cover,
// and every sequence of moves must be undone by its inverse.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/moves.h"

using namespace vintrel;  // the unit under test

namespace {

const char* name_of(plan_move move) {
  switch (move) {
    case plan_move::mirror_x: return "mirror_x";
    case plan_move::mirror_y: return "mirror_y";
    case plan_move::turn_clockwise: return "turn_clockwise";
    case plan_move::turn_180: return "turn_180";
    case plan_move::turn_counter_clockwise: return "turn_counter_clockwise";
  }
  return "?";
}

std::string name_of(const std::vector<plan_move>& moves) {
  std::string text = "[";
  for (const plan_move move : moves) text += std::string(text.size() > 1 ? ", " : "") + name_of(move);
  return text + "]";
}

// The reference: where pixel `p` of a `size` picture lands after `move`,
// on the screen (x right, y down), and the picture's new size.
cv::Point landing(plan_move move, cv::Point p, cv::Size size) {
  const int last_x = size.width - 1;
  const int last_y = size.height - 1;
  switch (move) {
    case plan_move::mirror_x: return {last_x - p.x, p.y};
    case plan_move::mirror_y: return {p.x, last_y - p.y};
    // Clockwise: the top-left corner goes to the top-right one.
    case plan_move::turn_clockwise: return {last_y - p.y, p.x};
    case plan_move::turn_180: return {last_x - p.x, last_y - p.y};
    // Counter-clockwise: the top-left corner goes to the bottom-left one.
    case plan_move::turn_counter_clockwise: return {p.y, last_x - p.x};
  }
  return p;
}

cv::Size landing_size(plan_move move, cv::Size size) {
  const bool quarter = move == plan_move::turn_clockwise || move == plan_move::turn_counter_clockwise;
  return quarter ? cv::Size(size.height, size.width) : size;
}

// A `size` picture, 0 but for the pixels of `marked`, each numbered
// differently (so a pixel that lands at another's place shows).
cv::Mat marked_picture(cv::Size size, cv::Rect marked) {
  cv::Mat picture = cv::Mat::zeros(size, CV_8UC1);
  for (int y = marked.y; y < marked.y + marked.height; ++y) {
    for (int x = marked.x; x < marked.x + marked.width; ++x) {
      picture.at<uchar>(y, x) = static_cast<uchar>(1 + x + size.width * y);
    }
  }
  return picture;
}

box box_of(cv::Rect r) { return {r.x, r.y, r.x + r.width, r.y + r.height, 7, "marked"}; }

// Every sequence of at most two moves (the empty one too).
std::vector<std::vector<plan_move>> short_sequences() {
  std::vector<std::vector<plan_move>> sequences = {{}};
  for (const plan_move a : all_moves) {
    sequences.push_back({a});
    for (const plan_move b : all_moves) sequences.push_back({a, b});
  }
  return sequences;
}

const cv::Size picture_size(7, 4);  // no side divides the other: a wrong axis shows
const cv::Rect marked_rects[] = {
    {0, 0, 1, 1}, {6, 0, 1, 1}, {2, 3, 1, 1},  // single pixels: corners and an edge
    {1, 1, 3, 2},                              // a block inside
    {4, 0, 3, 4},                              // a block touching three edges
};

}  // namespace

// Each move, each marked rectangle: every marked pixel lands where the
// reference says; the picture takes the reference's size; the box and the
// rectangle of the marked pixels become the box and the rectangle of where
// they landed.
TEST(moves, pictures_boxes_sizes_and_rectangles_follow_the_pixels) {
  for (const plan_move move : all_moves) {
    for (const cv::Rect& rect : marked_rects) {
      const std::string where = std::string(name_of(move)) + ", rect " + std::to_string(rect.x) + "," +
                                std::to_string(rect.y) + " " + std::to_string(rect.width) + "x" +
                                std::to_string(rect.height);
      const cv::Mat before = marked_picture(picture_size, rect);
      cv::Mat moved = before.clone();
      move_picture(move, moved);

      ASSERT_EQ(moved.size(), landing_size(move, picture_size)) << where;
      EXPECT_EQ(moved_size(move, picture_size), landing_size(move, picture_size)) << where;
      EXPECT_EQ(swaps_sides(move), moved.size() != picture_size) << where;
      EXPECT_EQ(cv::countNonZero(moved), rect.area()) << where;
      for (int y = rect.y; y < rect.y + rect.height; ++y) {
        for (int x = rect.x; x < rect.x + rect.width; ++x) {
          const cv::Point to = landing(move, {x, y}, picture_size);
          EXPECT_EQ(moved.at<uchar>(to), before.at<uchar>(y, x)) << where << ", pixel " << x << "," << y;
        }
      }
      const cv::Rect landed = cv::boundingRect(moved);
      EXPECT_EQ(moved_rect(move, rect, picture_size), landed) << where;
      std::vector<box> boxes = {box_of(rect), box_of(cv::Rect(0, 0, 7, 4))};
      move_boxes(move, boxes, picture_size);
      const box expected = box_of(landed);
      EXPECT_EQ(boxes[0].xmin, expected.xmin) << where;
      EXPECT_EQ(boxes[0].ymin, expected.ymin) << where;
      EXPECT_EQ(boxes[0].xmax, expected.xmax) << where;
      EXPECT_EQ(boxes[0].ymax, expected.ymax) << where;
      EXPECT_EQ(boxes[0].label, 7) << where;
      EXPECT_EQ(boxes[0].name, "marked") << where;
      // The whole picture's box covers the whole moved picture.
      EXPECT_EQ(boxes[1].xmax - boxes[1].xmin, moved.cols) << where;
      EXPECT_EQ(boxes[1].ymax - boxes[1].ymin, moved.rows) << where;
      EXPECT_EQ(std::min(boxes[1].xmin, boxes[1].ymin), 0) << where;
    }
  }
}

// Sequences of two: the sequence functions make the moves in order (the
// second one in the frame the first left), checked pixel by pixel against
// the reference applied twice; and the inverse sequence carries the
// picture, its boxes, its size and a rectangle back exactly.
TEST(moves, sequences_follow_the_reference_and_their_inverse_undoes_them) {
  const cv::Rect rect(1, 0, 2, 3);
  for (const std::vector<plan_move>& moves : short_sequences()) {
    const std::string where = name_of(moves);
    const cv::Mat before = marked_picture(picture_size, cv::Rect(cv::Point(0, 0), picture_size));
    cv::Mat moved = before.clone();
    move_picture(moves, moved);

    cv::Size size = picture_size;
    for (const plan_move move : moves) size = landing_size(move, size);
    ASSERT_EQ(moved.size(), size) << where;
    EXPECT_EQ(moved_size(moves, picture_size), size) << where;
    for (int y = 0; y < picture_size.height; ++y) {
      for (int x = 0; x < picture_size.width; ++x) {
        cv::Point to(x, y);
        cv::Size frame = picture_size;
        for (const plan_move move : moves) {
          to = landing(move, to, frame);
          frame = landing_size(move, frame);
        }
        ASSERT_EQ(moved.at<uchar>(to), before.at<uchar>(y, x)) << where << ", pixel " << x << "," << y;
      }
    }
    // The rectangle and its box land where its marked pixels land.
    cv::Mat marked = marked_picture(picture_size, rect);
    move_picture(moves, marked);
    const cv::Rect landed = moved_rect(moves, rect, picture_size);
    EXPECT_EQ(landed, cv::boundingRect(marked)) << where;
    std::vector<box> boxes = {box_of(rect)};
    move_boxes(moves, boxes, picture_size);
    EXPECT_EQ(boxes[0].xmin, landed.x) << where;
    EXPECT_EQ(boxes[0].ymin, landed.y) << where;
    EXPECT_EQ(boxes[0].xmax, landed.x + landed.width) << where;
    EXPECT_EQ(boxes[0].ymax, landed.y + landed.height) << where;

    // Back again.
    const std::vector<plan_move> undo = inverse(moves);
    ASSERT_EQ(undo.size(), moves.size()) << where;
    cv::Mat back = moved.clone();
    move_picture(undo, back);
    ASSERT_EQ(back.size(), picture_size) << where;
    EXPECT_EQ(cv::norm(back, before, cv::NORM_INF), 0.0) << where;
    EXPECT_EQ(moved_size(undo, size), picture_size) << where;
    EXPECT_EQ(moved_rect(undo, landed, size), rect) << where;
    move_boxes(undo, boxes, size);
    const box original = box_of(rect);
    EXPECT_EQ(boxes[0].xmin, original.xmin) << where;
    EXPECT_EQ(boxes[0].ymin, original.ymin) << where;
    EXPECT_EQ(boxes[0].xmax, original.xmax) << where;
    EXPECT_EQ(boxes[0].ymax, original.ymax) << where;
  }
}

// A move that keeps the sides writes a view's pixels where they lie (the
// picture around it untouched); a quarter turn leaves the view's pixels and
// gives a new picture.
TEST(moves, moves_write_a_view_in_place_or_make_a_new_picture) {
  for (const plan_move move : all_moves) {
    cv::Mat canvas(10, 12, CV_8UC3, cv::Scalar(9, 8, 7));
    const cv::Rect window(2, 3, 7, 4);
    cv::Mat view = canvas(window);
    view.setTo(cv::Scalar(0, 0, 0));
    view.at<cv::Vec3b>(1, 2) = cv::Vec3b(10, 20, 30);
    const cv::Mat before = canvas.clone();
    cv::Mat picture = view;
    move_picture(move, picture);

    const cv::Point to = landing(move, {2, 1}, window.size());
    EXPECT_EQ(picture.at<cv::Vec3b>(to), cv::Vec3b(10, 20, 30)) << name_of(move);
    if (swaps_sides(move)) {
      EXPECT_NE(picture.data, view.data) << name_of(move);
      EXPECT_EQ(cv::norm(canvas, before, cv::NORM_INF), 0.0) << name_of(move) << ": the view changed";
    } else {
      EXPECT_EQ(picture.data, view.data) << name_of(move);
      EXPECT_EQ(view.at<cv::Vec3b>(to), cv::Vec3b(10, 20, 30)) << name_of(move);
      // Outside the window the canvas is as it was.
      cv::Mat outside = canvas.clone();
      cv::Mat outside_before = before.clone();
      outside(window).setTo(cv::Scalar::all(0));
      outside_before(window).setTo(cv::Scalar::all(0));
      EXPECT_EQ(cv::norm(outside, outside_before, cv::NORM_INF), 0.0) << name_of(move) << ": a pixel outside changed";
    }
  }
}
