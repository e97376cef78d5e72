#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/affine.h"
#include "data/data_class.h"

#include "support/fixtures.h"

using fixtures::expect_box;
using fixtures::expect_kept_or_dropped;
using fixtures::make_box;
using fixtures::make_sample;
using fixtures::same_pixels;

namespace {

constexpr vintrel::pad_levels pad = vintrel::uniform_pad(114);
const vintrel::affine_amounts neutral{0.0, 0.0, 0.0, 0.0};

cv::Mat noise_image(int rows, int cols, int seed) {
  cv::Mat image(rows, cols, CV_8UC3);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

cv::Point2d mapped(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// The largest gap between the empirical distribution of `values` and the
// uniform one on [low, high] (the one-sample Kolmogorov-Smirnov statistic).
double ks_uniform(std::vector<double> values, double low, double high) {
  std::sort(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  double largest = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double cdf = std::clamp((values[i] - low) / (high - low), 0.0, 1.0);
    largest = std::max({largest, (static_cast<double>(i) + 1) / n - cdf, cdf - static_cast<double>(i) / n});
  }
  return largest;
}

}  // namespace

// ---- the draw ----------------------------------------------------------------

TEST(AffineDraw, NeutralAmountsGiveTheIdentityAndTheSamePixels) {
  vintrel::random_source source(77);
  const vintrel::affine_draw d = vintrel::draw_affine(neutral, source);
  EXPECT_EQ(d.angle, 0.0);
  EXPECT_EQ(d.scale, 1.0);
  EXPECT_EQ(d.shear_x, 0.0);
  EXPECT_EQ(d.shear_y, 0.0);
  EXPECT_EQ(d.centre_x, 0.5);
  EXPECT_EQ(d.centre_y, 0.5);
  // Odd sides: the centre is a half pixel, and still cancels exactly.
  for (const cv::Size size : {cv::Size(64, 48), cv::Size(33, 17), cv::Size(3, 2)}) {
    EXPECT_TRUE(vintrel::is_identity(vintrel::affine_matrix(d, size, size))) << size;
    const cv::Mat picture = noise_image(size.height, size.width, size.width);
    data_class sample = make_sample(picture, {make_box(0, 0, size.width, size.height)});
    sample.random_affine(neutral, pad);
    EXPECT_TRUE(same_pixels(sample.get_image(), picture)) << size;
    ASSERT_EQ(sample.get_label_box().size(), 1u);
    expect_box(sample.get_label_box()[0], 0, 0, size.width, size.height);
  }
}

TEST(AffineDraw, TakesItsSixDrawsInTheDocumentedOrder) {
  // uniform_between turns two draws (high, low bits) into a unit value;
  // a high draw of k * 2^28 gives k / 8, so each parameter gets its own.
  std::vector<int> script;
  for (int k = 0; k < 6; ++k) script.insert(script.end(), {(k + 1) * (1 << 28), 0});
  vintrel::random_source source(1);
  source.script(script);
  const vintrel::affine_draw d = vintrel::draw_affine({40.0, 0.2, 0.5, 10.0}, source);
  auto at = [](double low, double high, int k) { return low + (high - low) * (k + 1) / 8.0; };
  EXPECT_DOUBLE_EQ(d.angle, at(-40, 40, 0));
  EXPECT_DOUBLE_EQ(d.scale, at(0.5, 1.5, 1));
  EXPECT_DOUBLE_EQ(d.shear_x, at(-10, 10, 2));
  EXPECT_DOUBLE_EQ(d.shear_y, at(-10, 10, 3));
  EXPECT_DOUBLE_EQ(d.centre_x, at(0.3, 0.7, 4));
  EXPECT_DOUBLE_EQ(d.centre_y, at(0.3, 0.7, 5));
}

TEST(AffineDraw, EachParameterIsUniformOverItsRange) {
  const vintrel::affine_amounts amounts{30.0, 0.25, 0.4, 12.0};
  vintrel::random_source source(2024);
  const int n = 4000;
  std::array<std::vector<double>, 6> values;
  for (int i = 0; i < n; ++i) {
    const vintrel::affine_draw d = vintrel::draw_affine(amounts, source);
    const double each[] = {d.angle, d.scale, d.shear_x, d.shear_y, d.centre_x, d.centre_y};
    for (std::size_t k = 0; k < 6; ++k) values[k].push_back(each[k]);
  }
  const struct {
    const char* name;
    double low, high;
  } ranges[] = {{"angle", -30, 30}, {"scale", 0.6, 1.4}, {"shear_x", -12, 12},
                {"shear_y", -12, 12}, {"centre_x", 0.25, 0.75}, {"centre_y", 0.25, 0.75}};
  // The 0.1 % critical value of the statistic at n = 4000: 1.95 / sqrt(n).
  const double limit = 1.95 / std::sqrt(n);
  for (std::size_t k = 0; k < 6; ++k) {
    const auto& r = ranges[k];
    const auto [low, high] = std::minmax_element(values[k].begin(), values[k].end());
    EXPECT_GE(*low, r.low) << r.name;
    EXPECT_LT(*high, r.high) << r.name;
    EXPECT_LT(ks_uniform(values[k], r.low, r.high), limit) << r.name;
    // The test can tell: a range half as wide is far off.
    const double middle = (r.low + r.high) / 2, quarter = (r.high - r.low) / 4;
    EXPECT_GT(ks_uniform(values[k], middle - quarter, middle + quarter), limit) << r.name;
  }
  // Independent parameters: the correlation of neighbours in the draw order
  // stays within a few standard errors (1 / sqrt(n)) of 0.
  for (std::size_t k = 0; k + 1 < 6; ++k) {
    cv::Mat pair(n, 2, CV_64F);
    for (int i = 0; i < n; ++i) {
      pair.at<double>(i, 0) = values[k][static_cast<std::size_t>(i)];
      pair.at<double>(i, 1) = values[k + 1][static_cast<std::size_t>(i)];
    }
    cv::Mat covariance, mean;
    cv::calcCovarMatrix(pair, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS);
    const double correlation = covariance.at<double>(0, 1) /
                               std::sqrt(covariance.at<double>(0, 0) * covariance.at<double>(1, 1));
    EXPECT_LT(std::abs(correlation), 4 / std::sqrt(n)) << ranges[k].name << " and " << ranges[k + 1].name;
  }
}

// ---- the matrix ----------------------------------------------------------------

TEST(AffineMatrix, MovesChosenPointsAsTheDefinitionSays) {
  // On a 100 x 60 picture (centre (50, 30)) unless the output differs.
  const struct {
    const char* name;
    vintrel::affine_draw draw;
    cv::Size input, output;
    cv::Point2d from, to;
  } cases[] = {
      {"the centre stays", {33, 1.3, 7, -5, 0.5, 0.5}, {100, 60}, {100, 60}, {50, 30}, {50, 30}},
      // getRotationMatrix2D: a positive angle turns counter-clockwise on
      // the screen, so a point right of the centre moves up.
      {"a quarter turn", {90, 1, 0, 0, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 30}, {50, 20}},
      {"a turn of -30", {-30, 1, 0, 0, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 30}, {50 + 10 * std::cos(M_PI / 6), 35}},
      {"scale 2", {0, 2, 0, 0, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 25}, {70, 20}},
      {"shear in x by 45", {0, 1, 45, 0, 0.5, 0.5}, {100, 60}, {100, 60}, {50, 40}, {60, 40}},
      {"shear in y by 45", {0, 1, 0, 45, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 30}, {60, 40}},
      {"translation", {0, 1, 0, 0, 0.25, 0.75}, {100, 60}, {100, 60}, {50, 30}, {25, 45}},
      // Scale, then shear: (10, 0) scaled to (20, 0), sheared in y to (20, 20).
      {"scale before shear", {0, 2, 0, 45, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 30}, {70, 50}},
      // Turn, then shear: (10, 0) turned to (0, -10), sheared in x to (-10, -10).
      {"turn before shear", {90, 1, 45, 0, 0.5, 0.5}, {100, 60}, {100, 60}, {60, 30}, {40, 20}},
      {"a canvas's centre lands on the output's", {0, 1, 0, 0, 0.5, 0.5}, {200, 120}, {100, 60}, {100, 60}, {50, 30}},
      {"a canvas with a translation", {0, 1, 0, 0, 0.3, 0.6}, {200, 120}, {100, 60}, {110, 50}, {40, 26}},
  };
  for (const auto& c : cases) {
    const cv::Point2d to = mapped(vintrel::affine_matrix(c.draw, c.input, c.output), c.from);
    EXPECT_NEAR(to.x, c.to.x, 1e-9) << c.name;
    EXPECT_NEAR(to.y, c.to.y, 1e-9) << c.name;
  }
}

// ---- the boxes: survival rules ---------------------------------------------------

TEST(AffineBoxes, KeepsBoxesAtLeastTwoPixelsAndATenthVisible) {
  // On a 100 x 100 output, through a translation, or an eighth of a turn
  // about (50, 50) moved left by `shift`.
  auto turned = [](double shift) {
    cv::Matx23d m = cv::getRotationMatrix2D(cv::Point2f(50, 50), 45, 1);
    m(0, 2) -= shift;
    return m;
  };
  const double half_diagonal = 10 * std::sqrt(2.0);
  const struct {
    const char* name;
    box source;
    cv::Matx23d m;
    bool kept;
    int xmin, ymin, xmax, ymax;
  } cases[] = {
      {"inside, unchanged", make_box(10, 10, 30, 30), {1, 0, 0, 0, 1, 0}, true, 10, 10, 30, 30},
      {"2 wide at the left edge", make_box(0, 0, 10, 10), {1, 0, -8, 0, 1, 0}, true, 0, 0, 2, 10},
      {"1.9 wide at the left edge", make_box(0, 0, 10, 10), {1, 0, -8.1, 0, 1, 0}, false, 0, 0, 0, 0},
      {"2 high at the bottom edge", make_box(0, 90, 10, 100), {1, 0, 0, 0, 1, 8}, true, 0, 98, 10, 100},
      {"1.5 high at the bottom edge", make_box(0, 90, 10, 100), {1, 0, 0, 0, 1, 8.5}, false, 0, 0, 0, 0},
      // 40 x 10 with 4 x 10 visible: exactly a tenth.
      {"a tenth visible", make_box(0, 0, 40, 10), {1, 0, -36, 0, 1, 0}, true, 0, 0, 4, 10},
      {"less than a tenth visible", make_box(0, 0, 40, 10), {1, 0, -36.5, 0, 1, 0}, false, 0, 0, 0, 0},
      {"less than a tenth though 8 wide", make_box(0, 0, 100, 10), {1, 0, -92.5, 0, 1, 0}, false, 0, 0, 0, 0},
      {"entirely outside", make_box(10, 10, 30, 30), {1, 0, 200, 0, 1, 0}, false, 0, 0, 0, 0},
      {"corners truncate toward zero", make_box(10, 10, 20, 20), {1, 0, 0.7, 0, 1, 0.7}, true, 10, 10, 20, 20},
      // Corners at 50 +- 10 sqrt 2: the enclosing box of the diamond.
      {"a turned box encloses its corners", make_box(40, 40, 60, 60), turned(0), true, 35, 35, 64, 64},
      // The share is of the enclosing box, 28.28 wide: 3.5 of it is over a
      // tenth, 2.5 under (though 2.5 wide).
      {"3.5 of a turned box visible", make_box(40, 40, 60, 60), turned(50 + half_diagonal - 3.5), true, 0, 35, 3, 64},
      {"2.5 of a turned box visible", make_box(40, 40, 60, 60), turned(50 + half_diagonal - 2.5), false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<box> boxes{c.source};
    vintrel::affine_boxes(boxes, c.m, cv::Size(100, 100));
    expect_kept_or_dropped(boxes, c.kept, c.source, c.xmin, c.ymin, c.xmax, c.ymax);
  }
}

// ---- the boxes follow the content ---------------------------------------------

namespace {

// Four objects of distinct pure colours on a grey ground, apart from each
// other, on a 160 x 120 picture; their boxes cover exactly their pixels.
const std::array<cv::Vec3b, 4> colours = {cv::Vec3b(255, 0, 0), cv::Vec3b(0, 255, 0), cv::Vec3b(0, 0, 255),
                                          cv::Vec3b(255, 0, 255)};

data_class objects_sample() {
  const std::vector<box> boxes = {make_box(10, 8, 50, 40, 1, "a"), make_box(100, 10, 150, 30, 2, "b"),
                                  make_box(20, 70, 40, 112, 3, "c"), make_box(120, 60, 156, 118, 4, "d")};
  cv::Mat picture(120, 160, CV_8UC3, cv::Scalar::all(60));
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const box& b = boxes[k];
    picture(cv::Rect(b.xmin, b.ymin, b.xmax - b.xmin, b.ymax - b.ymin)).setTo(cv::Scalar(colours[k]));
  }
  return make_sample(picture, boxes);
}

// Where each colour's pure pixels lie: their bounding rectangle (closed,
// in pixel positions) and their count.
struct seen_colour {
  int count = 0;
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
};

std::array<seen_colour, 4> pure_pixels(const cv::Mat& picture) {
  std::array<seen_colour, 4> seen;
  for (int y = 0; y < picture.rows; ++y) {
    for (int x = 0; x < picture.cols; ++x) {
      const auto found = std::find(colours.begin(), colours.end(), picture.at<cv::Vec3b>(y, x));
      if (found == colours.end()) continue;
      seen_colour& s = seen[static_cast<std::size_t>(found - colours.begin())];
      ++s.count;
      s.left = std::min(s.left, x);
      s.right = std::max(s.right, x);
      s.top = std::min(s.top, y);
      s.bottom = std::max(s.bottom, y);
    }
  }
  return seen;
}

double snapped(double edge) { return std::abs(edge - std::nearbyint(edge)) < 1e-7 ? std::nearbyint(edge) : edge; }

// A reference from the definition, through cv::transform: the enclosing
// rectangle of the box's mapped corners (edges within 1e-7 of a whole number
// snapped to it), whether it lies inside the output, and whether the rules
// keep the box.
struct reference_box {
  bool inside;
  bool kept;
};

reference_box by_definition(const box& b, const cv::Matx23d& m, cv::Size output) {
  std::vector<cv::Point2d> corners = {{double(b.xmin), double(b.ymin)}, {double(b.xmax), double(b.ymin)},
                                      {double(b.xmin), double(b.ymax)}, {double(b.xmax), double(b.ymax)}};
  cv::transform(corners, corners, m);
  double x0 = HUGE_VAL, x1 = -HUGE_VAL, y0 = HUGE_VAL, y1 = -HUGE_VAL;
  for (const auto& p : corners) {
    x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
  }
  x0 = snapped(x0), x1 = snapped(x1), y0 = snapped(y0), y1 = snapped(y1);
  const double w = std::min<double>(x1, output.width) - std::max(x0, 0.0);
  const double h = std::min<double>(y1, output.height) - std::max(y0, 0.0);
  const bool inside = x0 >= 0 && y0 >= 0 && x1 <= output.width && y1 <= output.height;
  return {inside, w >= 2 && h >= 2 && w * h / ((x1 - x0) * (y1 - y0)) >= 0.1};
}

// Every pure pixel of a kept object inside its box (closed: a corner maps to
// a pixel position), each box edge near its pixels when nothing was clipped
// (the corners of a turned or sheared rectangle touch its enclosing box),
// and each dropped box one the rules drop.
void expect_boxes_follow(const data_class& before, data_class& after, const cv::Matx23d& m, double scale,
                         const std::string& where) {
  data_class source = before;
  const std::vector<box> originals = source.get_label_box();
  const std::array<seen_colour, 4> seen = pure_pixels(after.get_image());
  const cv::Size output = after.get_image().size();
  std::size_t next = 0;
  const std::vector<box> boxes = after.get_label_box();
  for (std::size_t k = 0; k < originals.size(); ++k) {
    const std::string object = where + ", object " + std::to_string(k);
    const reference_box reference = by_definition(originals[k], m, output);
    const bool kept = next < boxes.size() && boxes[next].name == originals[k].name;
    EXPECT_EQ(kept, reference.kept) << object;
    if (!kept) continue;
    const box& b = boxes[next++];
    const seen_colour& s = seen[k];
    EXPECT_GT(s.count, 0) << object << " kept with no pixel of it";
    EXPECT_GE(s.left, b.xmin) << object;
    EXPECT_LE(s.right, b.xmax) << object;
    EXPECT_GE(s.top, b.ymin) << object;
    EXPECT_LE(s.bottom, b.ymax) << object;
    EXPECT_EQ(b.label, originals[k].label) << object;
    if (!reference.inside) continue;
    const double slack = 2 + 2 * scale;
    EXPECT_LE(s.left - b.xmin, slack) << object;
    EXPECT_LE(b.xmax - s.right, slack) << object;
    EXPECT_LE(s.top - b.ymin, slack) << object;
    EXPECT_LE(b.ymax - s.bottom, slack) << object;
  }
  EXPECT_EQ(next, boxes.size()) << where;
}

}  // namespace

TEST(AffineBoxes, FollowTheContentOfChosenTransforms) {
  const struct {
    const char* name;
    vintrel::affine_draw draw;
  } cases[] = {
      {"turn 30", {30, 1, 0, 0, 0.5, 0.5}},
      {"turn -75, scale 0.7", {-75, 0.7, 0, 0, 0.5, 0.5}},
      {"scale 1.4: boxes leave the picture", {0, 1.4, 0, 0, 0.5, 0.5}},
      {"shear x 20, shear y -15", {0, 1, 20, -15, 0.5, 0.5}},
      {"translation to the top left", {0, 1, 0, 0, 0.2, 0.25}},
      {"everything at once", {25, 1.2, -10, 8, 0.65, 0.4}},
      {"half a turn, far right", {180, 0.9, 0, 0, 0.9, 0.5}},
  };
  for (const auto& c : cases) {
    data_class sample = objects_sample();
    const data_class before = sample;
    const cv::Matx23d m = vintrel::affine_matrix(c.draw, sample.get_image().size(), sample.get_image().size());
    cv::Mat picture = vintrel::warp_picture(sample.get_image(), m, sample.get_image().size(), pad);
    std::vector<box> boxes = sample.get_label_box();
    vintrel::affine_boxes(boxes, m, picture.size());
    data_class after = make_sample(picture, boxes);
    expect_boxes_follow(before, after, m, c.draw.scale, c.name);
  }
}

TEST(AffineBoxes, FollowTheContentOfSeededSamples) {
  // The step itself, seeded: its drawn matrix is recomputed from a copy of
  // the stream to check the survivors against the rules.
  const vintrel::affine_amounts amounts{45.0, 0.2, 0.5, 10.0};
  int dropped = 0;
  for (int seed = 0; seed < 60; ++seed) {
    data_class sample = objects_sample();
    sample.seed_random(static_cast<std::uint64_t>(seed));
    const data_class before = sample;
    vintrel::random_source copy = sample.random();
    const vintrel::affine_draw d = vintrel::draw_affine(amounts, copy);
    const cv::Matx23d m = vintrel::affine_matrix(d, {160, 120}, {160, 120});
    sample.random_affine(amounts, pad);
    EXPECT_EQ(sample.random().draw(), copy.draw()) << "seed " << seed << ": the step drew as draw_affine does";
    ASSERT_EQ(sample.get_image().size(), cv::Size(160, 120));
    dropped += static_cast<int>(4 - sample.get_label_box().size());
    expect_boxes_follow(before, sample, m, d.scale, "seed " + std::to_string(seed));
  }
  // The seeds reach the dropping rules too.
  EXPECT_GT(dropped, 0);
}

TEST(AffineBoxes, ClassificationSamplesChangeOnlyTheirPicture) {
  data_class sample = objects_sample();
  sample.set_label_type(CLASSIFICATION);
  sample.seed_random(3);
  const cv::Mat before = sample.get_image().clone();
  sample.random_affine({30, 0.1, 0.5, 0}, pad);
  EXPECT_FALSE(same_pixels(sample.get_image(), before));
  EXPECT_EQ(sample.get_label_box().size(), 4u);
  expect_box(sample.get_label_box()[0], 10, 8, 50, 40);
}

// ---- a mosaic's canvas ------------------------------------------------------------

TEST(AffineCanvas, CutsTheCanvasToItsOutputSizeAroundTheCentre) {
  // A 160 x 120 canvas for an 80 x 60 output: without translation or any
  // other change the output is the canvas's centre window, pixel for pixel.
  const cv::Mat canvas = noise_image(120, 160, 5);
  data_class sample = make_sample(canvas, {make_box(70, 55, 90, 65), make_box(0, 0, 30, 30), make_box(30, 20, 50, 40)});
  sample.set_canvas_output(cv::Size(80, 60));
  sample.random_affine(neutral, pad);
  EXPECT_TRUE(same_pixels(sample.get_image(), canvas(cv::Rect(40, 30, 80, 60))));
  EXPECT_TRUE(sample.canvas_output().empty());
  // The centred box moves by (-40, -30); the corner one leaves; the third
  // keeps 10 x 10 of its 20 x 20.
  const std::vector<box> boxes = sample.get_label_box();
  ASSERT_EQ(boxes.size(), 2u);
  expect_box(boxes[0], 30, 25, 50, 35);
  expect_box(boxes[1], 0, 0, 10, 10);
}

TEST(AffineCanvas, ARandomTransformWarpsToTheOutputSizeOnce) {
  data_class sample = make_sample(noise_image(120, 160, 6), {make_box(60, 40, 100, 80)});
  sample.seed_random(9);
  sample.set_canvas_output(cv::Size(80, 60));
  sample.random_affine({20, 0.1, 0.3, 5}, pad);
  EXPECT_EQ(sample.get_image().size(), cv::Size(80, 60));
  EXPECT_TRUE(sample.canvas_output().empty());
  for (const box& b : sample.get_label_box()) {
    EXPECT_TRUE(b.xmin >= 0 && b.xmax <= 80 && b.ymin >= 0 && b.ymax <= 60);
  }
  // The next affine keeps the output's size.
  sample.random_affine({20, 0.1, 0.3, 5}, pad);
  EXPECT_EQ(sample.get_image().size(), cv::Size(80, 60));
}

TEST(AffineWarp, FillsTheBorderWithThePadInEveryChannel) {
  const cv::Mat picture(40, 40, CV_8UC3, cv::Scalar(10, 20, 30));
  // Half the size about the centre: a 10-pixel frame of pad all round.
  const cv::Matx23d m = vintrel::affine_matrix({0, 0.5, 0, 0, 0.5, 0.5}, {40, 40}, {40, 40});
  const cv::Mat warped = vintrel::warp_picture(picture, m, {40, 40}, pad);
  EXPECT_EQ(warped.at<cv::Vec3b>(0, 0), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(warped.at<cv::Vec3b>(39, 20), cv::Vec3b(114, 114, 114));
  EXPECT_EQ(warped.at<cv::Vec3b>(20, 20), cv::Vec3b(10, 20, 30));
  const cv::Mat frame = warped.rowRange(0, 9);
  EXPECT_EQ(cv::countNonZero(frame.reshape(1) != 114), 0);
}

// ---- configuration --------------------------------------------------------------

TEST(AffineAmounts, RefusesValuesOutsideTheirRangesByName) {
  const double nan = std::nan("");
  const struct {
    vintrel::affine_amounts amounts;
    const char* words;
  } refused[] = {
      {{-1, 0.1, 0.5, 0}, "random_affine: degrees -1 must be a finite number of at least 0 and at most 180"},
      {{180.5, 0.1, 0.5, 0}, "degrees 180.5"},
      {{nan, 0.1, 0.5, 0}, "degrees nan"},
      {{0, 0.51, 0.5, 0}, "translate 0.51 must be a finite number of at least 0 and at most 0.5"},
      {{0, HUGE_VAL, 0.5, 0}, "translate inf"},
      {{0, 0.1, 1, 0}, "scale 1 must be a finite number of at least 0 and below 1"},
      {{0, 0.1, -0.1, 0}, "scale -0.1"},
      {{0, 0.1, 0.5, 90}, "shear 90 must be a finite number of at least 0 and below 90"},
      {{0, 0.1, 0.5, -HUGE_VAL}, "shear -inf"},
  };
  for (const auto& r : refused) {
    try {
      vintrel::check_affine_amounts(r.amounts);
      ADD_FAILURE() << "accepted: " << r.words;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(r.words), std::string::npos) << e.what();
    }
  }
  // The ends that are allowed.
  EXPECT_NO_THROW(vintrel::check_affine_amounts({180, 0.5, 0.999, 89.9}));
  EXPECT_NO_THROW(vintrel::check_affine_amounts(neutral));
}
