/*
 * Checks create_heatmap and get_heatmap against reference_maps, a plain loop rebuilding the five
 * CV_32FC1 target maps. Map 0 is a Gaussian around each box centre, taking the maximum over boxes;
 * maps 1 to 4 hold x and y centre offsets and log width and height, written only at each box's
 * centre cell. The grid is the image size divided by downscale, truncated, and box corners are
 * divided the same way before their centre is taken. Further tests pin grid sizes, centres off the
 * grid, refused arguments with exact messages, int-extreme boxes, and buffer sharing with maps
 * handed out earlier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "support/fixtures.h"

using fixtures::make_box;
using fixtures::make_sample;

namespace {

constexpr int downscale = 4;
constexpr float sigma = 2.65f;

// The five target maps computed cell by cell, as plain loops.
std::vector<cv::Mat> reference_maps(int image_rows, int image_cols, const std::vector<box>& boxes,
                                    int scale, float s) {
  const int rows = image_rows / scale, cols = image_cols / scale;
  std::vector<cv::Mat> maps;
  for (int m = 0; m < 5; ++m) maps.push_back(cv::Mat::zeros(rows, cols, CV_32FC1));
  // Negative, so the Gaussian is 1 at the centre and falls off with squared distance.
  const float q = -2 * s * s;
  for (const box& b : boxes) {
    // Integer division runs before the conversion: with scale 4, box 10 .. 30 becomes 2 .. 7,
    // centre 4.5 and not 5.
    const float xmin = b.xmin / scale, ymin = b.ymin / scale, xmax = b.xmax / scale, ymax = b.ymax / scale;
    const float cx = (xmin + xmax) * 0.5f, cy = (ymin + ymax) * 0.5f;
    for (int i = 0; i < rows; ++i) {
      for (int j = 0; j < cols; ++j) {
        const float dx = j - cx, dy = i - cy;
        const float d = dx * dx + dy * dy;
        const auto g = static_cast<float>(std::exp(d * (1.0 / q)));
        maps[0].at<float>(i, j) = std::max(maps[0].at<float>(i, j), g);
      }
    }
    // The cast truncates toward zero, so centre 4.5 lands in cell 4.
    const int r = static_cast<int>(cy), c = static_cast<int>(cx);
    // A centre outside the grid still adds its Gaussian to map 0 but writes no offsets or sizes.
    if (r < 0 || r >= rows || c < 0 || c >= cols) continue;
    // The pixel centre in cells minus the cell-space centre: for box 10 .. 30, 20 / 4 - 4.5 = 0.5.
    maps[1].at<float>(r, c) = static_cast<float>((b.xmin + b.xmax) * 0.5) / scale - cx;
    maps[2].at<float>(r, c) = static_cast<float>((b.ymin + b.ymax) * 0.5) / scale - cy;
    // The 0.0001 keeps a zero-width box finite: log(0.0001) = -9.21034.
    maps[3].at<float>(r, c) = static_cast<float>(std::log(static_cast<int>(xmax - xmin) + 0.0001));
    maps[4].at<float>(r, c) = static_cast<float>(std::log(static_cast<int>(ymax - ymin) + 0.0001));
  }
  return maps;
}

void expect_maps_match(const std::vector<cv::Mat>& got, const std::vector<cv::Mat>& want) {
  ASSERT_EQ(got.size(), 5u);
  for (int m = 0; m < 5; ++m) {
    ASSERT_EQ(got[m].type(), CV_32FC1) << "map " << m;
    ASSERT_EQ(got[m].size(), want[m].size()) << "map " << m;
    for (int i = 0; i < got[m].rows; ++i) {
      for (int j = 0; j < got[m].cols; ++j) {
        const float g = got[m].at<float>(i, j), w = want[m].at<float>(i, j);
        // Relative tolerance, with at least 1e-6 absolute for small values.
        ASSERT_NEAR(g, w, 1e-6 * std::max(1.0f, std::fabs(w))) << "map " << m << " cell " << i << "," << j;
      }
    }
  }
}

data_class heatmap_sample(int rows, int cols, std::vector<box> boxes) {
  return make_sample(cv::Mat::zeros(rows, cols, CV_8UC3), std::move(boxes));
}

}  // namespace

// Box 10 .. 30 has centre 4.5: cell (4, 4) is 0.5 away in squared distance and q = -14.045, so the
// peak is exp(-0.5 / 14.045) = 0.96503. Box 10, 12, 30, 13 has height 0 in cells, so its log
// height is -9.21034 and its y offset is 12.5 / 4 - 3 = 0.125.
TEST(CreateHeatmap, WorkedBoxes) {
  struct {
    box b;
    int row, col;  // centre cell
    float peak, x_offset, y_offset, log_width, log_height;
  } cases[] = {
      {make_box(8, 8, 24, 24), 4, 4, 1.0f, 0.0f, 0.0f, 1.38632f, 1.38632f},
      {make_box(10, 10, 30, 30), 4, 4, 0.96503f, 0.5f, 0.5f, 1.60946f, 1.60946f},
      {make_box(10, 12, 30, 13), 3, 4, 0.98236f, 0.5f, 0.125f, 1.60946f, -9.21034f},
      {make_box(10, 10, 11, 30), 4, 2, 0.98236f, 0.625f, 0.5f, -9.21034f, 1.60946f},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("box " + std::to_string(t.b.xmin) + "," + std::to_string(t.b.ymin) + "," +
                 std::to_string(t.b.xmax) + "," + std::to_string(t.b.ymax));
    data_class sample = heatmap_sample(64, 64, {t.b});
    sample.create_heatmap(downscale, sigma);
    const std::vector<cv::Mat> maps = sample.get_heatmap();
    expect_maps_match(maps, reference_maps(64, 64, {t.b}, downscale, sigma));
    EXPECT_NEAR(maps[0].at<float>(t.row, t.col), t.peak, 1e-5);
    EXPECT_NEAR(maps[1].at<float>(t.row, t.col), t.x_offset, 1e-6);
    EXPECT_NEAR(maps[2].at<float>(t.row, t.col), t.y_offset, 1e-6);
    EXPECT_NEAR(maps[3].at<float>(t.row, t.col), t.log_width, 1e-5);
    EXPECT_NEAR(maps[4].at<float>(t.row, t.col), t.log_height, 1e-5);
    // Only the centre cell gets a size value, and even a negative log is non-zero.
    EXPECT_EQ(cv::countNonZero(maps[3]), 1);
  }
  // A centre ending in .5 in both directions: the four nearest cells share
  // the largest value.
  data_class sample = heatmap_sample(64, 64, {make_box(10, 10, 30, 30)});
  sample.create_heatmap(downscale, sigma);
  const cv::Mat heatmap = sample.get_heatmap()[0];
  // cv::Point is column then row; each of the four cells is 0.5 from the centre in both
  // directions.
  for (cv::Point cell : {cv::Point(4, 4), cv::Point(5, 4), cv::Point(4, 5), cv::Point(5, 5)}) {
    EXPECT_NEAR(heatmap.at<float>(cell), 0.96503f, 1e-5) << cell;
  }
}

TEST(CreateHeatmap, NoBoxesGiveFiveZeroMaps) {
  data_class sample = heatmap_sample(50, 37, {});
  sample.create_heatmap(downscale, sigma);
  const std::vector<cv::Mat> maps = sample.get_heatmap();
  ASSERT_EQ(maps.size(), 5u);
  for (const cv::Mat& map : maps) {
    EXPECT_EQ(map.type(), CV_32FC1);
    // 37 / 4 = 9 columns and 50 / 4 = 12 rows, width first.
    EXPECT_EQ(map.size(), cv::Size(9, 12));
    EXPECT_EQ(cv::countNonZero(map), 0);
  }
}

TEST(CreateHeatmap, OverlappingBoxesTakeTheMaximumNeverTheSum) {
  const std::vector<box> boxes = {make_box(8, 8, 40, 40), make_box(20, 12, 52, 36, 5, "bus")};
  data_class sample = heatmap_sample(64, 64, boxes);
  sample.create_heatmap(downscale, sigma);
  const std::vector<cv::Mat> maps = sample.get_heatmap();
  expect_maps_match(maps, reference_maps(64, 64, boxes, downscale, sigma));
  double highest = 0;
  cv::minMaxLoc(maps[0], nullptr, &highest);
  // Taking the maximum keeps every value at or below the single-box peak of 1.
  EXPECT_LE(highest, 1.0);

  // Two boxes of different classes with one centre make one peak: the same
  // map as either box alone.
  data_class twin = heatmap_sample(64, 64, {make_box(8, 8, 24, 24, 1, "car"), make_box(12, 4, 20, 28, 3, "cat")});
  twin.create_heatmap(downscale, sigma);
  data_class single = heatmap_sample(64, 64, {make_box(8, 8, 24, 24)});
  single.create_heatmap(downscale, sigma);
  EXPECT_EQ(cv::norm(twin.get_heatmap()[0], single.get_heatmap()[0], cv::NORM_INF), 0.0);
}

TEST(CreateHeatmap, GridSizeIsTruncatedDivision) {
  struct {
    int rows, cols, scale, grid_rows, grid_cols;
  } cases[] = {{480, 642, 4, 120, 160}, {481, 643, 4, 120, 160}, {7, 9, 1, 7, 9}, {3, 3, 4, 0, 0}, {10, 2, 4, 2, 0}};
  // 481 / 4 truncates to 120; a 3 x 3 image gives empty maps, and 10 x 2 gives 2 rows and no
  // columns.
  for (const auto& t : cases) {
    SCOPED_TRACE(std::to_string(t.rows) + " x " + std::to_string(t.cols) + " / " + std::to_string(t.scale));
    data_class sample = heatmap_sample(t.rows, t.cols, {make_box(0, 0, 2, 2)});
    sample.create_heatmap(t.scale, sigma);
    const std::vector<cv::Mat> maps = sample.get_heatmap();
    ASSERT_EQ(maps.size(), 5u);
    for (const cv::Mat& map : maps) {
      EXPECT_EQ(map.rows, t.grid_rows);
      EXPECT_EQ(map.cols, t.grid_cols);
    }
  }
}

TEST(CreateHeatmap, CentresOffTheGridAddOnlyTheirGaussian) {
  // 30 x 30 pixels give a 7 x 7 grid; the last two pixel columns and rows
  // belong to no cell.
  const std::vector<box> boxes = {
      make_box(29, 29, 30, 30),     // centre cell (7, 7): one past the grid
      make_box(-20, -20, -4, -4),   // centre (-3, -3)
      make_box(0, 28, 8, 60),       // centre row 11
      make_box(100, 0, 120, 8),     // centre column 27
  };
  data_class sample = heatmap_sample(30, 30, boxes);
  sample.create_heatmap(downscale, sigma);
  const std::vector<cv::Mat> maps = sample.get_heatmap();
  expect_maps_match(maps, reference_maps(30, 30, boxes, downscale, sigma));
  // Box 29 .. 30 centres on cell (7, 7); cell (6, 6) is at squared distance 2, giving exp(-2 /
  // 14.045) = 0.867.
  EXPECT_GT(maps[0].at<float>(6, 6), 0.8f);  // the first box's Gaussian reaches in
  for (int m = 1; m < 5; ++m) EXPECT_EQ(cv::countNonZero(maps[m]), 0) << "map " << m;
}

TEST(CreateHeatmap, RefusesDownscaleBelowOne) {
  for (int bad : {0, -4}) {
    data_class sample = heatmap_sample(16, 16, {make_box(0, 0, 8, 8)});
    // A valid call first stores maps, so the refused call can be shown to keep them: the same
    // buffer afterwards.
    sample.create_heatmap(4, sigma);
    const std::vector<cv::Mat> before = sample.get_heatmap();
    try {
      sample.create_heatmap(bad, sigma);
      ADD_FAILURE() << "no exception for " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "create_heatmap: downscale must be at least 1, got " + std::to_string(bad));
    }
    ASSERT_EQ(sample.get_heatmap().size(), 5u);
    EXPECT_EQ(sample.get_heatmap()[0].data, before[0].data);
  }
}

TEST(CreateHeatmap, RefusesASigmaThatMakesTheMapsNaNOrInfiniteNamingIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float sigma;
    const char* shown;
  } cases[] = {{0.0f, "0"}, {-2.65f, "-2.6500001"}, {nan, "nan"}, {inf, "inf"}, {-inf, "-inf"},
               {1e-30f, "1e-30"},            // 2 sigma^2 is 0 in float
               {1e20f, "1.00000002e+20"}};   // 2 sigma^2 is infinite in float
  for (const auto& c : cases) {
    data_class sample = heatmap_sample(16, 16, {make_box(0, 0, 8, 8)});
    try {
      sample.create_heatmap(4, c.sigma);
      ADD_FAILURE() << "no exception for " << c.shown;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("create_heatmap: sigma must be a finite number above 0 whose square is a finite, "
                            "non-zero float, got ") + c.shown);
    }
    // Refused before any map is stored, so the sample still has none.
    EXPECT_TRUE(sample.get_heatmap().empty()) << c.shown;
  }
  // The extremes that remain give finite maps.
  for (float accepted : {1e-15f, 1e15f}) {
    data_class sample = heatmap_sample(16, 16, {make_box(0, 0, 8, 8), make_box(4, 4, 4, 4)});
    sample.create_heatmap(4, accepted);
    for (const cv::Mat& map : sample.get_heatmap()) EXPECT_TRUE(cv::checkRange(map)) << accepted;
  }
}

TEST(CreateHeatmap, BoxesOfAnyIntCornersGiveFiniteMapsWithoutOverflow) {
  // Sums of two corners and sizes in cells pass the int range; centres far
  // off the grid must not be cast to int. An inverted box counts as empty.
  const std::vector<box> boxes = {
      make_box(INT_MAX, INT_MAX, INT_MAX, INT_MAX), make_box(INT_MIN, INT_MIN, INT_MAX, INT_MAX),
      make_box(INT_MIN, INT_MIN, INT_MIN, INT_MIN), make_box(-3, -3, 3, 3), make_box(12, 12, 4, 4),
  };
  for (int scale : {1, 4}) {
    data_class sample = heatmap_sample(16, 16, boxes);
    sample.create_heatmap(scale, sigma);
    const std::vector<cv::Mat> maps = sample.get_heatmap();
    ASSERT_EQ(maps.size(), 5u);
    for (int m = 0; m < 5; ++m) EXPECT_TRUE(cv::checkRange(maps[m])) << "map " << m << ", downscale " << scale;
    // Box 3's centre (0, 0) lies in cell 0; the inverted box's width is 0 cells.
    EXPECT_FLOAT_EQ(maps[0].at<float>(0, 0), 1.0f);
    // Box 12 .. 4 at scale 4 divides to 3 .. 1, centre 2; at scale 1 the centre is 8. Its negative
    // width counts as 0.
    const int cell = 8 / scale;  // the inverted box's centre
    EXPECT_FLOAT_EQ(maps[3].at<float>(cell, cell), static_cast<float>(std::log(0.0001)));
  }
}

TEST(GetHeatmap, SharesTheStoredBuffers) {
  data_class sample = heatmap_sample(32, 32, {make_box(8, 8, 16, 16)});
  EXPECT_TRUE(sample.get_heatmap().empty());
  sample.create_heatmap(downscale, sigma);
  std::vector<cv::Mat> first = sample.get_heatmap();
  const std::vector<cv::Mat> second = sample.get_heatmap();
  ASSERT_EQ(first.size(), 5u);
  for (int m = 0; m < 5; ++m) EXPECT_EQ(first[m].data, second[m].data) << "map " << m;
  // The returned headers point at the stored data, so a write through a copy shows up in the next
  // get_heatmap.
  first[0].at<float>(0, 0) = 42.0f;
  EXPECT_EQ(sample.get_heatmap()[0].at<float>(0, 0), 42.0f);
}

TEST(CreateHeatmap, SecondCallBuildsNewMapsFromTheCurrentBoxes) {
  data_class sample = heatmap_sample(32, 32, {make_box(8, 8, 16, 16)});
  sample.create_heatmap(downscale, sigma);
  const std::vector<cv::Mat> old_maps = sample.get_heatmap();
  const cv::Mat old_copy = old_maps[0].clone();

  const std::vector<box> boxes = {make_box(16, 0, 32, 8)};
  sample.set_label_box(boxes);
  sample.create_heatmap(downscale, sigma);
  const std::vector<cv::Mat> maps = sample.get_heatmap();
  expect_maps_match(maps, reference_maps(32, 32, boxes, downscale, sigma));
  // The rebuilt maps use new buffers, which leaves the earlier ones intact.
  for (int m = 0; m < 5; ++m) EXPECT_NE(maps[m].data, old_maps[m].data) << "map " << m;
  // Maps handed out earlier (as a queued batch holds them) keep their values.
  EXPECT_EQ(cv::norm(old_maps[0], old_copy, cv::NORM_INF), 0.0);
}
