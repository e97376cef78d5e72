#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/mosaic.h"
#include "support/fixtures.h"

namespace {

using fixtures::make_box;
using vintrel::mosaic_piece;

struct fit_case {
  cv::Size picture, cell, expected;
};

TEST(FitInside, KeepsTheAspectRatioInsideTheCell) {
  const fit_case cases[] = {
      {{100, 50}, {64, 64}, {64, 32}},   // wide: the width fills the cell
      {{50, 100}, {64, 64}, {32, 64}},   // tall: the height does
      {{10, 20}, {40, 30}, {15, 30}},    // r = min(4, 1.5), enlarged
      {{64, 48}, {64, 48}, {64, 48}},    // already the cell
      {{1000, 1}, {64, 64}, {64, 1}},    // a side rounding to 0 keeps 1 pixel
      {{33, 10}, {10, 10}, {10, 3}},     // 10 * 10/33 = 3.03
  };
  for (const fit_case& c : cases) {
    EXPECT_EQ(vintrel::fit_inside(c.picture, c.cell), c.expected) << c.picture << " into " << c.cell;
  }
  EXPECT_THROW(vintrel::fit_inside({0, 5}, {8, 8}), std::invalid_argument);
  EXPECT_THROW(vintrel::fit_inside({5, 5}, {8, 0}), std::invalid_argument);
}

TEST(MosaicPlace, PutsTheCornerFacingTheCentreOnIt) {
  const cv::Size size(4, 3);
  const cv::Point centre(10, 7);
  EXPECT_EQ(vintrel::mosaic_place(0, size, centre), cv::Rect(6, 4, 4, 3));   // bottom-right corner at centre
  EXPECT_EQ(vintrel::mosaic_place(1, size, centre), cv::Rect(10, 4, 4, 3));  // bottom-left
  EXPECT_EQ(vintrel::mosaic_place(2, size, centre), cv::Rect(6, 7, 4, 3));   // top-right
  EXPECT_EQ(vintrel::mosaic_place(3, size, centre), cv::Rect(10, 7, 4, 3));  // top-left
}

// Four one-colour pieces of different shapes, each with a box over the whole
// piece (labels 1 .. 4). Cell 8 x 6, canvas 16 x 12, centre (5, 4):
//   A 4 x 3  -> 8 x 6 at (-3, -2): visible x 0..5,  y 0..4
//   B 8 x 12 -> 4 x 6 at (5, -2):  visible x 5..9,  y 0..4
//   C 16 x 6 -> 8 x 3 at (-3, 4):  visible x 0..5,  y 4..7
//   D 2 x 2  -> 6 x 6 at (5, 4):   visible x 5..11, y 4..10
const cv::Size cell(8, 6);
const cv::Point centre(5, 4);
const cv::Vec3b colours[4] = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {100, 110, 120}};
const cv::Rect visible[4] = {{0, 0, 5, 4}, {5, 0, 4, 4}, {0, 4, 5, 3}, {5, 4, 6, 6}};

std::array<mosaic_piece, 4> one_colour_pieces() {
  const cv::Size sizes[4] = {{4, 3}, {8, 12}, {16, 6}, {2, 2}};
  std::array<mosaic_piece, 4> pieces;
  for (int q = 0; q < 4; ++q) {
    const cv::Size s = sizes[q];
    pieces[static_cast<std::size_t>(q)] = {cv::Mat(s, CV_8UC3, cv::Scalar(colours[q])),
                                           {make_box(0, 0, s.width, s.height, q + 1, "piece" + std::to_string(q))}};
  }
  return pieces;
}

// The colour the canvas has at (x, y): the piece visible there, else pad.
cv::Vec3b expected_colour(int x, int y, int pad) {
  for (int q = 0; q < 4; ++q) {
    if (visible[q].contains({x, y})) return colours[q];
  }
  return cv::Vec3b::all(static_cast<uchar>(pad));
}

