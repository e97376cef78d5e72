// The centre heatmap is computed only in a window around each box: the
// cells it leaves out must hold exactly what the whole-grid computation
// gives them, bit for bit.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "support/fixtures.h"

namespace {

// Map 0 as the whole grid computes it: every box's Gaussian at every cell,
// with the same OpenCV operations in the same order.
cv::Mat whole_grid_heatmap(int rows, int cols, const std::vector<box>& boxes, int downscale, float sigma) {
  cv::Mat heatmap = cv::Mat::zeros(rows, cols, CV_32FC1);
  cv::Mat grid_x(rows, cols, CV_32FC1), grid_y(rows, cols, CV_32FC1);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      grid_x.at<float>(i, j) = static_cast<float>(j);
      grid_y.at<float>(i, j) = static_cast<float>(i);
    }
  }
  const float q = -2 * sigma * sigma;
  for (const box& b : boxes) {
    const float cx = (static_cast<float>(b.xmin / downscale) + static_cast<float>(b.xmax / downscale)) * 0.5f;
    const float cy = (static_cast<float>(b.ymin / downscale) + static_cast<float>(b.ymax / downscale)) * 0.5f;
    cv::Mat dx = grid_x - cx, dy = grid_y - cy;
    cv::Mat dist = dx.mul(dx) + dy.mul(dy), scaled, gauss;
    dist.convertTo(scaled, CV_32F, 1.0 / static_cast<double>(q));
    cv::exp(scaled, gauss);
    cv::max(heatmap, gauss, heatmap);
  }
  return heatmap;
}

bool same_bits(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() &&
         std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(HeatmapWindow, EqualsTheWholeGridBitForBit) {
  std::mt19937 random(20261216);
  struct size_case { int rows, cols; float sigma; };
  const size_case sizes[] = {{640, 640, 2.65f}, {96, 480, 2.65f}, {64, 64, 0.5f}, {200, 120, 9.0f}};
  for (const size_case& size : sizes) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<box> boxes;
      std::uniform_int_distribution<int> x(-200, size.cols + 200), y(-200, size.rows + 200);
      const int count = 1 + trial % 7;
      for (int k = 0; k < count; ++k) {
        int x0 = x(random), y0 = y(random);
        boxes.push_back(fixtures::make_box(x0, y0, x0 + random() % 300, y0 + random() % 300, 1));
      }
      data_class sample = fixtures::make_sample(cv::Mat::zeros(size.rows, size.cols, CV_8UC3), boxes);
      sample.create_heatmap(4, size.sigma);
      const cv::Mat expected = whole_grid_heatmap(size.rows / 4, size.cols / 4, boxes, 4, size.sigma);
      ASSERT_TRUE(same_bits(sample.get_heatmap()[0], expected))
          << size.rows << " x " << size.cols << ", sigma " << size.sigma << ", trial " << trial;
    }
  }
}

}  // namespace
