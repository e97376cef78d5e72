// The final resize's geometry: where letterbox and cover put a picture, how
// boxes follow, and the mapping that carries coordinates back.

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/data_class.h"
#include "pipeline/output_fit.h"

using namespace vintrel;  // the geometry under test

namespace {

struct fit_case {
  const char* name;
  resize_mode mode;
  cv::Size picture;
  cv::Size output;
  double crop_fraction;
  cv::Rect region;
  cv::Rect inner;
};

// Worked by hand from the definitions (r, round, integer division).
const fit_case fit_cases[] = {
    {"stretch", resize_mode::stretch, {500, 375}, {256, 320}, 1.0, {0, 0, 500, 375}, {0, 0, 256, 320}},
    // r = min(256/500, 320/375) = 0.512: 256 x 192 at (0, 64).
    {"letterbox wide", resize_mode::letterbox, {500, 375}, {256, 320}, 1.0, {0, 0, 500, 375}, {0, 64, 256, 192}},
    // r = min(640/301, 640/97) = 2.126...: 640 x round(206.2) = 206 at (0, 217).
    {"letterbox odd pad", resize_mode::letterbox, {301, 97}, {640, 640}, 1.0, {0, 0, 301, 97}, {0, 217, 640, 206}},
    // r = min(9/1, 3/1000) = 0.003: round(0.003) -> at least 1, 3 high.
    {"letterbox thin", resize_mode::letterbox, {1, 1000}, {9, 3}, 1.0, {0, 0, 1, 1000}, {4, 0, 1, 3}},
    {"letterbox same aspect", resize_mode::letterbox, {64, 48}, {32, 24}, 1.0, {0, 0, 64, 48}, {0, 0, 32, 24}},
    // r = max(256/500, 320/375) = 0.8533: 300 x 375 at (100, 0).
    {"cover", resize_mode::cover, {500, 375}, {256, 320}, 1.0, {100, 0, 300, 375}, {0, 0, 256, 320}},
    // 224 / 0.875 = 256 on the short side: r = 256/375; 328.125 -> 328 at (86, 23).
    {"cover 0.875", resize_mode::cover, {500, 375}, {224, 224}, 0.875, {86, 23, 328, 328}, {0, 0, 224, 224}},
    // r = max(9/1, 3/1000) = 9: the region 1 x round(0.333) -> at least 1.
    {"cover thin", resize_mode::cover, {1, 1000}, {9, 3}, 1.0, {0, 499, 1, 1}, {0, 0, 9, 3}},
    {"cover same aspect", resize_mode::cover, {64, 48}, {32, 24}, 1.0, {0, 0, 64, 48}, {0, 0, 32, 24}},
};

cv::Mat gradient(cv::Size size) {
  cv::Mat image(size, CV_8UC3);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      image.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 5 + y), static_cast<uchar>(y * 3),
                                             static_cast<uchar>((x * y) % 200 + 20));
    }
  }
  return image;
}

chain_settings chain_with(resize_mode mode, cv::Size output, double crop_fraction) {
  chain_settings chain;
  chain.exact = false;
  chain.resize = mode;
  chain.out_w = output.width;
  chain.out_h = output.height;
  chain.crop_fraction = crop_fraction;
  chain.pad = {7, 114, 250};
  return chain;
}

}  // namespace

TEST(output_fit, places_the_picture_as_each_mode_defines) {
  for (const fit_case& c : fit_cases) {
    const output_fit fit = fit_output(c.mode, c.picture, c.output, c.crop_fraction);
    EXPECT_EQ(fit.region, c.region) << c.name;
    EXPECT_EQ(fit.inner, c.inner) << c.name;
    EXPECT_EQ(fit.cuts, c.mode == resize_mode::cover) << c.name;
  }
  EXPECT_THROW(fit_output(resize_mode::cover, {0, 5}, {4, 4}, 1.0), std::invalid_argument);
}

// The mapping is the fit's: corners of the region land on the inner
// rectangle's corners, and a box moved by fit_boxes is the mapping of its
// corners (truncated as every box is).
TEST(output_fit, boxes_follow_the_mapping) {
  for (const fit_case& c : fit_cases) {
    const output_fit fit = fit_output(c.mode, c.picture, c.output, c.crop_fraction);
    const output_mapping m = mapping_of(fit);
    EXPECT_DOUBLE_EQ(fit.region.x * m.scale[0] + m.offset[0], fit.inner.x) << c.name;
    EXPECT_DOUBLE_EQ(fit.region.br().y * m.scale[1] + m.offset[1], fit.inner.br().y) << c.name;
    const int w = c.picture.width;
    const int h = c.picture.height;
    std::vector<box> boxes = {{w / 4, h / 3, w / 2 + 1, h - 1, 1, "inside"}, {0, 0, w, h, 2, "all"}};
    const std::vector<box> before = boxes;
    fit_boxes(fit, boxes);
    ASSERT_EQ(boxes.size(), before.size()) << c.name;
    for (std::size_t k = 0; k < boxes.size(); ++k) {
      // Cover cuts a box to the region first.
      const double x0 = std::max(before[k].xmin, fit.cuts ? fit.region.x : before[k].xmin);
      const double y1 = std::min(before[k].ymax, fit.cuts ? fit.region.br().y : before[k].ymax);
      EXPECT_NEAR(boxes[k].xmin, x0 * m.scale[0] + m.offset[0], 1.0) << c.name << " box " << k;
      EXPECT_NEAR(boxes[k].ymax, y1 * m.scale[1] + m.offset[1], 1.0) << c.name << " box " << k;
    }
  }
  // Cover drops a box with nothing in the region.
  const output_fit cover = fit_output(resize_mode::cover, {500, 375}, {256, 320}, 1.0);
  std::vector<box> outside = {{0, 0, 90, 50, 1, "left of the region"}, {120, 10, 130, 20, 1, "in"}};
  fit_boxes(cover, outside);
  ASSERT_EQ(outside.size(), 1u);
  EXPECT_EQ(outside[0].name, "in");
}

