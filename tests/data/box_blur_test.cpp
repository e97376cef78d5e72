// The random blur's box at a DCT reduction: the box carried to
// the reduced grid must stand for the full-resolution box followed by the
// reduction, which an area-averaging shrink models here.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_blur.h"

using namespace vintrel;  // the unit under test

namespace {

// A photo-like 8-bit picture: noise smoothed to structures of a few pixels,
// with a hard-edged bright square (edges are where a misplaced box shows).
cv::Mat textured_picture(int width, int height) {
  cv::Mat noise(height, width, CV_8UC3);
  cv::RNG rng(17);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 1.5);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::rectangle(noise, cv::Rect(width / 3, height / 4, width / 3, height / 2), cv::Scalar(250, 240, 230), cv::FILLED);
  return noise;
}

cv::Mat shrunk(const cv::Mat& picture, int reduction) {
  cv::Mat out;
  cv::resize(picture, out, cv::Size(picture.cols / reduction, picture.rows / reduction), 0, 0, cv::INTER_AREA);
  return out;
}

double mean_error(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1) / a.total() / 3; }

}  // namespace

// At reductions 2, 4 and 8 the box of k full-resolution pixels, carried to
// k / r reduced pixels, must come close to blurring at full resolution and
// then shrinking: much closer than leaving the reduced picture as it is (a
// box placed half a pixel the wrong way, or k reduced pixels wide, is not:
// 1.0 to 1.6 times the unblurred error for the even kernels here, 5 to 20
// times for the width). A box inside one reduced pixel leaves it exactly as
// it is.
TEST(box_blur, a_box_at_a_reduction_stands_for_the_full_resolution_box) {
  const cv::Mat picture = textured_picture(256, 192);
  const struct {
    int kernel, reduction;
  } cases[] = {{2, 2}, {3, 2}, {4, 2}, {6, 2}, {5, 4}, {9, 4}, {13, 4}, {16, 8}, {40, 8}, {4, 4}};
  for (const auto& c : cases) {
    const std::string where = "kernel " + std::to_string(c.kernel) + " at 1/" + std::to_string(c.reduction);
    cv::Mat blurred = picture.clone();
    apply_box_blur(blurred, c.kernel);
    const cv::Mat truth = shrunk(blurred, c.reduction);
    const cv::Mat reduced = shrunk(picture, c.reduction);
    cv::Mat planned = reduced.clone();
    reduced_box_blur(planned, c.kernel, c.reduction);
    const double error = mean_error(planned, truth);
    const double unblurred = mean_error(reduced, truth);
    std::printf("%s: mean error %.3f levels, %.3f unblurred\n", where.c_str(), error, unblurred);
    EXPECT_LT(error, 0.65 * unblurred) << where;
  }
  for (const auto& c : {std::pair{2, 4}, std::pair{3, 4}, std::pair{7, 8}, std::pair{1, 2}}) {
    cv::Mat planned = shrunk(picture, c.second);
    const cv::Mat before = planned.clone();
    reduced_box_blur(planned, c.first, c.second);
    EXPECT_EQ(cv::norm(planned, before, cv::NORM_INF), 0.0) << "kernel " << c.first << " at 1/" << c.second;
  }
}
