// Fitted decoding: which pictures of a chain decode fitted, what the fitted
// decoder makes of a file, and what a fitted picture may run.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/box_geometry.h"
#include "data/random_source.h"
#include "dataset/yolo.h"
#include "pipeline/fitted_decoding.h"
#include "pipeline/partner_steps.h"
#include "pipeline/sample_chain.h"
#include "support/fixtures.h"

using namespace vintrel;  // the pipeline under test

namespace {

const cv::Size output(64, 48);

chain_settings chain_of(std::vector<chain_step> steps, resize_mode mode) {
  chain_settings chain;
  chain.steps = std::move(steps);
  chain.exact = false;
  chain.resize = mode;
  chain.out_w = output.width;
  chain.out_h = output.height;
  return chain;
}

chain_step mosaic(double p = 1.0) { return make_step("mosaic", {{"p", p}}); }
chain_step mixup() { return make_step("mixup", {{"p", 1.0}}); }

// A smooth picture of `size` with detail at every scale a reduction keeps,
// as a JPEG at `path` (quality 95).
void write_smooth_jpeg(const std::string& path, cv::Size size) {
  cv::Mat small(23, 31, CV_8UC3);
  cv::randu(small, cv::Scalar::all(0), cv::Scalar::all(256));
  cv::Mat picture;
  cv::resize(small, picture, size, 0, 0, cv::INTER_CUBIC);
  ASSERT_TRUE(cv::imwrite(path, picture, {cv::IMWRITE_JPEG_QUALITY, 95}));
}

}  // namespace

// A picture is fitted where its first resize keeps its aspect ratio and has
// a size known before decoding; every other picture decodes whole.
TEST(FittedFrame, FollowsTheFirstResizeOfEachPicture) {
  const auto letterbox = resize_mode::letterbox;
  const auto stretch = resize_mode::stretch;
  const chain_step hsv = make_step("random_hsv", std::vector<step_amount>{});
  const chain_step affine = make_step("random_affine", std::vector<step_amount>{});
  struct frame_case {
    const char* name;
    std::vector<chain_step> steps;
    resize_mode mode;
    picture_use use;
    std::size_t combining;
    bool fitted;
  };
  const auto sample = picture_use::sample;
  const auto partner = picture_use::partner;
  const std::vector<chain_step> yolo = {mosaic(), affine, hsv, make_step("random_horizontal_flip")};
  const frame_case cases[] = {
      {"the YOLO recipe's sample", yolo, letterbox, sample, 0, true},
      {"the YOLO recipe's mosaic partner", yolo, letterbox, partner, 0, true},
      {"a mosaic's piece whatever the resize", {mosaic(), affine}, stretch, partner, 0, true},
      {"a mixup partner that is a mosaic itself", {mosaic(), affine, mixup()}, stretch, partner, 2, true},
      {"a still mosaic passes to a letterbox", {mosaic(0.0)}, letterbox, sample, 0, true},
      {"a still mosaic passes to a stretch", {mosaic(0.0)}, stretch, sample, 0, false},
      {"a sure mosaic after a colour step", {hsv, mosaic()}, stretch, sample, 0, true},
      {"an unsure mosaic after a colour step", {hsv, mosaic(0.5)}, stretch, sample, 0, false},
      {"an unsure mosaic's partners are pieces", {hsv, mosaic(0.5)}, stretch, partner, 1, true},
      {"a flip before the mosaic", {make_step("random_horizontal_flip"), mosaic()}, letterbox, sample, 0, false},
      {"a flip before the mosaic, its partner", {make_step("random_horizontal_flip"), mosaic()}, letterbox, partner,
       1, false},
      {"an affine before the mosaic", {affine, mosaic()}, letterbox, partner, 1, false},
      {"a blur before the letterbox", {make_step("random_blur")}, letterbox, sample, 0, false},
      {"colour steps before the letterbox", {hsv, make_step("color_jitter", std::vector<step_amount>{})}, letterbox,
       sample, 0, true},
      {"a mixup alone: its sample", {mixup()}, letterbox, sample, 0, true},
      {"a mixup alone: its partner", {mixup()}, letterbox, partner, 0, true},
      {"a mixup alone, stretched: its sample", {mixup()}, stretch, sample, 0, false},
      {"a mixup alone, stretched: its partner", {mixup()}, stretch, partner, 0, false},
      {"a mixup alone, covered", {mixup()}, resize_mode::cover, sample, 0, false},
      {"a mixup then an affine", {mixup(), affine}, letterbox, sample, 0, false},
      {"a mixup then an affine, its partner", {mixup(), affine}, letterbox, partner, 0, false},
      {"a mixup then a mosaic", {mixup(), mosaic()}, stretch, sample, 0, true},
      {"a mixup then a mosaic, the mixup's partner", {mixup(), mosaic()}, letterbox, partner, 0, false},
      {"a mixup then a mosaic, the mosaic's partner", {mixup(), mosaic()}, stretch, partner, 1, true},
  };
  for (const frame_case& c : cases) {
    const chain_settings chain = chain_of(c.steps, c.mode);
    for (std::uint64_t seed = 1; seed <= 3; ++seed) {
      const std::optional<cv::Size> frame = fitted_frame(chain, c.use, c.combining, seed);
      EXPECT_EQ(frame.has_value(), c.fitted) << c.name << ", seed " << seed;
      if (frame) {
        EXPECT_EQ(*frame, output) << c.name;
      }
    }
  }
}