// The unrounded boxes are fit_boxes' boxes before the truncation: the same
// survivors in order, each corner truncating to fit_boxes' corner, and the
// mapping carries them back to the (cut) corners they came from exactly.
TEST(output_fit, unrounded_boxes_map_back_exactly) {
  for (const fit_case& c : fit_cases) {
    const output_fit fit = fit_output(c.mode, c.picture, c.output, c.crop_fraction);
    const output_mapping m = mapping_of(fit);
    const int w = c.picture.width;
    const int h = c.picture.height;
    const std::vector<box> source = {{w / 7, h / 3, w - w / 5, h - 1, 1, "inside"},
                                     {0, h / 9, w / 3 + 1, h / 2, 2, "at the left"},
                                     {0, 0, w, h, 3, "all"},
                                     {0, 0, std::max(1, w / 9), std::max(1, h / 9), 4, "corner"}};
    std::vector<box> rounded = source;
    fit_boxes(fit, rounded);
    const std::vector<box_corners> exact = unrounded_fit_boxes(fit, source);
    ASSERT_EQ(exact.size(), rounded.size()) << c.name;
    std::size_t s = 0;
    for (std::size_t k = 0; k < exact.size(); ++k, ++s) {
      while (source[s].label != rounded[k].label) ++s;  // dropped by the cut
      const int truncated[4] = {rounded[k].xmin, rounded[k].ymin, rounded[k].xmax, rounded[k].ymax};
      const cv::Rect keep = fit.cuts ? fit.region : cv::Rect(0, 0, w, h);
      const double corner[4] = {static_cast<double>(std::clamp(source[s].xmin, keep.x, keep.br().x)),
                                static_cast<double>(std::clamp(source[s].ymin, keep.y, keep.br().y)),
                                static_cast<double>(std::clamp(source[s].xmax, keep.x, keep.br().x)),
                                static_cast<double>(std::clamp(source[s].ymax, keep.y, keep.br().y))};
      for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(static_cast<int>(exact[k][i]), truncated[i]) << c.name << " box " << k << " corner " << i;
        EXPECT_NEAR((exact[k][i] - m.offset[i % 2]) / m.scale[i % 2], corner[i], 1e-9)
            << c.name << " box " << k << " corner " << i;
      }
    }
  }
}

// fit_sample: the picture is OpenCV's bilinear resize of the region in the
// inner rectangle, every other pixel exactly the pad; boxes as fit_boxes.
TEST(output_fit, fit_sample_resizes_the_region_and_pads_the_rest) {
  for (const fit_case& c : fit_cases) {
    if (c.mode == resize_mode::stretch) continue;
    const cv::Mat picture = gradient(c.picture);
    data_class sample;
    cv::Mat copy = picture.clone();
    sample.set_image(copy);
    sample.set_label_type(DETECTION);
    const std::vector<box> boxes = {{c.picture.width / 4, c.picture.height / 4, c.picture.width / 2,
                                     c.picture.height / 2, 1, "b"}};
    sample.set_label_box(boxes);
    const chain_settings chain = chain_with(c.mode, c.output, c.crop_fraction);
    fit_sample(sample, chain);
    const cv::Mat out = sample.get_image();
    ASSERT_EQ(out.size(), c.output) << c.name;
    cv::Mat inner;
    cv::resize(picture(c.region), inner, c.inner.size(), 0, 0, cv::INTER_LINEAR);
    EXPECT_EQ(cv::norm(out(c.inner), inner, cv::NORM_INF), 0.0) << c.name;
    cv::Mat pad_mask(c.output, CV_8U, cv::Scalar(255));
    pad_mask(c.inner).setTo(0);
    int wrong = 0;
    for (int y = 0; y < out.rows; ++y) {
      for (int x = 0; x < out.cols; ++x) {
        if (pad_mask.at<uchar>(y, x) && out.at<cv::Vec3b>(y, x) != cv::Vec3b(7, 114, 250)) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0) << c.name;
    std::vector<box> expected = boxes;
    fit_boxes(fit_output(chain, c.picture), expected);
    const std::vector<box> got = sample.get_label_box();
    ASSERT_EQ(got.size(), expected.size()) << c.name;
    if (!got.empty()) {
      EXPECT_EQ(got[0].xmin, expected[0].xmin) << c.name;
      EXPECT_EQ(got[0].ymax, expected[0].ymax) << c.name;
    }
  }
}
