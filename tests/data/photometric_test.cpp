/*
 * Tests the photometric operations of data_class: brightness offset, random box blur, 3 x 3
 * Gaussian blur, conversion to float and per-channel normalization. Random choices are driven by
 * scripting the sample's draws, with a sentinel appended. Reading that sentinel back afterwards
 * proves an operation consumed exactly the scripted draws, no more and no fewer. Blurs are
 * compared with a separable reference filter written here, using reflected borders. Normalize is
 * held to worked values, to a plane-by-plane conversion bit for bit, and to its refusals, which
 * must leave the pixels, buffer and data-type flag as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/data_class.h"
#include "support/fixtures.h"

using fixtures::make_sample;
using fixtures::position_image;
using fixtures::same_pixels;

namespace {

// Appended after each script. Drawing it back shows how many draws the operation took.
constexpr int sentinel = 55555;

// Per-channel statistics on the unit scale, with the first mean below one. They are listed in the
// blue, green, red channel order that the worked values follow.
const std::vector<float> producer_mean = {0.406f, 0.456f, 0.485f};
const std::vector<float> producer_std = {0.225f, 0.224f, 0.229f};

// A float image of pseudo-random values in 0..255.
cv::Mat noise_image(int rows, int cols, int type, int seed) {
  cv::Mat image(rows, cols, type);
  // Seeding by `seed` makes each call's noise reproducible. The same helper also fills 8-bit
  // images.
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(image, cv::RNG::UNIFORM, 0, 255);
  return image;
}

int reflect101(int i, int n) {
  // The n == 1 case is needed: otherwise the mirroring formula would flip i between -1 and 1
  // forever.
  if (n == 1) return 0;
  while (i < 0 || i >= n) i = i < 0 ? -i : 2 * n - 2 - i;
  return i;
}

// Separable filter with the given taps, centred at taps.size() / 2, borders
// reflected without repeating the edge, on a single-channel float image.
cv::Mat reference_filter(const cv::Mat& src, const std::vector<double>& taps) {
  const int k = static_cast<int>(taps.size());
  // The anchor k / 2 sits right of centre for even kernels. For k = 4 the taps cover c - 2 through
  // c + 1, so the 2 and 4 blur cases depend on this choice.
  const int anchor = k / 2;
  // The horizontal pass is kept in double so only the final vertical result is rounded to float.
  cv::Mat rows_done(src.size(), CV_64F), out(src.size(), CV_32F);
  for (int r = 0; r < src.rows; ++r) {
    for (int c = 0; c < src.cols; ++c) {
      double sum = 0;
      for (int t = 0; t < k; ++t) sum += taps[t] * src.at<float>(r, reflect101(c - anchor + t, src.cols));
      rows_done.at<double>(r, c) = sum;
    }
  }
  for (int r = 0; r < src.rows; ++r) {
    for (int c = 0; c < src.cols; ++c) {
      double sum = 0;
      for (int t = 0; t < k; ++t) sum += taps[t] * rows_done.at<double>(reflect101(r - anchor + t, src.rows), c);
      out.at<float>(r, c) = static_cast<float>(sum);
    }
  }
  return out;
}

// k equal taps summing to one; k = 4 gives 0.25 each.
std::vector<double> box_taps(int k) { return std::vector<double>(k, 1.0 / k); }

data_class float_sample(const cv::Mat& image) {
  data_class sample = make_sample(image, {});
  // Clears the data-type flag, the state transform_data_type leaves a float image in, to match the
  // float images this helper is given.
  sample.set_data_type(false);
  return sample;
}

}  // namespace

TEST(RandBrightness, OffsetSaturatesEightBitButNotFloat) {
  struct {
    std::vector<int> draws;
    double offset;
  } cases[] = {
      {{1, 1, 0}, 20},  {{1, 6, 3}, -20}, {{3, 4, 2}, 80},  {{5, 13, 7}, -60},
      {{1, 0, 1}, 0},   {{1, 5, 0}, 0},   {{2}, 0},         {{40}, 0},
  };
  const std::vector<float> values = {0, 10, 70, 128, 200, 250, 255};
  for (const auto& t : cases) {
    SCOPED_TRACE("draws from " + std::to_string(t.draws[0]) + ", offset " + std::to_string(t.offset));
    // The header wraps `values` without copying. The buffer is only read, because merge copies it
    // into a new image.
    cv::Mat floats(1, static_cast<int>(values.size()), CV_32FC1, const_cast<float*>(values.data()));
    cv::Mat float_image;
    cv::merge(std::vector<cv::Mat>{floats, floats, floats}, float_image);
    cv::Mat byte_image;
    // All listed values are whole numbers within 0..255, so the 8-bit copy holds them exactly.
    float_image.convertTo(byte_image, CV_8U);

    // The same script runs on an 8-bit and a float image; only the 8-bit one may clip.
    for (const cv::Mat& image : {byte_image, float_image}) {
      data_class sample = make_sample(image, {});
      // A raw pointer: a header would share the buffer, and the operation
      // would then write a buffer of its own.
      const uchar* buffer = sample.get_image().data;
      std::vector<int> draws = t.draws;
      draws.push_back(sentinel);
      sample.random().script(draws);
      sample.rand_brightness();
      const cv::Mat result = sample.get_image();
      ASSERT_EQ(result.type(), image.type());
      EXPECT_EQ(result.data, buffer);  // written in place
      for (int i = 0; i < result.cols; ++i) {
        double expected = values[i] + t.offset;
        // For example 250 + 20 = 270 becomes 255 in 8-bit but stays 270 in float, and 10 - 20
        // becomes 0 or -10.
        if (image.depth() == CV_8U) expected = std::min(255.0, std::max(0.0, expected));
        for (int ch = 0; ch < 3; ++ch) {
          const double got = image.depth() == CV_8U ? result.at<cv::Vec3b>(0, i)[ch]
                                                    : result.at<cv::Vec3f>(0, i)[ch];
          EXPECT_EQ(got, expected) << "value " << values[i] << " channel " << ch;
        }
      }
      EXPECT_EQ(sample.random().draw(), sentinel);
    }
  }
}

TEST(RandBlur, KernelIsOneToSizeMinusThree) {
  const cv::Mat image = noise_image(9, 13, CV_32FC1, 1);
  // Draws: gate, then the kernel: draw % 7 + 1; 5, 6 and 7 mean no blur.
  struct {
    std::vector<int> draws;
    int kernel;  // 0: unchanged
  } cases[] = {
      {{1, 0}, 1}, {{1, 1}, 2}, {{3, 9}, 3}, {{1, 3}, 4}, {{1, 4}, 0},
      {{1, 5}, 0}, {{1, 13}, 0}, {{0}, 0}, {{22}, 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE("draws " + std::to_string(t.draws[0]) + (t.draws.size() > 1 ? ", " + std::to_string(t.draws[1]) : ""));
    data_class sample = float_sample(image);
    std::vector<int> draws = t.draws;
    draws.push_back(sentinel);
    sample.random().script(draws);
    sample.rand_blur(7);
    // Kernel 0 means the result must equal the untouched input.
    const cv::Mat expected = t.kernel == 0 ? image : reference_filter(image, box_taps(t.kernel));
    EXPECT_LE(cv::norm(sample.get_image(), expected, cv::NORM_INF), 1e-3);
    EXPECT_EQ(sample.random().draw(), sentinel);
  }
}

TEST(RandBlur, SmallSizesNeverBlur) {
  const cv::Mat image = position_image(8, 8);
  // With sizes up to 3 no kernel is ever allowed, yet the gate and the kernel draw are both still
  // consumed.
  for (int size : {3, 2, 1}) {
    for (int draw = 0; draw < 6; ++draw) {
      data_class sample = make_sample(image, {});
      sample.random().script({1, draw, sentinel});
      sample.rand_blur(size);
      EXPECT_TRUE(same_pixels(sample.get_image(), image)) << "size " << size << " draw " << draw;
      EXPECT_EQ(sample.random().draw(), sentinel);
    }
  }
  // Zero and negative sizes return before any draw.
  for (int size : {0, -4}) {
    data_class sample = make_sample(image, {});
    sample.random().script({sentinel});
    sample.rand_blur(size);
    EXPECT_TRUE(same_pixels(sample.get_image(), image)) << "size " << size;
    EXPECT_EQ(sample.random().draw(), sentinel) << "size " << size << " must not draw";
  }
}

TEST(RandBlur, ACropViewIsBlurredLikeAStandaloneImage) {
  const cv::Mat image = noise_image(40, 40, CV_8UC3, 2);
  data_class cropped = make_sample(image, {});
  // The crop leaves a 20 x 20 view at (5, 7), so the blur must treat the view's edges as borders
  // rather than read the parent pixels around it.
  cropped.random().script({0, 5, 7});  // rand_crop: a 20 x 20 view at (5, 7)
  cropped.rand_crop(0.5);
  data_class standalone = make_sample(cropped.get_image().clone(), {});
  for (data_class* sample : {&cropped, &standalone}) {
    // The odd gate passes, and 3 % 7 + 1 = 4 picks a 4 x 4 box filter.
    sample->random().script({1, 3});  // a 4 x 4 box filter
    sample->rand_blur(7);
  }
  EXPECT_TRUE(same_pixels(cropped.get_image(), standalone.get_image()));
}

TEST(GaussianBlur, ThreeByThreeOnOddDraws) {
  const cv::Mat image = noise_image(7, 10, CV_32FC1, 3);
  data_class blurred = float_sample(image);
  // The odd draw 9 blurs with the binomial taps 1/4, 1/2, 1/4. The even draw 4 below leaves the
  // image as it was. Each consumes a single draw.
  blurred.random().script({9, sentinel});
  blurred.gaussian_blur();
  EXPECT_LE(cv::norm(blurred.get_image(), reference_filter(image, {0.25, 0.5, 0.25}), cv::NORM_INF), 1e-3);
  EXPECT_EQ(blurred.random().draw(), sentinel);

  data_class idle = float_sample(image);
  idle.random().script({4, sentinel});
  idle.gaussian_blur();
  EXPECT_TRUE(same_pixels(idle.get_image(), image));
  EXPECT_EQ(idle.random().draw(), sentinel);
}

TEST(TransformDataType, KeepsValuesAndClearsFlag) {
  const cv::Mat image = position_image(5, 6);
  data_class sample = make_sample(image, {});
  sample.set_data_type(true);
  sample.transform_data_type();
  EXPECT_FALSE(sample.get_data_type());
  ASSERT_EQ(sample.get_image().type(), CV_32FC3);
  cv::Mat back;
  sample.get_image().convertTo(back, CV_8U);
  // Converting back to 8-bit must restore every pixel, so the float conversion does no scaling.
  EXPECT_TRUE(same_pixels(back, image));
}

TEST(Normalize, ProducerStatisticsGiveTheWorkedValues) {
  cv::Mat image(1, 3, CV_8UC3);
  const int values[] = {0, 128, 255};
  for (int i = 0; i < 3; ++i) image.at<cv::Vec3b>(0, i) = cv::Vec3b::all(static_cast<uchar>(values[i]));
  // Worked from (v / 255 - mean) / std: for blue, 0 gives -0.406 / 0.225 = -1.80444 and 255 gives
  // 0.594 / 0.225 = 2.64.
  const double expected[3][3] = {{-1.80444, 0.42649, 2.64},      // blue
                                 {-2.03571, 0.20518, 2.42857},   // green
                                 {-2.1179, 0.07406, 2.24891}};   // red
  data_class sample = make_sample(image, {});
  sample.set_data_type(true);
  sample.normalize(producer_mean, producer_std);
  EXPECT_FALSE(sample.get_data_type());
  const cv::Mat result = sample.get_image();
  ASSERT_EQ(result.type(), CV_32FC3);
  for (int ch = 0; ch < 3; ++ch) {
    for (int i = 0; i < 3; ++i) {
      const float got = result.at<cv::Vec3f>(0, i)[ch];
      EXPECT_NEAR(got, expected[ch][i], 1e-4) << "channel " << ch << " value " << values[i];
      // The exact order: scale in double, offset in float widened to double.
      const double scale = 0.00392156862745098 / static_cast<double>(producer_std[ch]);
      const float offset = -producer_mean[ch] / producer_std[ch];
      EXPECT_NEAR(got, values[i] * scale + static_cast<double>(offset), 1e-6);
    }
  }
}

TEST(Normalize, FirstMeanAboveOneMeansPixelScaleForEveryChannel) {
  const cv::Mat image = position_image(4, 5);
  // mean[0] above one switches every channel to the pixel scale (no division by 255), even though
  // the other means are below one.
  const std::vector<float> mean = {128.0f, 0.5f, 0.25f};
  const std::vector<float> std_dev = {64.0f, 0.5f, 2.0f};
  data_class sample = make_sample(image, {});
  sample.normalize(mean, std_dev);
  const cv::Mat result = sample.get_image();
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) {
      for (int ch = 0; ch < 3; ++ch) {
        const double x = image.at<cv::Vec3b>(r, c)[ch];
        EXPECT_NEAR(result.at<cv::Vec3f>(r, c)[ch], (x - mean[ch]) / std_dev[ch], 1e-4)
            << "pixel " << r << "," << c << " channel " << ch;
      }
    }
  }
}

TEST(Normalize, SingleChannelReadsOnlyTheFirstEntries) {
  cv::Mat image(2, 2, CV_8UC1, cv::Scalar(51));
  data_class sample = make_sample(image, {});
  sample.normalize({0.5f}, {0.25f});
  const cv::Mat result = sample.get_image();
  ASSERT_EQ(result.type(), CV_32FC1);
  // Only mean[0] and std[0] are used: 51 / 255 = 0.2, and (0.2 - 0.5) / 0.25 = -1.2.
  EXPECT_NEAR(result.at<float>(1, 1), (51 / 255.0 - 0.5) / 0.25, 1e-5);
}

TEST(Normalize, AfterTransformDataTypeGivesTheSameValues) {
  const cv::Mat image = noise_image(6, 7, CV_8UC3, 4);
  data_class direct = make_sample(image, {});
  direct.normalize(producer_mean, producer_std);
  data_class converted = make_sample(image, {});
  // This converts to float first. Normalize then still divides by 255, because mean[0] is below
  // one, so both paths agree.
  converted.transform_data_type();
  const uchar* float_buffer = converted.get_image().data;
  converted.normalize(producer_mean, producer_std);
  EXPECT_EQ(converted.get_image().data, float_buffer);  // a float image keeps its buffer
  EXPECT_LE(cv::norm(direct.get_image(), converted.get_image(), cv::NORM_INF), 1e-5);
}

TEST(Normalize, RefusesMissingOrZeroStatisticsWithoutChange) {
  struct {
    std::vector<float> mean, std_dev;
    std::string message;
  } cases[] = {
      {{0.4f, 0.4f}, {0.2f, 0.2f, 0.2f}, "normalize: the image has 3 channels but mean has 2 and std 3 entries"},
      {{0.4f, 0.4f, 0.4f}, {0.2f}, "normalize: the image has 3 channels but mean has 3 and std 1 entries"},
      {{0.4f, 0.4f, 0.4f}, {0.2f, 0.0f, 0.2f}, "normalize: std[1] is 0"},
      {{}, {}, "normalize: the image has 3 channels but mean has 0 and std 0 entries"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.message);
    const cv::Mat image = position_image(3, 3);
    data_class sample = make_sample(image, {});
    sample.set_data_type(true);
    const uchar* before = sample.get_image().data;
    try {
      sample.normalize(t.mean, t.std_dev);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), t.message);
    }
    // A refusal must happen before any write: same buffer, same pixels, flag still set.
    EXPECT_EQ(sample.get_image().data, before);
    EXPECT_TRUE(same_pixels(sample.get_image(), image));
    EXPECT_TRUE(sample.get_data_type());
  }
  // A zero beyond the channels in use is never read.
  data_class sample = make_sample(position_image(3, 3), {});
  // Only as many entries as the image has channels are validated.
  EXPECT_NO_THROW(sample.normalize({0.4f, 0.4f, 0.4f, 0.4f}, {0.2f, 0.2f, 0.2f, 0.0f}));
}

TEST(Normalize, RefusesStatisticsNoComputationCanUseNamingTheValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const std::vector<float> good = {0.4f, 0.4f, 0.4f};
  struct {
    std::vector<float> mean, std_dev;
    std::string message;
  } cases[] = {
      {good, {0.2f, nan, 0.2f}, "normalize: std[1] nan is not a finite, normal number"},
      {good, {inf, 0.2f, 0.2f}, "normalize: std[0] inf is not a finite, normal number"},
      {good, {0.2f, 0.2f, -inf}, "normalize: std[2] -inf is not a finite, normal number"},
      {good, {0.2f, 0.2f, denormal}, "normalize: std[2] 1.40129846e-45 is not a finite, normal number"},
      {{0.4f, nan, 0.4f}, {0.2f, 0.2f, 0.2f}, "normalize: mean[1] nan is not finite"},
      {{-inf, 0.4f, 0.4f}, {0.2f, 0.2f, 0.2f}, "normalize: mean[0] -inf is not finite"},
      // Finite and normal, but -mean / std overflows float.
      {{3e38f, 0.4f, 0.4f}, {0.5f, 0.2f, 0.2f},
       "normalize: mean[0] 3.00000001e+38 and std[0] 0.5 map pixel values beyond the float range"},
      {{1.0f, 100.0f, 1.0f}, {0.2f, 1e-37f, 0.2f},
       "normalize: mean[1] 100 and std[1] 9.99999991e-38 map pixel values beyond the float range"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.message);
    const cv::Mat image = position_image(3, 3);
    data_class sample = make_sample(image, {});
    sample.set_data_type(true);
    try {
      sample.normalize(t.mean, t.std_dev);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      // The messages print each value as the float holds it, with enough digits to show its
      // rounding, for example 3e38 as 3.00000001e+38.
      EXPECT_EQ(std::string(e.what()), t.message);
    }
    EXPECT_TRUE(same_pixels(sample.get_image(), image));
    EXPECT_TRUE(sample.get_data_type());
  }
}

// The plane-by-plane conversion normalize is defined by: split, convertTo
// with the scale in double and the offset in float, merge.
cv::Mat normalized_by_planes(const cv::Mat& image, const std::vector<float>& mean,
                             const std::vector<float>& std_dev) {
  std::vector<cv::Mat> planes;
  cv::split(image, planes);
  // The scale is picked from mean[0] alone, as normalize does, and applies to every plane.
  const double unit = mean[0] > 1.0f ? 1.0 : 0.00392156862745098;
  for (std::size_t c = 0; c < planes.size(); ++c) {
    const float offset = -mean[c] / std_dev[c];
    planes[c].convertTo(planes[c], CV_32F, unit / static_cast<double>(std_dev[c]),
                        static_cast<double>(offset));
  }
  cv::Mat merged;
  cv::merge(planes, merged);
  return merged;
}

TEST(Normalize, EightBitImagesGetBitForBitThePlaneByPlaneValues) {
  // Every size class: below, at and far above the table's threshold, odd
  // widths, single rows and columns, crop views; every 8-bit value occurs in
  // the larger images.
  const cv::Size sizes[] = {{5, 3}, {16, 16}, {17, 19}, {83, 61}, {500, 375}, {300, 1}, {1, 300}};
  const std::vector<float> pixel_mean = {103.5f, 116.25f, 123.675f, 90.0f};
  const std::vector<float> pixel_std = {57.375f, 57.12f, 58.395f, 33.3f};
  const std::vector<float> unit_mean = {0.406f, 0.456f, 0.485f, 0.5f};
  const std::vector<float> unit_std = {0.225f, 0.224f, 0.229f, 0.3f};
  int seed = 1;
  for (const cv::Size& size : sizes) {
    for (int channels : {1, 3, 4}) {
      for (bool pixel_scale : {false, true}) {
        for (bool view : {false, true}) {
          SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " channels " +
                       std::to_string(channels) + (pixel_scale ? " pixel scale" : " unit scale") +
                       (view ? " view" : ""));
          // Two extra rows and three extra columns let the view at (1, 2) have a row stride wider
          // than its own rows.
          const cv::Mat whole = noise_image(size.height + 2, size.width + 3, CV_8UC(channels), seed++);
          // The clone gives a continuous buffer, while the view keeps the parent's stride.
          const cv::Mat image = view ? whole(cv::Rect(1, 2, size.width, size.height))
                                     : whole(cv::Rect(0, 0, size.width, size.height)).clone();
          const std::vector<float>& mean = pixel_scale ? pixel_mean : unit_mean;
          const std::vector<float>& std_dev = pixel_scale ? pixel_std : unit_std;
          data_class sample = make_sample(image, {});
          sample.normalize(mean, std_dev);
          const cv::Mat expected = normalized_by_planes(image, mean, std_dev);
          const cv::Mat got = sample.get_image();
          ASSERT_EQ(got.type(), expected.type());
          ASSERT_EQ(got.size(), expected.size());
          // Rows are compared one by one because a view's rows are not contiguous; each row holds
          // cols · elemSize bytes.
          for (int r = 0; r < got.rows; ++r) {
            // memcmp demands identical bits, so even rounding differences of the last float bit
            // fail.
            ASSERT_EQ(std::memcmp(got.ptr(r), expected.ptr(r), got.cols * got.elemSize()), 0)
                << "row " << r;
          }
        }
      }
    }
  }
}
