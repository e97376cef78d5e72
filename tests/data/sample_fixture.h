#pragma once

// Small fixtures shared by the tests of the per-sample operations.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"

namespace fixture {

// An 8-bit BGR image whose pixel (r, c) is (c % 256, r % 256, a third value
// in 50..249): every position is recognisable after a cut, flip or turn, and
// no pixel is black.
inline cv::Mat position_image(int rows, int cols) {
  cv::Mat image(rows, cols, CV_8UC3);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      image.at<cv::Vec3b>(r, c) = cv::Vec3b(c % 256, r % 256, 50 + (r * 7 + c * 3) % 200);
    }
  }
  return image;
}

inline box make_box(int xmin, int ymin, int xmax, int ymax, int label = 1, std::string name = "car") {
  box b;
  b.xmin = xmin;
  b.ymin = ymin;
  b.xmax = xmax;
  b.ymax = ymax;
  b.label = label;
  b.name = std::move(name);
  return b;
}

// A sample holding a private copy of `image` and the boxes.
inline data_class make_sample(cv::Mat image, std::vector<box> boxes, LABEL_TYPE type = DETECTION) {
  data_class sample;
  sample.set_image(image);
  sample.set_label_box(std::move(boxes));
  sample.set_label_type(type);
  return sample;
}

inline void expect_box(const box& b, int xmin, int ymin, int xmax, int ymax) {
  EXPECT_EQ(b.xmin, xmin);
  EXPECT_EQ(b.ymin, ymin);
  EXPECT_EQ(b.xmax, xmax);
  EXPECT_EQ(b.ymax, ymax);
}

// `boxes` holds `source` moved to the given corners (label and name kept)
// when `kept`, and nothing otherwise.
inline void expect_kept_or_dropped(const std::vector<box>& boxes, bool kept, const box& source,
                                   int xmin, int ymin, int xmax, int ymax) {
  ASSERT_EQ(boxes.size(), kept ? 1u : 0u);
  if (!kept) return;
  expect_box(boxes[0], xmin, ymin, xmax, ymax);
  EXPECT_EQ(boxes[0].label, source.label);
  EXPECT_EQ(boxes[0].name, source.name);
}

// Same size, type and every value.
inline bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::norm(a, b, cv::NORM_INF) == 0);
}

}  // namespace fixture
