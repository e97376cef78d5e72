/*
 * Checks the colour steps against pixel values worked out by hand, and checks how random draws for
 * them are spread. A jitter_draw lists adjustments in the order they run, with one value per slot,
 * and count says how many slots are used. Some tests fill a draw by hand and pass it to
 * apply_color_jitter, which changes the image in place. Others get a draw from draw_color_jitter,
 * using per-adjustment strengths and a seeded random_source. apply_hsv_factors is checked with an
 * 8-bit HSV round trip, and both apply functions must refuse pictures that are not 8-bit with
 * three channels.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/color_jitter.h"

namespace {

using vintrel::jitter_adjustment;

// A one-row picture of the given BGR pixels.
cv::Mat row_of(const std::vector<cv::Vec3b>& pixels) {
  // The picture has one row and one column per pixel, with channels in BGR order, as OpenCV stores
  // them.
  cv::Mat image(1, static_cast<int>(pixels.size()), CV_8UC3);
  for (std::size_t i = 0; i < pixels.size(); ++i) image.at<cv::Vec3b>(0, static_cast<int>(i)) = pixels[i];
  return image;
}

// The steps run in the order listed, and after must give one expected pixel for each pixel in
// before.
struct chosen_jitter {
  const char* name;
  std::vector<std::pair<jitter_adjustment, double>> steps;
  std::vector<cv::Vec3b> before;
  std::vector<cv::Vec3b> after;
};

// Values worked out by hand from the definitions (rounding half to even,
// saturating at 0 and 255).
const chosen_jitter chosen[] = {
    {"brightness rounds and saturates", {{jitter_adjustment::brightness, 1.5}},
     {{101, 101, 101}, {200, 10, 0}}, {{152, 152, 152}, {255, 15, 0}}},
    {"contrast blends with the grey mean", {{jitter_adjustment::contrast, 0.5}},
     {{0, 0, 0}, {100, 100, 100}}, {{25, 25, 25}, {75, 75, 75}}},
    // grey of pure red: 0.299 * 255 = 76.245
    {"saturation 0 is the pixel's grey", {{jitter_adjustment::saturation, 0.0}}, {{0, 0, 255}}, {{76, 76, 76}}},
    {"saturation 2 pushes away from it", {{jitter_adjustment::saturation, 2.0}}, {{0, 0, 255}}, {{0, 0, 255}}},
    {"half a turn of hue takes red to cyan", {{jitter_adjustment::hue, 0.5}}, {{0, 0, 255}}, {{255, 255, 0}}},
    {"a third of a turn takes red to green", {{jitter_adjustment::hue, 1.0 / 3}}, {{0, 0, 255}}, {{0, 255, 0}}},
    {"minus a third takes red to blue", {{jitter_adjustment::hue, -1.0 / 3}}, {{0, 0, 255}}, {{255, 0, 0}}},
    // 100, 255 (clipped); mean 177.5; contrast 0 gives 178 everywhere.
    {"brightness, then contrast", {{jitter_adjustment::brightness, 2.0}, {jitter_adjustment::contrast, 0.0}},
     {{50, 50, 50}, {200, 200, 200}}, {{178, 178, 178}, {178, 178, 178}}},
    // 125 everywhere, then doubled.
    {"contrast, then brightness", {{jitter_adjustment::contrast, 0.0}, {jitter_adjustment::brightness, 2.0}},
     {{50, 50, 50}, {200, 200, 200}}, {{250, 250, 250}, {250, 250, 250}}},
};

// Order matters, as the last two cases show: brightness 2 then contrast 0 gives 178, while
// contrast 0 then brightness 2 gives 250.
TEST(ColorJitter, ChosenAdjustmentsGiveTheDefinitionsValues) {
  for (const chosen_jitter& c : chosen) {
    // The draw starts with a count of 0, and the loop below relies on that, because count names
    // the next free slot.
    vintrel::jitter_draw draw;
    for (const auto& [adjustment, value] : c.steps) {
      // Each step goes into the slot at count, and count then grows by one, so the steps keep
      // their listed order.
      draw.order[static_cast<std::size_t>(draw.count)] = adjustment;
      draw.value[static_cast<std::size_t>(draw.count)] = value;
      ++draw.count;
    }
    cv::Mat image = row_of(c.before);
    vintrel::apply_color_jitter(image, draw);
    for (std::size_t i = 0; i < c.after.size(); ++i) {
      // The case name and pixel index show which hand-worked value failed.
      EXPECT_EQ(image.at<cv::Vec3b>(0, static_cast<int>(i)), c.after[i]) << c.name << ", pixel " << i;
    }
  }
}

// The strengths map to brightness, contrast, saturation and hue in that order. The range checks
// below show a factor of 1 ± s for the first three and a turn of ± s for hue, for example
// brightness 0.4 gives 0.6 .. 1.4.
TEST(ColorJitter, OrdersAreUniformAndOnlyEnabledAdjustmentsDraw) {
  // A fixed seed makes the 24000 draws the same on every run.
  vintrel::random_source source(321);
  std::map<std::string, int> orders;
  const int draws = 24000;
  for (int i = 0; i < draws; ++i) {
    const vintrel::jitter_draw d = vintrel::draw_color_jitter({{0.4, 0.3, 0.2, 0.1}}, source);
    // All four strengths are non-zero, so every draw holds all four adjustments.
    ASSERT_EQ(d.count, 4);
    std::string key;
    for (int k = 0; k < 4; ++k) {
      const auto at = static_cast<std::size_t>(k);
      // The key has one character per adjustment in drawn order, so each of the 24 orders of four
      // gives its own key.
      key += static_cast<char>('0' + static_cast<int>(d.order[at]));
      const double value = d.value[at];
      switch (d.order[at]) {
        case jitter_adjustment::brightness: EXPECT_TRUE(value >= 0.6 && value <= 1.4) << value; break;
        case jitter_adjustment::contrast: EXPECT_TRUE(value >= 0.7 && value <= 1.3) << value; break;
        case jitter_adjustment::saturation: EXPECT_TRUE(value >= 0.8 && value <= 1.2) << value; break;
        case jitter_adjustment::hue: EXPECT_TRUE(value >= -0.1 && value <= 0.1) << value; break;
      }
    }
    ++orders[key];
  }
  // 24 orders of 1000 expected each; a standard deviation of about 31.
  ASSERT_EQ(orders.size(), 24u);
  // The counts are binomial, with n 24000 and p 1/24, so sd = sqrt(24000 · 1/24 · 23/24) ≈ 31. A
  // tolerance of 160 is about five standard deviations.
  for (const auto& [order, count] : orders) EXPECT_NEAR(count, 1000, 160) << order;

  // Only the enabled adjustments come back; all off draws nothing.
  vintrel::random_source a(5), b(5);
  // The zero strengths turn off brightness and saturation, so only contrast and hue can appear, in
  // either order.
  const vintrel::jitter_draw two = vintrel::draw_color_jitter({{0, 0.5, 0, 0.2}}, a);
  ASSERT_EQ(two.count, 2);
  for (int k = 0; k < 2; ++k) {
    const jitter_adjustment adjustment = two.order[static_cast<std::size_t>(k)];
    EXPECT_TRUE(adjustment == jitter_adjustment::contrast || adjustment == jitter_adjustment::hue);
  }
  EXPECT_EQ(vintrel::draw_color_jitter({{0, 0, 0, 0}}, b).count, 0);
  // b still gives the first value of a fresh seed-5 stream, so the all-off draw took nothing from
  // it.
  EXPECT_EQ(b.draw(), vintrel::random_source(5).draw());
}

// Every level a brightness or contrast factor can meet rounds by the
// definition, wherever its pixel lies: a crop view (rows that end where a
// vector of pixels would not) and its standalone copy, and a long
// continuous picture, get the same bytes, each pixel the nearest level of
// x * f + offset. Factors and levels chosen to land near halves.
TEST(ColorJitter, EveryPixelRoundsAlikeInViewsAndCopies) {
  // There are 300 columns, more than 256, so each channel pattern wraps and reaches every level 0
  // .. 255.
  cv::Mat picture(7, 300, CV_8UC3);
  for (int r = 0; r < picture.rows; ++r) {
    for (int c = 0; c < picture.cols; ++c) {
      picture.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>((c + r * 37) % 256),
                                              static_cast<uchar>((c * 3 + r) % 256), static_cast<uchar>(255 - c % 256));
    }
  }
  for (const double factor : {1.1, 0.7, 1.37, 0.919}) {
    for (const jitter_adjustment adjustment : {jitter_adjustment::brightness, jitter_adjustment::contrast}) {
      vintrel::jitter_draw draw;
      draw.count = 1;
      draw.order[0] = adjustment;
      draw.value[0] = factor;
      const std::string where = std::string(adjustment == jitter_adjustment::brightness ? "brightness " : "contrast ") +
                                std::to_string(factor);
      cv::Mat whole = picture.clone();
      // The view starts at column 3, row 1, and uses whole's row stride, so its rows are not
      // contiguous in memory. The clone taken next is contiguous.
      cv::Mat view = whole(cv::Rect(3, 1, 45, 5));
      cv::Mat copy = view.clone();
      // The copy holds the same pixels as the view, so its channel means are also the view's.
      const cv::Scalar means = cv::mean(copy);
      // For contrast the expected offset is (1 − f) times the grey of the mean, weighted 0.114,
      // 0.587 and 0.299 for B, G and R. Brightness adds no offset.
      const double offset =
          adjustment == jitter_adjustment::contrast ? (1 - factor) * (0.114 * means[0] + 0.587 * means[1] + 0.299 * means[2]) : 0;
      vintrel::apply_color_jitter(view, draw);
      vintrel::apply_color_jitter(copy, draw);
      // A NORM_INF of 0 means that every byte of the view equals the same byte of the copy.
      ASSERT_EQ(cv::norm(view, copy, cv::NORM_INF), 0.0) << where;
      for (int r = 0; r < copy.rows; ++r) {
        for (int c = 0; c < copy.cols; ++c) {
          // picture is never changed, and the offset (c + 3, r + 1) maps back to the view's
          // corner. saturate_cast rounds to the nearest level and clamps to 0 .. 255.
          const cv::Vec3b before = picture.at<cv::Vec3b>(r + 1, c + 3);
          for (int k = 0; k < 3; ++k) {
            ASSERT_EQ(copy.at<cv::Vec3b>(r, c)[k], cv::saturate_cast<uchar>(before[k] * factor + offset))
                << where << ", pixel " << r << ", " << c << ", channel " << k;
          }
        }
      }
    }
  }
}

// The factors scale hue, saturation and value in that order, as the cases in the table below show.
struct chosen_hsv {
  const char* name;
  std::array<double, 3> factors;
  cv::Vec3b hsv_before;  // 8-bit HSV, hue 0 .. 179
  cv::Vec3b hsv_after;
};

// Levels that survive the 8-bit HSV round trip unchanged (V 255, S 255 and
// hues that are multiples of 30 are exact), so the table's arithmetic shows.
const chosen_hsv chosen_gains[] = {
    {"hue wraps past 180", {1.75, 1, 1}, {120, 255, 255}, {30, 255, 255}},
    {"a negative hue factor wraps to 0 .. 179", {-0.5, 1, 1}, {60, 255, 255}, {150, 255, 255}},
    {"value is truncated, not rounded", {1, 1, 0.5}, {0, 255, 255}, {0, 255, 127}},
    {"saturation is truncated", {1, 0.5, 1}, {120, 255, 255}, {120, 127, 255}},
    {"saturation clips at 255", {1, 1.6, 1}, {120, 255, 255}, {120, 255, 255}},
};

// Worked hue cases: 120 × 1.75 = 210, which wraps past 180 to 30. 60 × −0.5 = −30, which wraps to
// 150. Value 255 × 0.5 = 127.5, which is truncated to 127.
TEST(RandomHsv, TablesFollowTheDefinitions) {
  for (const chosen_hsv& c : chosen_gains) {
    cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(c.hsv_before[0], c.hsv_before[1], c.hsv_before[2]));
    cv::Mat image;
    // The factors are applied to a BGR image, so the test converts the HSV pixel to BGR first and
    // back to HSV afterwards.
    cv::cvtColor(hsv, image, cv::COLOR_HSV2BGR);
    vintrel::apply_hsv_factors(image, c.factors);
    cv::Mat after;
    cv::cvtColor(image, after, cv::COLOR_BGR2HSV);
    EXPECT_EQ(after.at<cv::Vec3b>(0, 0), c.hsv_after) << c.name;
  }
}

// Both functions must throw for a single-channel 8-bit picture and for a 3-channel float picture.
TEST(ColourSteps, RefuseOtherPictures) {
  cv::Mat grey(2, 2, CV_8UC1, cv::Scalar(9));
  cv::Mat floats(2, 2, CV_32FC3, cv::Scalar(1, 2, 3));
  vintrel::jitter_draw draw;
  // With one step in the draw, apply_color_jitter has work to do, so the throw must come from the
  // picture's type.
  draw.count = 1;
  for (cv::Mat* image : {&grey, &floats}) {
    EXPECT_THROW(vintrel::apply_color_jitter(*image, draw), std::invalid_argument);
    EXPECT_THROW(vintrel::apply_hsv_factors(*image, {1.1, 1, 1}), std::invalid_argument);
  }
}

}  // namespace
