/*
 * Checks the geometric augmentations of data_class against hand-computed images and boxes. Each
 * test builds a sample with make_sample, scripts its random draws through random().script, runs
 * one operation, then compares the image with an OpenCV reference and the box with worked corner
 * values. Most tests append a sentinel after the scripted draws and expect it from the next draw,
 * which shows the operation took exactly the scripted draws. The last tests check that
 * classification samples keep their boxes, and that extreme coordinates are clamped to a limit
 * instead of overflowing int.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/data_class.h"

#include "support/fixtures.h"

using fixtures::expect_box;
using fixtures::expect_kept_or_dropped;
using fixtures::make_box;
using fixtures::make_sample;
using fixtures::position_image;
using fixtures::same_pixels;

namespace {

// A black single-channel image with the box's pixels xmin .. xmax - 1,
// ymin .. ymax - 1 set to 255.
cv::Mat filled_box_image(int rows, int cols, const box& b) {
  // The box is used directly as an ROI, so it must lie inside the image; OpenCV rejects a
  // rectangle that leaves the matrix.
  cv::Mat image = cv::Mat::zeros(rows, cols, CV_8UC1);
  image(cv::Rect(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin)).setTo(255);
  return image;
}

// Scripted after the draws an operation should use; getting it back from the next draw shows no
// extra draw was taken.
constexpr int sentinel = 987654;

}  // namespace

TEST(RandScale, BoxesFollowTheDrawnScale) {
  struct {
    int draw;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      {0, 50, 25, 150, 100},     // scale 0.5
      {9, 141, 70, 420, 280},    // scale 1.4
      {15, 101, 50, 300, 200},   // scale 1.0: resized all the same
      {23, 80, 40, 240, 160},    // scale 0.8
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("draw " + std::to_string(t.draw));
    data_class sample = make_sample(position_image(375, 500), {make_box(101, 50, 300, 200)});
    sample.random().script({t.draw, sentinel});
    sample.rand_scale();
    // Only draw % 10 counts: 15 gives 1.0 and 23 gives 0.8, the same as draws 5 and 3.
    const double scale = (t.draw % 10) / 10.0 + 0.5;
    // cv::Size takes width first, so the scaled column count comes first.
    EXPECT_EQ(sample.get_image().size(), cv::Size(cvRound(500 * scale), cvRound(375 * scale)));
    expect_box(sample.get_label_box()[0], t.xmin, t.ymin, t.xmax, t.ymax);
    EXPECT_EQ(sample.random().draw(), sentinel);
  }
}

TEST(RandScale, DividesBeforeMultiplying) {
  // Scale 1.4 on square images of `size` pixels: x / size * (size * 1.4),
  // truncated. Multiplying first gives 7, 7, 14 and 20 in the last cases.
  struct {
    int size, x, scaled;
  } cases[] = {{6, 5, 6}, {11, 5, 6}, {11, 10, 13}, {19, 15, 21}};
  for (const auto& t : cases) {
    SCOPED_TRACE("size " + std::to_string(t.size) + ", x " + std::to_string(t.x));
    data_class sample = make_sample(position_image(t.size, t.size), {make_box(t.x, t.x, t.x, t.x)});
    sample.random().script({9});
    sample.rand_scale();
    // Stops this case if the width differs, since the expected corner depends on the new size.
    ASSERT_EQ(sample.get_image().cols, cvRound(t.size * 1.4));
    expect_box(sample.get_label_box()[0], t.scaled, t.scaled, t.scaled, t.scaled);
  }
}

// 640 / 500 = 1.28 turns xmin 101 into 129.28, truncated to 129; 640 / 375 turns ymax 200 into
// 341.33, truncated to 341.
TEST(ResizeToOut, StretchesImageAndBoxes) {
  data_class sample = make_sample(position_image(375, 500), {make_box(101, 50, 300, 200)});
  sample.resize_to_out(640, 640);
  EXPECT_EQ(sample.get_image().size(), cv::Size(640, 640));
  expect_box(sample.get_label_box()[0], 129, 85, 384, 341);
}

TEST(ResizeOut, ResizesWithoutTouchingBoxes) {
  data_class sample = make_sample(position_image(375, 500), {make_box(101, 50, 300, 200)});
  // Only the image changes; the box keeps the old image's coordinates, so it no longer matches the
  // pixels.
  sample.resize_out(320, 240);
  EXPECT_EQ(sample.get_image().size(), cv::Size(320, 240));
  expect_box(sample.get_label_box()[0], 101, 50, 300, 200);
}

TEST(Flips, MirrorImageAndBoxesOnOddDraws) {
  const cv::Mat original = position_image(375, 500);
  cv::Mat mirrored_x, mirrored_y;
  cv::flip(original, mirrored_x, 1);
  cv::flip(original, mirrored_y, 0);
  // Confirms flip code 1 mirrors columns: row 3, column 0 of the mirror is column 499 of the
  // original.
  ASSERT_EQ(mirrored_x.at<cv::Vec3b>(3, 0), original.at<cv::Vec3b>(3, 499));

  data_class h = make_sample(original, {make_box(10, 20, 100, 60)});
  // A raw pointer, not a header: a header would share the buffer, and the
  // flip would then write a buffer of its own.
  const uchar* h_buffer = h.get_image().data;
  // Odd draws make the flip act.
  h.random().script({3});
  h.horizonta_flip();
  EXPECT_TRUE(same_pixels(h.get_image(), mirrored_x));
  EXPECT_EQ(h.get_image().data, h_buffer);  // written in place
  // Horizontal mirror maps x to W - x and swaps the ends: 500 - 100 = 400 and 500 - 10 = 490, with
  // y unchanged.
  expect_box(h.get_label_box()[0], 400, 20, 490, 60);

  data_class v = make_sample(original, {make_box(10, 20, 100, 60)});
  v.random().script({7});
  v.vertical_flip();
  EXPECT_TRUE(same_pixels(v.get_image(), mirrored_y));
  // Vertical mirror on 375 rows: 375 - 60 = 315 and 375 - 20 = 355.
  expect_box(v.get_label_box()[0], 10, 315, 100, 355);

  for (auto flip : {&data_class::horizonta_flip, &data_class::vertical_flip}) {
    data_class idle = make_sample(original, {make_box(10, 20, 100, 60)});
    // An even gate leaves image and box alone and still takes exactly one draw.
    idle.random().script({4, sentinel});
    (idle.*flip)();
    EXPECT_TRUE(same_pixels(idle.get_image(), original));
    expect_box(idle.get_label_box()[0], 10, 20, 100, 60);
    EXPECT_EQ(idle.random().draw(), sentinel);
  }
}

// In these cases the first draw picks the gates: 0 leads to the vertical gate alone, 1 to the
// horizontal gate alone, 2 and 7 to both, vertical first, and 3 and 9 to none, with no further
// draw. Each gate then flips on an odd draw.
TEST(RandFlip, CodeChoosesTheFlipsAndEachFlipDrawsItsOwnGate) {
  const cv::Mat original = position_image(30, 40);
  struct {
    std::vector<int> draws;
    bool vertical, horizontal;
  } cases[] = {
      {{0, 1}, true, false},     {{0, 2}, false, false},   {{1, 5}, false, true},
      {{6, 0}, false, false},    {{2, 1, 1}, true, true},  {{2, 1, 0}, true, false},
      {{7, 0, 3}, false, true},  {{3}, false, false},      {{9}, false, false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("first draw " + std::to_string(t.draws[0]));
    data_class sample = make_sample(original, {make_box(1, 2, 11, 12)});
    std::vector<int> draws = t.draws;
    draws.push_back(sentinel);
    sample.random().script(draws);
    sample.rand_flip();

    // The expected result applies the same mirrors to a clone; for the vertical one ymin becomes
    // 30 - 12 = 18.
    cv::Mat expected = original.clone();
    box b = make_box(1, 2, 11, 12);
    if (t.vertical) {
      cv::flip(expected, expected, 0);
      b.ymin = 30 - 12;
      b.ymax = 30 - 2;
    }
    if (t.horizontal) {
      cv::flip(expected, expected, 1);
      b.xmin = 40 - 11;
      b.xmax = 40 - 1;
    }
    EXPECT_TRUE(same_pixels(sample.get_image(), expected));
    expect_box(sample.get_label_box()[0], b.xmin, b.ymin, b.xmax, b.ymax);
    EXPECT_EQ(sample.random().draw(), sentinel);  // exactly the scripted draws were used
  }
}

// Each case fills the box's pixels and checks that the turned box covers exactly the turned
// pixels.
TEST(RandRotate90, BoxesLandWhereTheirPixelsGo) {
  const int rows = 60, cols = 100;
  const box drawn = make_box(10, 5, 40, 25);
  struct {
    int draw;
    // Given as width then height, so {rows, cols} is 60 wide and 100 high: a quarter turn swaps
    // the dimensions, and a half turn keeps them.
    cv::Size size;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      {3, {rows, cols}, 60 - 25, 10, 60 - 5, 40},   // clockwise: x -> H - y, y -> x
      {4, {cols, rows}, 100 - 40, 60 - 25, 100 - 10, 60 - 5},
      {11, {rows, cols}, 5, 100 - 40, 25, 100 - 10},  // counter-clockwise: x -> y, y -> W - x
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("draw " + std::to_string(t.draw));
    data_class sample = make_sample(filled_box_image(rows, cols, drawn), {drawn});
    sample.random().script({t.draw, sentinel});
    sample.rand_rotate_90();
    const cv::Mat image = sample.get_image();
    ASSERT_EQ(image.size(), t.size);
    const box moved = sample.get_label_box()[0];
    expect_box(moved, t.xmin, t.ymin, t.xmax, t.ymax);
    // Redrawing the moved box on a blank image of the new size must give the same pixels, so the
    // box follows the image exactly.
    EXPECT_TRUE(same_pixels(image, filled_box_image(image.rows, image.cols, moved)));
    EXPECT_EQ(sample.random().draw(), sentinel);
  }
}

TEST(RandRotate90, TurnsInTheNamedDirection) {
  const cv::Mat original = position_image(60, 100);
  struct {
    int draw;
    int code;  // -1: no turn
  } cases[] = {{0, -1}, {1, -1}, {2, -1}, {3, cv::ROTATE_90_CLOCKWISE}, {4, cv::ROTATE_180},
               {5, cv::ROTATE_90_COUNTERCLOCKWISE}, {8, -1}};
  for (const auto& t : cases) {
    SCOPED_TRACE("draw " + std::to_string(t.draw));
    data_class sample = make_sample(original, {});
    sample.random().script({t.draw});
    sample.rand_rotate_90();
    const cv::Mat image = sample.get_image();
    if (t.code < 0) {
      EXPECT_TRUE(same_pixels(image, original));
      continue;
    }
    cv::Mat expected;
    cv::rotate(original, expected, t.code);
    EXPECT_TRUE(same_pixels(image, expected));
  }
  // Clockwise: the top-left pixel ends at the top-right corner.
  data_class sample = make_sample(original, {});
  sample.random().script({3});
  sample.rand_rotate_90();
  // After the clockwise turn the image is 60 wide, so the top-right column is 59.
  EXPECT_EQ(sample.get_image().at<cv::Vec3b>(0, 59), original.at<cv::Vec3b>(0, 0));
}

// Magnitude draw 40 gives 45 degrees, and 0 or 41 give 5. Draw 81 also gives 45, and its 20 .. 80
// box reaches 50 +- 30 * sqrt(2), 7.57 .. 92.43, truncated to 7 and 92. In the first case 50 +-
// 14.14 gives 35 and 64.
TEST(RandRotateAngle, BoxesBecomeTheClippedEnclosingBox) {
  // 100 x 100, centre (50, 50). Draws: gate, magnitude % 41 + 5, sign.
  struct {
    std::vector<int> draws;
    box source;
    bool kept;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      // +45: half-diagonal 10 * sqrt(2) around the centre.
      {{1, 40, 0}, make_box(40, 40, 60, 60), true, 35, 35, 64, 64},
      // 30 * (cos 5 + sin 5) = 32.5005 either way of the centre.
      {{1, 0, 0}, make_box(20, 20, 80, 80), true, 17, 17, 82, 82},
      {{1, 41, 1}, make_box(20, 20, 80, 80), true, 17, 17, 82, 82},
      {{3, 81, 2}, make_box(20, 20, 80, 80), true, 7, 7, 92, 92},
      // The corner box turns about the centre: its enclosing box reaches
      // x = -20.7 on the left and is clipped at 0.
      {{1, 40, 0}, make_box(0, 0, 30, 30), true, 0, 28, 21, 71},
      {{1, 40, 1}, make_box(0, 0, 30, 30), true, 28, 0, 71, 21},
      // Wholly left of the frame after the turn.
      {{1, 40, 0}, make_box(0, 0, 5, 5), false, 0, 0, 0, 0},
  };
  int index = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    data_class sample = make_sample(position_image(100, 100), {t.source});
    std::vector<int> draws = t.draws;
    draws.push_back(sentinel);
    sample.random().script(draws);
    sample.rand_rotate_angle();
    // Rotating by an angle keeps the frame size; corners that leave it are clipped.
    EXPECT_EQ(sample.get_image().size(), cv::Size(100, 100));
    expect_kept_or_dropped(sample.get_label_box(), t.kept, t.source, t.xmin, t.ymin, t.xmax,
                           t.ymax);
    // The gate, magnitude and sign each take one draw, and no more are taken.
    EXPECT_EQ(sample.random().draw(), sentinel);
  }
}

TEST(RandRotateAngle, TurnedPixelsStayInsideTheTurnedBox) {
  const int rows = 80, cols = 120;
  const box drawn = make_box(30, 10, 90, 40);
  for (const std::vector<int>& draws : std::vector<std::vector<int>>{{1, 20, 0}, {1, 33, 1}, {1, 0, 1}}) {
    SCOPED_TRACE("magnitude draw " + std::to_string(draws[1]) + ", sign draw " + std::to_string(draws[2]));
    data_class sample = make_sample(filled_box_image(rows, cols, drawn), {drawn});
    sample.random().script(draws);
    sample.rand_rotate_angle();
    const cv::Mat image = sample.get_image();
    ASSERT_EQ(image.size(), cv::Size(cols, rows));
    ASSERT_EQ(sample.get_label_box().size(), 1u);
    const box b = sample.get_label_box()[0];
    cv::Mat lit;
    cv::findNonZero(image > 0, lit);
    // The bounding rectangle of the lit pixels, with an exclusive right and bottom edge, is
    // compared with the turned box.
    const cv::Rect extent = cv::boundingRect(lit);
    // Interpolation may light a pixel beside an edge; truncation may cut one.
    EXPECT_GE(extent.x, b.xmin - 1);
    EXPECT_GE(extent.y, b.ymin - 1);
    EXPECT_LE(extent.x + extent.width, b.xmax + 2);
    EXPECT_LE(extent.y + extent.height, b.ymax + 2);
    EXPECT_LE(b.xmax - b.xmin, extent.width + 2);
    EXPECT_LE(b.ymax - b.ymin, extent.height + 2);
  }
}

TEST(RandRotateAngle, EvenGateChangesNothingAfterOneDraw) {
  const cv::Mat original = position_image(50, 70);
  data_class sample = make_sample(original, {make_box(1, 2, 3, 4)});
  // Draw 8 is even, so the operation stops after the gate draw.
  sample.random().script({8, sentinel});
  sample.rand_rotate_angle();
  EXPECT_TRUE(same_pixels(sample.get_image(), original));
  expect_box(sample.get_label_box()[0], 1, 2, 3, 4);
  EXPECT_EQ(sample.random().draw(), sentinel);
}

TEST(Geometry, ClassificationBoxesAreNeverMoved) {
  // Draws that make every random operation act.
  const std::vector<std::pair<std::string, std::function<void(data_class&)>>> operations = {
      {"rand_scale", [](data_class& s) { s.random().script({0}); s.rand_scale(); }},
      {"resize_to_out", [](data_class& s) { s.resize_to_out(64, 48); }},
      {"horizonta_flip", [](data_class& s) { s.random().script({1}); s.horizonta_flip(); }},
      {"vertical_flip", [](data_class& s) { s.random().script({1}); s.vertical_flip(); }},
      {"rand_flip", [](data_class& s) { s.random().script({2, 1, 1}); s.rand_flip(); }},
      {"rand_rotate_90", [](data_class& s) { s.random().script({3}); s.rand_rotate_90(); }},
      {"rand_rotate_angle", [](data_class& s) { s.random().script({1, 40, 0}); s.rand_rotate_angle(); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    const cv::Mat original = position_image(30, 40);
    // This box lies partly outside the 40 x 30 image; a detection sample would have it clipped or
    // moved, but here it must come back unchanged.
    data_class sample = make_sample(original, {make_box(-5, 3, 50, 20)}, CLASSIFICATION);
    operation(sample);
    EXPECT_FALSE(same_pixels(sample.get_image(), original));  // the operation acted
    expect_box(sample.get_label_box()[0], -5, 3, 50, 20);
  }
}

TEST(BoxArithmetic, ExtremeBoxesAndSizesAreClampedNeverOverflow) {
  // Every result is clamped to +-box_coordinate_limit; the sums and
  // differences behind them pass the int range (a UB the sanitizer run
  // would stop at).
  constexpr int limit = vintrel::box_coordinate_limit;
  // Every corner at an int extreme, so any width, sum or mirror of it passes the int range.
  const box huge = make_box(INT_MIN, INT_MIN, INT_MAX, INT_MAX);
  // Scaled down from 4 x 4 to 1 x 1: INT_MIN / 4 = -536870912 and INT_MAX / 4 = 536870911.75
  // truncated, both inside the limit, so those are not clamped.
  const struct {
    const char* what;
    cv::Mat image;
    box source;
    std::function<void(data_class&)> operation;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      // (2^20 / 1) * 2048 = 2^31: one past INT_MAX.
      {"1 x 1 image of a 2^20 box to 2048 x 2048", position_image(1, 1), make_box(0, 0, 1 << 20, 1 << 20),
       [](data_class& s) { s.resize_to_out(2048, 2048); }, 0, 0, limit, limit},
      {"int extremes scaled up", position_image(1, 1), huge, [](data_class& s) { s.resize_to_out(3, 2); },
       -limit, -limit, limit, limit},
      {"int extremes scaled down", position_image(4, 4), huge, [](data_class& s) { s.resize_to_out(1, 1); },
       -536870912, -536870912, 536870911, 536870911},
      {"horizontal mirror", position_image(10, 10), huge,
       [](data_class& s) {
         // The horizontal mirror clamps only x; y is left at INT_MIN and INT_MAX untouched.
         s.random().script({1});
         s.horizonta_flip();
       },
       -limit, INT_MIN, limit, INT_MAX},
      {"vertical mirror", position_image(10, 10), make_box(0, -5, 1, INT_MAX),
       [](data_class& s) {
         // On 10 rows, ymax INT_MAX mirrors to 10 - INT_MAX and is clamped to -limit, while ymin
         // -5 mirrors to 10 + 5 = 15.
         s.random().script({1});
         s.vertical_flip();
       },
       0, -limit, 1, 15},
      {"quarter turn clockwise", position_image(10, 20), huge,
       [](data_class& s) {
         s.random().script({3});
         s.rand_rotate_90();
       },
       -limit, -limit, limit, limit},
      {"quarter turn counter-clockwise", position_image(10, 20), make_box(INT_MAX, 1, INT_MAX, 2),
       [](data_class& s) {
         // Counter-clockwise on 20 columns: x takes the old y (1 and 2), and y becomes 20 -
         // INT_MAX for both ends, clamped to -limit.
         s.random().script({5});
         s.rand_rotate_90();
       },
       1, -limit, 2, -limit},
      {"half turn", position_image(10, 20), huge,
       [](data_class& s) {
         s.random().script({4});
         s.rand_rotate_90();
       },
       -limit, -limit, limit, limit},
      {"border around a small image", position_image(2, 2), make_box(INT_MAX, INT_MIN, INT_MAX, INT_MIN),
       [](data_class& s) { s.center_crop(8, 8, 0.0); }, 0, 0, 0, 0},
      {"random scale", position_image(10, 10), huge,
       [](data_class& s) {
         // Draw 9 scales by 1.4, which would take the int extremes past the range without the
         // clamp.
         s.random().script({9});
         s.rand_scale();
       },
       -limit, -limit, limit, limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    data_class sample = make_sample(c.image, {c.source});
    c.operation(sample);
    // This case expects no box at all, so the table's corner values go unused.
    if (std::string(c.what) == "border around a small image") {
      // Shifted by the border and then clipped away: nothing is left.
      EXPECT_TRUE(sample.get_label_box().empty());
      continue;
    }
    ASSERT_EQ(sample.get_label_box().size(), 1u);
    expect_box(sample.get_label_box()[0], c.xmin, c.ymin, c.xmax, c.ymax);
  }
}