// A first mosaic of p strictly between 0 and 1 fits the picture exactly when
// the step will fire for it: its first draw, from the picture's seed.
TEST(FittedFrame, AFirstMosaicFitsThePicturesItFiresFor) {
  const chain_settings chain = chain_of({mosaic(0.5), make_step("random_affine", std::vector<step_amount>{})},
                                        resize_mode::letterbox);
  int fired = 0;
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    data_class sample;
    sample.seed_random(seed);
    const bool fires = combining_step_fires(sample.random(), 0.5);
    fired += fires;
    EXPECT_EQ(fitted_frame(chain, picture_use::sample, 0, seed).has_value(), fires) << "seed " << seed;
    // A partner of a later step runs the mosaic too, with its own seed.
    const chain_settings later = chain_of({mosaic(0.5), mixup()}, resize_mode::stretch);
    EXPECT_EQ(fitted_frame(later, picture_use::partner, 1, seed).has_value(), fires) << "seed " << seed;
  }
  EXPECT_GT(fired, 70);
  EXPECT_LT(fired, 130);
}

TEST(FittedFrame, APartnerOfAStepThatDrawsNoneIsRefused) {
  const chain_settings chain = chain_of({make_step("random_hsv", std::vector<step_amount>{}), mosaic()},
                                        resize_mode::letterbox);
  EXPECT_THROW(fitted_frame(chain, picture_use::partner, 0, 1), std::logic_error);
  EXPECT_THROW(fitted_frame(chain, picture_use::partner, 2, 1), std::logic_error);
  EXPECT_NO_THROW(fitted_frame(chain, picture_use::partner, 1, 1));
}

// The whole picture at fit_inside(picture, frame): at reduction 1 with a
// shrink of at most 2 (or an enlargement) the full path's bilinear resize
// bit for bit; at a reduction close to the picture's INTER_AREA shrink.
TEST(FittedDecoder, DecodesAJpegFittedInsideTheFrame) {
  fixtures::temp_dir dir;
  struct decode_case {
    cv::Size picture, frame;
    bool exact;  // reduction 1, shrunk by at most 2
  };
  const decode_case cases[] = {
      {{203, 151}, {300, 300}, true},  {{203, 151}, {120, 120}, true}, {{151, 203}, {64, 48}, false},
      {{1203, 901}, {100, 100}, false}, {{901, 1203}, {64, 48}, false}, {{1600, 40}, {64, 64}, false},
  };
  double worst = 1e9;
  for (const decode_case& c : cases) {
    const std::string where = std::to_string(c.picture.width) + " x " + std::to_string(c.picture.height) + " into " +
                              std::to_string(c.frame.width) + " x " + std::to_string(c.frame.height);
    const std::string path = dir.file("p.jpg");
    write_smooth_jpeg(path, c.picture);
    const cv::Mat full = cv::imread(path, cv::IMREAD_COLOR);
    const decoded_image decoded = fitted_decoder(c.frame).decode(path);
    EXPECT_TRUE(decoded.frame.planned) << where;
    EXPECT_EQ(decoded.frame.whole, c.picture) << where;
    const cv::Size fitted = fit_inside(c.picture, c.frame);
    ASSERT_EQ(decoded.pixels.size(), fitted) << where;
    ASSERT_EQ(decoded.pixels.type(), CV_8UC3) << where;
    if (c.exact) {
      cv::Mat expected;
      cv::resize(full, expected, fitted, 0, 0, cv::INTER_LINEAR);
      EXPECT_TRUE(fixtures::same_pixels(decoded.pixels, expected)) << where;
      continue;
    }
    cv::Mat reference;
    cv::resize(full, reference, fitted, 0, 0, cv::INTER_AREA);
    const double psnr = cv::PSNR(decoded.pixels, reference);
    worst = std::min(worst, psnr);
    std::printf("%s: %.1f dB\n", where.c_str(), psnr);
    // Measured 28.4 dB (151 x 203 shrunk 4.2 times, whose detail lies near
    // the output's Nyquist limit, where the scaled IDCT and the area average
    // differ most) to 49.0 dB; the planned decoder's own test holds 27 dB.
    EXPECT_GE(psnr, 27.0) << where;
  }
  std::printf("fitted decodes against INTER_AREA of the full decode: worst %.1f dB\n", worst);
}

TEST(FittedDecoder, DecodesAnythingButAJpegWhole) {
  fixtures::temp_dir dir;
  const cv::Mat picture = fixtures::pattern_image(4, 37, 53);
  const std::string png = dir.file("p.png");
  ASSERT_TRUE(cv::imwrite(png, picture));
  const decoded_image decoded = fitted_decoder({16, 16}).decode(png);
  EXPECT_FALSE(decoded.frame.planned);
  EXPECT_EQ(decoded.frame.whole, picture.size());
  EXPECT_TRUE(fixtures::same_pixels(decoded.pixels, picture));
  EXPECT_THROW(fitted_decoder({0, 16}), std::invalid_argument);
}

