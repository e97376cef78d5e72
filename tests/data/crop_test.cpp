/*
 * Tests the three ways data_class cuts a sample and keeps its boxes in step with the cut.
 * center_crop first pads a smaller image with black borders through cv_copy_mark_boarder, then
 * cuts a centred window. rand_crop takes a scale and a corner from the sample's random source,
 * which tests can script, and leaves the image as a view into its parent. crop_labels moves boxes
 * by a corner, clips them and drops those whose visible share of area falls below the threshold.
 * For CLASSIFICATION labels, boxes are shifted by the border but not cut down. A window below one
 * pixel or a NaN threshold throws before any change or draw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"

#include "support/fixtures.h"

using fixtures::expect_box;
using fixtures::expect_kept_or_dropped;
using fixtures::make_box;
using fixtures::make_sample;
using fixtures::position_image;

namespace {

// reshape(1) splits the three channels into separate values, because countNonZero accepts only
// single-channel input.
bool row_is_black(const cv::Mat& image, int r) { return cv::countNonZero(image.row(r).reshape(1)) == 0; }
bool col_is_black(const cv::Mat& image, int c) { return cv::countNonZero(image.col(c).reshape(1)) == 0; }

}  // namespace

// The picture has 200 rows and 300 columns. The 24 missing rows become 12 black rows at the top
// and 12 at the bottom. The window's left edge is x1 = (300 − 224) / 2 = 38.
TEST(CenterCrop, WideImageGetsRowBordersThenCentredWindow) {
  const cv::Mat original = position_image(200, 300);
  data_class sample = make_sample(original, {make_box(50, 20, 100, 60)});
  sample.center_crop(224, 224, 0.5);

  const cv::Mat image = sample.get_image();
  ASSERT_EQ(image.cols, 224);
  ASSERT_EQ(image.rows, 224);
  for (int r = 0; r < 12; ++r) EXPECT_TRUE(row_is_black(image, r)) << "top row " << r;
  for (int r = 212; r < 224; ++r) EXPECT_TRUE(row_is_black(image, r)) << "bottom row " << r;
  // The window starts at x1 = 38 of the bordered image, whose row 12 is row 0
  // of the original.
  for (int r = 12; r < 212; r += 37) {
    for (int c = 0; c < 224; c += 23) {
      EXPECT_EQ(image.at<cv::Vec3b>(r, c), original.at<cv::Vec3b>(r - 12, c + 38)) << r << "," << c;
    }
  }
  ASSERT_EQ(sample.get_label_box().size(), 1u);
  // The box moves left by x1 = 38 and down by the 12-row border, and stays wholly inside the
  // window.
  expect_box(sample.get_label_box()[0], 50 - 38, 20 + 12, 100 - 38, 60 + 12);
}

// Each side is padded up to 224. When the gap is odd, the extra pixel goes to the bottom or right:
// 219 columns gives 5, split as 2 left and 3 right. Sides of 224 or more get no border.
TEST(CvCopyMarkBoarder, OddDifferenceGoesRightAndBottom) {
  struct {
    int rows, cols;
    int top, bottom, left, right;
  } cases[] = {
      {221, 224, 1, 2, 0, 0},
      {224, 222, 0, 0, 1, 1},
      {223, 219, 0, 1, 2, 3},
      {224, 224, 0, 0, 0, 0},
      {300, 400, 0, 0, 0, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.rows) + " rows x " + std::to_string(t.cols) + " cols");
    // Borders shift boxes whatever the label type.
    data_class sample = make_sample(cv::Mat(t.rows, t.cols, CV_8UC3, cv::Scalar::all(255)),
                                    {make_box(10, 20, 30, 40)}, CLASSIFICATION);
    // Where no border is needed, the buffer must stay the same one, which the pointer compared
    // below shows.
    const uchar* before = sample.get_image().data;
    sample.cv_copy_mark_boarder(224, 224);
    const cv::Mat image = sample.get_image();
    ASSERT_EQ(image.rows, t.rows + t.top + t.bottom);
    ASSERT_EQ(image.cols, t.cols + t.left + t.right);
    for (int r = 0; r < t.top; ++r) EXPECT_TRUE(row_is_black(image, r));
    // The picture is all white, so the first row after the border is not black, and that marks
    // where the border ends.
    EXPECT_FALSE(row_is_black(image, t.top));
    for (int r = 0; r < t.bottom; ++r) EXPECT_TRUE(row_is_black(image, image.rows - 1 - r));
    EXPECT_FALSE(row_is_black(image, image.rows - 1 - t.bottom));
    for (int c = 0; c < t.left; ++c) EXPECT_TRUE(col_is_black(image, c));
    EXPECT_FALSE(col_is_black(image, t.left));
    for (int c = 0; c < t.right; ++c) EXPECT_TRUE(col_is_black(image, image.cols - 1 - c));
    EXPECT_FALSE(col_is_black(image, image.cols - 1 - t.right));
    if (t.top + t.bottom + t.left + t.right == 0) {
      EXPECT_EQ(image.data, before);
    }
    // The boxes move by the left and top borders, even for a CLASSIFICATION sample.
    expect_box(sample.get_label_box()[0], 10 + t.left, 20 + t.top, 30 + t.left, 40 + t.top);
  }
}

// For a window 100 wide and 60 high on 150 × 120, the corner is x1 = (150 − 100) / 2 = 25 and y1 =
// (120 − 60) / 2 = 30. Pixel (0, 0) is therefore original (30, 25), and pixel (59, 99) is original
// (89, 124).
TEST(CenterCrop, LargerImageIsCutAtItsCentreWithoutBorder) {
  const cv::Mat original = position_image(120, 150);
  data_class sample = make_sample(original, {});
  sample.center_crop(100, 60, 0.5);
  const cv::Mat image = sample.get_image();
  ASSERT_EQ(image.size(), cv::Size(100, 60));
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), original.at<cv::Vec3b>(30, 25));
  EXPECT_EQ(image.at<cv::Vec3b>(59, 99), original.at<cv::Vec3b>(89, 124));
}

// The window is exactly the image's size, so the pixels are untouched, but the boxes are still
// clipped.
TEST(CenterCrop, ExactSizeOnlyClipsBoxes) {
  data_class sample = make_sample(position_image(50, 80), {make_box(60, -10, 90, 40), make_box(5, 5, 10, 10)});
  const cv::Mat before = sample.get_image();
  sample.center_crop(80, 50, 0.3);
  EXPECT_EQ(sample.get_image().data, before.data);
  EXPECT_EQ(sample.get_image().size(), before.size());
  const std::vector<box> boxes = sample.get_label_box();
  ASSERT_EQ(boxes.size(), 2u);
  // (60, −10, 90, 40) is clipped to (60, 0, 80, 40). That leaves 800 of 1500 visible, a share of
  // 0.53, which is above 0.3, so the box is kept.
  expect_box(boxes[0], 60, 0, 80, 40);  // 20x40 of 30x50 visible
  expect_box(boxes[1], 5, 5, 10, 10);
}

// A zero or negative side throws and leaves the buffer, the size and the box as they were.
TEST(CenterCrop, WindowBelowOnePixelIsRefusedWithoutChange) {
  for (cv::Size window : {cv::Size(0, 10), cv::Size(10, 0), cv::Size(-3, 5)}) {
    data_class sample = make_sample(position_image(20, 30), {make_box(1, 2, 3, 4)});
    const uchar* before = sample.get_image().data;
    EXPECT_THROW(sample.center_crop(window.width, window.height, 0.5), std::invalid_argument);
    EXPECT_EQ(sample.get_image().data, before);
    EXPECT_EQ(sample.get_image().size(), cv::Size(30, 20));
    expect_box(sample.get_label_box()[0], 1, 2, 3, 4);
  }
}

// Only the 12-row border reaches the box. The 38-column cut is not subtracted, and nothing is
// clipped to the window.
TEST(CenterCrop, ClassificationBoxesAreShiftedButNotClippedAndClassKept) {
  data_class sample = make_sample(position_image(200, 300), {make_box(0, 0, 300, 200)}, CLASSIFICATION);
  sample.set_label_class({7});
  sample.center_crop(224, 224, 0.9);
  // Shifted down by the 12-row border, never clipped to the 224-wide window.
  expect_box(sample.get_label_box()[0], 0, 12, 300, 212);
  EXPECT_EQ(sample.get_label_class(), std::vector<int>{7});
}

TEST(CenterCrop, BorderAroundAnEarlierCropIsBlackNotTheParentsPixels) {
  data_class sample = make_sample(position_image(100, 100), {});
  // A first draw of 0 selects scale 0.5, and the next two draws give the corner (10, 10).
  sample.random().script({0, 10, 10});  // scale 0.5: a 50 x 50 view at (10, 10)
  sample.rand_crop(0.5);
  ASSERT_EQ(sample.get_image().size(), cv::Size(50, 50));
  // Padding the 50 × 50 view to 60 × 60 adds 5 black pixels on each side. It does not use the
  // pixels that lie around the view in its parent.
  sample.center_crop(60, 60, 0.5);
  const cv::Mat image = sample.get_image();
  ASSERT_EQ(image.size(), cv::Size(60, 60));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(row_is_black(image, i));
    EXPECT_TRUE(row_is_black(image, 59 - i));
    EXPECT_TRUE(col_is_black(image, i));
    EXPECT_TRUE(col_is_black(image, 59 - i));
  }
  EXPECT_EQ(image.at<cv::Vec3b>(5, 5), position_image(100, 100).at<cv::Vec3b>(10, 10));
}

// The visible share is compared as a float against the double threshold, and a box is kept when
// share ≥ threshold. 0.7f lies just below 0.7 and is dropped, while 0.3f lies just above 0.3 and
// is kept.
TEST(CropLabels, VisibleShareIsComparedAsFloat) {
  // Window 100 x 100 at the origin; every box is 10 x 10, so its share of
  // area inside is exact in tenths.
  struct {
    box source;
    // The threshold is the least share of the box's area that must lie inside the window.
    double threshold;
    // Marks whether the box should come out of the crop, clipped to the four corners that follow
    // it.
    bool survives;
    int xmin, ymin, xmax, ymax;  // clipped corners when it survives
  } cases[] = {
      {make_box(-3, 0, 7, 10), 0.7, false, 0, 0, 0, 0},       // 0.7f < 0.7
      {make_box(-3, 0, 7, 10), 0.69, true, 0, 0, 7, 10},
      {make_box(-5, 0, 5, 10), 0.5, true, 0, 0, 5, 10},
      {make_box(-5, 0, 5, 10), 0.6, false, 0, 0, 0, 0},
      {make_box(-7, 0, 3, 10), 0.3, true, 0, 0, 3, 10},       // 0.3f > 0.3
      {make_box(95, 95, 105, 105), 0.25, true, 95, 95, 100, 100},  // clipped to cols, not cols - 1
      {make_box(0, 98, 10, 108), 0.2, true, 0, 98, 10, 100},
      {make_box(110, 10, 120, 20), 0.01, false, 0, 0, 0, 0},  // wholly outside
      {make_box(-20, -20, -10, -10), 1e-9, false, 0, 0, 0, 0},
      {make_box(20, 20, 20, 30), 0.0, false, 0, 0, 0, 0},     // zero area: never kept
      {make_box(20, 20, 30, 30), 1.0, true, 20, 20, 30, 30},
      // Nothing visible is never kept, even at thresholds of 0 and below
      // (it would stay as an inverted box such as 0, 0, -10, -10).
      {make_box(-20, -20, -10, -10), 0.0, false, 0, 0, 0, 0},
      {make_box(110, 10, 120, 20), -1.0, false, 0, 0, 0, 0},
      {make_box(-10, 40, 0, 50), 0.0, false, 0, 0, 0, 0},     // touches the left edge only
      {make_box(100, 0, 110, 100), 0.0, false, 0, 0, 0, 0},   // touches the right edge only
      {make_box(30, 20, 10, 40), -5.0, false, 0, 0, 0, 0},    // inverted source
      {make_box(-5, 0, 5, 10), 0.0, true, 0, 0, 5, 10},
  };
  int index = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE("case " + std::to_string(index++));
    data_class sample = make_sample(position_image(100, 100), {t.source});
    // The corner (0, 0) leaves the boxes where they are, so the clipping and the share alone
    // decide each case.
    sample.crop_labels(0, 0, t.threshold);
    expect_kept_or_dropped(sample.get_label_box(), t.survives, t.source, t.xmin, t.ymin, t.xmax,
                           t.ymax);
  }
}

// Each crop must throw on a NaN threshold before it changes the image or the boxes, or takes a
// draw.
TEST(Crops, NaNThresholdIsRefusedBeforeAnythingChanges) {
  const double nan = std::nan("");
  // Lambdas without captures convert to plain function pointers, so the three crops can share one
  // table.
  const std::vector<std::pair<std::string, void (*)(data_class&, double)>> crops = {
      {"center_crop", [](data_class& s, double t) { s.center_crop(40, 30, t); }},
      {"rand_crop", [](data_class& s, double t) { s.rand_crop(t); }},
      {"crop_labels", [](data_class& s, double t) { s.crop_labels(5, 5, t); }},
  };
  for (const auto& [name, crop] : crops) {
    data_class sample = make_sample(position_image(100, 100), {make_box(1, 2, 30, 40)});
    sample.random().script({0, 7, 9});
    try {
      crop(sample, nan);
      // Reached only when the crop returned without throwing.
      ADD_FAILURE() << name << " accepted a NaN threshold";
    } catch (const std::invalid_argument& error) {
      // The message names the crop that refused, so all three use the same wording.
      EXPECT_EQ(std::string(error.what()), name + ": box threshold nan is not a number");
    }
    EXPECT_EQ(sample.get_image().size(), cv::Size(100, 100)) << name;
    expect_box(sample.get_label_box().at(0), 1, 2, 30, 40);
    // The scripted 0 is still the next draw, so rand_crop refused before it drew anything.
    EXPECT_EQ(sample.random().draw(), 0) << name << " drew before refusing";
  }
}

TEST(CropLabels, ExtremeCornersGiveDefinedResults) {
  // Differences of int corners overflow int; they are taken in 64 bits.
  const struct {
    box source;
    double threshold;
    bool survives;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      {make_box(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 0.0, true, 0, 0, 100, 100},
      {make_box(INT_MIN, INT_MIN, INT_MAX, INT_MAX), 1e-12, false, 0, 0, 0, 0},  // share about 2^-50
      {make_box(INT_MAX - 1, 0, INT_MAX, 10), 0.0, false, 0, 0, 0, 0},
      {make_box(INT_MIN, 0, INT_MIN + 1, 10), 0.0, false, 0, 0, 0, 0},
  };
  for (const auto& t : cases) {
    data_class sample = make_sample(position_image(100, 100), {t.source});
    // Moving by INT_MIN only has to finish. Its result is not checked.
    sample.crop_labels(INT_MIN, INT_MIN, t.threshold);
    // Moved by +2^31: nothing of the huge box but its far corner region is
    // in the window any more, so test at the origin too.
    data_class at_origin = make_sample(position_image(100, 100), {t.source});
    at_origin.crop_labels(0, 0, t.threshold);
    expect_kept_or_dropped(at_origin.get_label_box(), t.survives, t.source, t.xmin, t.ymin, t.xmax, t.ymax);
  }
}

// Box b lies wholly outside and is dropped. a and c keep their order, name and label.
TEST(CropLabels, MovesByTheCornerAndKeepsOrder) {
  data_class sample = make_sample(position_image(40, 50),
                                  {make_box(30, 30, 40, 40, 1, "a"), make_box(500, 0, 510, 10, 2, "b"),
                                   make_box(20, 25, 60, 45, 3, "c")});
  sample.crop_labels(20, 20, 0.5);
  const std::vector<box> boxes = sample.get_label_box();
  ASSERT_EQ(boxes.size(), 2u);
  expect_box(boxes[0], 10, 10, 20, 20);
  EXPECT_EQ(boxes[0].name, "a");
  // (20, 25, 60, 45) − (20, 20) = (0, 5, 40, 25).
  expect_box(boxes[1], 0, 5, 40, 25);
  EXPECT_EQ(boxes[1].label, 3);
}

// A first draw of 11 gives 11 % 6 = 5, which is scale 1.0. Nothing is cut, not even the box that
// sticks out, and 4242 is left as the next draw.
TEST(RandCrop, ScaleOneLeavesEverythingAndDrawsOnce) {
  data_class sample = make_sample(position_image(100, 100), {make_box(-5, 0, 5, 10)});
  const uchar* before = sample.get_image().data;
  sample.random().script({11, 4242});  // 11 % 6 = 5: scale 1.0
  sample.rand_crop(0.9);
  EXPECT_EQ(sample.get_image().data, before);
  EXPECT_EQ(sample.get_image().size(), cv::Size(100, 100));
  expect_box(sample.get_label_box()[0], -5, 0, 5, 10);
  EXPECT_EQ(sample.random().draw(), 4242);
}

TEST(RandCrop, ScriptedWindowIsAViewWithCorrectedBoxes) {
  const cv::Mat original = position_image(100, 100);
  data_class sample = make_sample(original, {make_box(90, 10, 100, 20), make_box(0, 0, 40, 40)});
  const cv::Mat parent = sample.get_image();
  // 2 % 6: scale 0.7, window 70 x 70; x1 = 59 % 30 = 29, y1 = 7 % 30 = 7.
  sample.random().script({2, 59, 7});
  sample.rand_crop(0.5);
  cv::Mat image = sample.get_image();
  ASSERT_EQ(image.size(), cv::Size(70, 70));
  // The view's first byte lies 7 rows and 29 three-byte pixels into the parent's buffer.
  EXPECT_EQ(image.data, parent.ptr<uchar>(7) + 29 * 3);
  EXPECT_EQ(image.at<cv::Vec3b>(0, 0), original.at<cv::Vec3b>(7, 29));
  const std::vector<box> boxes = sample.get_label_box();
  // (90, 10, 100, 20) - (29, 7) = (61, 3, 71, 13), clipped to 70: 90% visible.
  // (0, 0, 40, 40) - (29, 7), clipped to (0, 0, 11, 33): 363 of 1600, dropped.
  ASSERT_EQ(boxes.size(), 1u);
  expect_box(boxes[0], 61, 3, 70, 13);

  // The view writes into the image it was cut from.
  image.at<cv::Vec3b>(1, 2) = cv::Vec3b(1, 2, 3);
  // View (1, 2) is parent (1 + 7, 2 + 29).
  EXPECT_EQ(parent.at<cv::Vec3b>(8, 31), cv::Vec3b(1, 2, 3));
}

// The corner can fall in 0 .. 29, since 100 − 70 = 30. Over 300 seeds both ends should appear, and
// none should pass 29.
TEST(RandCrop, CornerStaysBelowTheRightAndBottomEdge) {
  // Scale 0.7 on 100 x 100: the corner draws are taken modulo 30.
  int lowest = 100, highest = -1;
  for (std::uint64_t seed = 0; seed < 300; ++seed) {
    data_class sample = make_sample(position_image(100, 100), {});
    const cv::Mat parent = sample.get_image();
    sample.seed_random(seed);
    // The first draw, 2 + 6·seed, always leaves 2 modulo 6, which keeps the scale at 0.7. The seed
    // changes only the later corner draws.
    const int x_draw = 2 + 6 * static_cast<int>(seed);  // keep the scale at 0.7
    sample.random().script({x_draw});
    sample.rand_crop(0.5);
    const cv::Mat image = sample.get_image();
    ASSERT_EQ(image.size(), cv::Size(70, 70));
    // The corner is read back from the view's byte offset in the parent: the row is offset / step,
    // and the column is (offset % step) / 3.
    const auto offset = static_cast<int>(image.data - parent.data);
    const int y1 = offset / static_cast<int>(parent.step);
    const int x1 = (offset % static_cast<int>(parent.step)) / 3;
    lowest = std::min({lowest, x1, y1});
    highest = std::max({highest, x1, y1});
  }
  EXPECT_EQ(lowest, 0);
  EXPECT_EQ(highest, 29);
}

// A width of 1 × 0.5 gives an empty window. The sample is unchanged, and only the scale draw is
// taken, so 777 is left.
TEST(RandCrop, EmptyWindowLeavesSampleUnchangedAfterOneDraw) {
  // One column at scale 0.5 gives a window 0 columns wide.
  data_class sample = make_sample(position_image(10, 1), {make_box(0, 0, 1, 5)});
  const uchar* before = sample.get_image().data;
  sample.random().script({0, 777});
  sample.rand_crop(0.5);
  EXPECT_EQ(sample.get_image().data, before);
  EXPECT_EQ(sample.get_image().size(), cv::Size(1, 10));
  expect_box(sample.get_label_box()[0], 0, 0, 1, 5);
  EXPECT_EQ(sample.random().draw(), 777);
}

// The window is 50 × 50 at (3, 4), but the box is neither moved nor clipped.
TEST(RandCrop, ClassificationBoxesAreNotCorrected) {
  data_class sample = make_sample(position_image(100, 100), {make_box(0, 0, 10, 10)}, CLASSIFICATION);
  sample.random().script({0, 3, 4});
  sample.rand_crop(0.5);
  EXPECT_EQ(sample.get_image().size(), cv::Size(50, 50));
  expect_box(sample.get_label_box()[0], 0, 0, 10, 10);
}