TEST(RenderMosaic, PlacesEveryPieceAroundTheCentreAndPadsTheRest) {
  std::vector<box> boxes;
  const cv::Mat canvas =
      vintrel::render_mosaic(one_colour_pieces(), cell, centre, {0, 0, 16, 12}, vintrel::uniform_pad(114), boxes);
  ASSERT_EQ(canvas.size(), cv::Size(16, 12));
  ASSERT_EQ(canvas.type(), CV_8UC3);
  for (int y = 0; y < canvas.rows; ++y) {
    for (int x = 0; x < canvas.cols; ++x) {
      ASSERT_EQ(canvas.at<cv::Vec3b>(y, x), expected_colour(x, y, 114)) << "at (" << x << ", " << y << ")";
    }
  }
  ASSERT_EQ(boxes.size(), 4u);
  for (int q = 0; q < 4; ++q) {
    const box& b = boxes[static_cast<std::size_t>(q)];
    const cv::Rect v = visible[q];
    fixtures::expect_box(b, v.x, v.y, v.x + v.width, v.y + v.height);
    EXPECT_EQ(b.label, q + 1);
    EXPECT_EQ(b.name, "piece" + std::to_string(q));
  }
}

TEST(RenderMosaic, AWindowIsThatPartOfTheCanvasWithItsBoxesClipped) {
  std::vector<box> whole_boxes;
  const cv::Mat canvas = vintrel::render_mosaic(one_colour_pieces(), cell, centre, {0, 0, 16, 12}, vintrel::uniform_pad(7), whole_boxes);
  const cv::Rect window(1, 1, 8, 6);  // the crop around the centre: (5 - 4, 4 - 3)
  std::vector<box> boxes;
  const cv::Mat cut = vintrel::render_mosaic(one_colour_pieces(), cell, centre, window, vintrel::uniform_pad(7), boxes);
  ASSERT_EQ(cut.size(), window.size());
  EXPECT_TRUE(fixtures::same_pixels(cut, canvas(window)));
  const std::vector<box> expected = {make_box(0, 0, 4, 3, 1, "piece0"), make_box(4, 0, 8, 3, 2, "piece1"),
                                     make_box(0, 3, 4, 6, 3, "piece2"), make_box(4, 3, 8, 6, 4, "piece3")};
  fixtures::expect_boxes(boxes, expected, "window");
}

struct box_case {
  const char* name;
  box inside_piece_a;  // a box of piece A (4 x 3, scaled by 2, placed at (-3, -2))
  bool kept;
  box expected;
};

TEST(RenderMosaic, BoxesAreScaledMovedAndClippedToWhatIsVisible) {
  const box_case cases[] = {
      {"wholly visible", make_box(2, 1, 4, 3), true, make_box(1, 0, 5, 4)},
      {"cut by the canvas's top-left", make_box(1, 0, 3, 2), true, make_box(0, 0, 3, 2)},
      {"beyond the canvas: dropped", make_box(0, 0, 1, 1), false, {}},
      {"a strip at the canvas's left edge", make_box(1, 0, 2, 3), true, make_box(0, 0, 1, 4)},
  };
  for (const box_case& c : cases) {
    std::array<mosaic_piece, 4> pieces = one_colour_pieces();
    pieces[0].boxes = {c.inside_piece_a};
    std::vector<box> boxes;
    vintrel::render_mosaic(pieces, cell, centre, {0, 0, 16, 12}, vintrel::uniform_pad(114), boxes);
    ASSERT_EQ(boxes.size(), c.kept ? 4u : 3u) << c.name;
    if (c.kept) {
      fixtures::expect_box(boxes[0], c.expected.xmin, c.expected.ymin, c.expected.xmax, c.expected.ymax);
    } else {
      EXPECT_EQ(boxes[0].label, 2) << c.name;  // piece B's box comes first
    }
  }
}

TEST(RenderMosaic, APieceOutsideTheWindowLeavesNeitherPixelsNorBoxes) {
  std::array<mosaic_piece, 4> pieces = one_colour_pieces();
  std::vector<box> boxes;
  // Centre at the canvas's top-left corner: only the bottom-right piece shows.
  const cv::Mat canvas = vintrel::render_mosaic(pieces, cell, {0, 0}, {0, 0, 16, 12}, vintrel::uniform_pad(114), boxes);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].label, 4);
  fixtures::expect_box(boxes[0], 0, 0, 6, 6);
  EXPECT_EQ(canvas.at<cv::Vec3b>(0, 0), colours[3]);
  EXPECT_EQ(canvas.at<cv::Vec3b>(6, 6), cv::Vec3b::all(114));
}