namespace {

// A YOLO set in `dir` of one 400 x 300 JPEG with one box over its middle.
std::shared_ptr<const dataset> one_cat_picture(const fixtures::temp_dir& dir) {
  std::filesystem::create_directories(dir.file("images"));
  std::filesystem::create_directories(dir.file("labels"));
  write_smooth_jpeg(dir.file("images/a.jpg"), {400, 300});
  fixtures::write_text(dir.file("labels/a.txt"), "0 0.5 0.5 0.5 0.5\n");
  fixtures::write_text(dir.file("names.txt"), "cat\n");
  return open_yolo(dir.file("images"), dir.file("labels"), dir.file("names.txt"));
}

}  // namespace

// A fitted picture keeps its boxes in the whole picture's frame, which it
// records; a whole one records none. YOLO's fractions become pixels of the
// whole picture, not of the fitted one.
TEST(LoadPicture, AFittedPictureRecordsTheFrameItsBoxesCountIn) {
  fixtures::temp_dir dir;
  const auto data = one_cat_picture(dir);
  for (const bool fitted : {true, false}) {
    data_class sample;
    sample.set_box_frame({9, 9});  // a frame left from before is replaced
    std::vector<std::string> image_problems;
    std::vector<std::string> label_problems;
    const std::optional<cv::Size> frame = fitted ? std::optional<cv::Size>(cv::Size(100, 100)) : std::nullopt;
    const std::optional<image_frame> loaded = load_picture(*data, 0, sample, image_problems, label_problems, frame);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(image_problems.empty() && label_problems.empty());
    EXPECT_EQ(loaded->planned, fitted);
    EXPECT_EQ(sample.get_image().size(), fitted ? cv::Size(100, 75) : cv::Size(400, 300));
    EXPECT_EQ(sample.box_frame(), fitted ? cv::Size(400, 300) : cv::Size());
    fixtures::expect_boxes(sample.get_label_box(), {fixtures::make_box(100, 75, 300, 225, 1, "cat")}, "loaded");
  }
}

// The cache keeps an entry's fitted and whole loads apart: a whole load
// after a fitted one (or one fitted inside another frame) reads its file
// and gets its own picture; the same load again is served from the cache,
// box frame included.
TEST(LoadPicture, TheCacheKeepsEachFrameOfAnEntryApart) {
  fixtures::temp_dir dir;
  const auto data = one_cat_picture(dir);
  picture_cache cache(1 << 24);
  struct load_case {
    std::optional<cv::Size> fit;
    cv::Size image, box_frame;
  };
  const std::vector<load_case> cases = {{cv::Size(100, 100), {100, 75}, {400, 300}},
                                        {std::nullopt, {400, 300}, {}},
                                        {cv::Size(200, 200), {200, 150}, {400, 300}}};
  for (const int round : {0, 1}) {
    for (const load_case& c : cases) {
      data_class sample;
      std::vector<std::string> image_problems;
      std::vector<std::string> label_problems;
      ASSERT_TRUE(load_picture(*data, 0, sample, image_problems, label_problems, c.fit, &cache).has_value());
      EXPECT_EQ(sample.get_image().size(), c.image) << round;
      EXPECT_EQ(sample.box_frame(), c.box_frame) << round;
    }
  }
  const cache_figures figures = cache.figures();
  EXPECT_EQ(figures.pictures, 3u);
  EXPECT_EQ(figures.misses, 3u);
  EXPECT_EQ(figures.hits, 3u);
}

// The steps that would move its boxes or depend on its resolution refuse a
// fitted picture by name: its boxes do not count in its pixels.
TEST(RunSteps, AFittedPictureRunsOnlyColourSteps) {
  for (const char* name : {"random_horizontal_flip", "random_affine", "random_blur", "random_resized_crop"}) {
    data_class sample = fixtures::make_sample(fixtures::pattern_image(1, 30, 40), {fixtures::make_box(1, 1, 9, 9)});
    sample.set_box_frame({400, 300});
    sample.seed_random(3);
    chain_settings chain = chain_of({make_step(name)}, resize_mode::letterbox);
    try {
      run_steps(sample, chain);
      ADD_FAILURE() << name << " ran on a fitted picture";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string("step ") + name + " cannot run on a picture decoded fitted");
    }
  }
  data_class sample = fixtures::make_sample(fixtures::pattern_image(1, 30, 40), {fixtures::make_box(1, 1, 9, 9)});
  sample.set_box_frame({400, 300});
  sample.seed_random(3);
  run_steps(sample, chain_of({make_step("random_hsv", std::vector<step_amount>{}), make_step("random_brightness")},
                             resize_mode::letterbox));
  fixtures::expect_boxes(sample.get_label_box(), {fixtures::make_box(1, 1, 9, 9)}, "colour steps");
  EXPECT_EQ(sample.box_frame(), cv::Size(400, 300));
}