// A picture decoded already fitted (the whole picture's bilinear resize to
// fit_inside(picture, cell), its boxes still in the whole picture's frame)
// lands with the pixels and boxes of the whole picture: the boxes are scaled
// once, from the frame, not from the fitted image as well (which can lose a
// pixel to truncation: 1 / 49 * 49 < 1 in double).
TEST(RenderMosaic, AFittedPieceLandsAsItsWholePictureWould) {
  const cv::Size cell(64, 52);
  const cv::Size sizes[4] = {{149, 97}, {50, 197}, {223, 81}, {17, 23}};
  std::array<mosaic_piece, 4> whole;
  std::array<mosaic_piece, 4> fitted;
  for (int q = 0; q < 4; ++q) {
    const cv::Size s = sizes[q];
    const auto k = static_cast<std::size_t>(q);
    whole[k].image = fixtures::pattern_image(q + 1, s.height, s.width);
    for (int j = 0; j < std::max(s.width, s.height); ++j) {
      whole[k].boxes.push_back(make_box(j % s.width, j % s.height, s.width, s.height, q + 1));
    }
    cv::resize(whole[k].image, fitted[k].image, vintrel::fit_inside(s, cell), 0, 0, cv::INTER_LINEAR);
    fitted[k].boxes = whole[k].boxes;
    fitted[k].frame = s;
  }
  for (const cv::Point centre : {cv::Point(64, 52), cv::Point(35, 71), cv::Point(93, 30)}) {
    std::vector<box> expected;
    const cv::Mat reference = vintrel::render_mosaic(whole, cell, centre, {0, 0, 128, 104}, vintrel::uniform_pad(114),
                                                     expected);
    std::vector<box> boxes;
    const cv::Mat canvas = vintrel::render_mosaic(fitted, cell, centre, {0, 0, 128, 104}, vintrel::uniform_pad(114),
                                                  boxes);
    EXPECT_TRUE(fixtures::same_pixels(canvas, reference)) << "centre " << centre;
    fixtures::expect_boxes(boxes, expected, "fitted pieces");
  }
  // Boxes scaled to the fitted pictures first, without frames, are scaled
  // twice: some lose a pixel, which is what the frame is there to prevent.
  std::array<mosaic_piece, 4> unframed = fitted;
  for (mosaic_piece& piece : unframed) {
    vintrel::scale_boxes(piece.boxes, piece.frame.width, piece.frame.height, piece.image.cols, piece.image.rows);
    piece.frame = cv::Size();
  }
  std::vector<box> expected;
  std::vector<box> twice;
  vintrel::render_mosaic(whole, cell, {64, 52}, {0, 0, 128, 104}, vintrel::uniform_pad(114), expected);
  vintrel::render_mosaic(unframed, cell, {64, 52}, {0, 0, 128, 104}, vintrel::uniform_pad(114), twice);
  ASSERT_EQ(twice.size(), expected.size());
  int differ = 0;
  for (std::size_t k = 0; k < twice.size(); ++k) {
    differ += twice[k].xmin != expected[k].xmin || twice[k].ymin != expected[k].ymin ||
              twice[k].xmax != expected[k].xmax || twice[k].ymax != expected[k].ymax;
  }
  EXPECT_GT(differ, 0);
}

TEST(RenderMosaic, RefusesAWindowBeyondTheCanvasAndMixedPictureTypes) {
  std::vector<box> boxes;
  EXPECT_THROW(vintrel::render_mosaic(one_colour_pieces(), cell, centre, {9, 0, 8, 6}, vintrel::uniform_pad(114), boxes),
               std::invalid_argument);
  EXPECT_THROW(vintrel::render_mosaic(one_colour_pieces(), cell, centre, {0, 0, 0, 6}, vintrel::uniform_pad(114), boxes),
               std::invalid_argument);
  std::array<mosaic_piece, 4> pieces = one_colour_pieces();
  pieces[2].image = cv::Mat(4, 4, CV_8UC1, cv::Scalar(3));
  EXPECT_THROW(vintrel::render_mosaic(pieces, cell, centre, {0, 0, 16, 12}, vintrel::uniform_pad(114), boxes), std::invalid_argument);
  pieces[2].image = cv::Mat();
  EXPECT_THROW(vintrel::render_mosaic(pieces, cell, centre, {0, 0, 16, 12}, vintrel::uniform_pad(114), boxes), std::invalid_argument);
}

}  // namespace
