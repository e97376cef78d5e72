// The plan of a sample: it draws what the steps draw and moves boxes as the
// steps and the final resize move them; the resampler keeps the region's
// place at a reduction.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "data/data_class.h"
#include "data/resized_crop.h"
#include "pipeline/sample_chain.h"
#include "pipeline/sample_plan.h"
#include "support/fixtures.h"

using namespace vintrel;  // the pipeline under test

namespace {

// An image whose every pixel differs from its neighbours and from its mirror
// images, so any crop or flip shows.
cv::Mat numbered_image(int width, int height) {
  cv::Mat img(height, width, CV_8UC3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      img.at<cv::Vec3b>(y, x) = cv::Vec3b(static_cast<uchar>(x * 7 + y), static_cast<uchar>(y * 11 + x * 3),
                                           static_cast<uchar>((x * x + 5 * y) % 251));
    }
  }
  return img;
}

std::vector<box> some_boxes(int width, int height) {
  return {{0, 0, width, height, 1, "all"},
          {width / 5, height / 7, width / 2, height / 3, 2, "corner"},
          {width - 9, height - 6, width, height, 1, "edge"},
          {width / 3, height / 2, width / 3 + 1, height / 2 + 1, 2, "dot"}};
}

chain_settings chain_of(std::vector<chain_step> steps) {
  chain_settings chain;
  chain.steps = std::move(steps);
  chain.exact = false;
  chain.out_w = 40;
  chain.out_h = 30;
  return chain;
}

struct chain_case {
  const char* name;
  std::vector<chain_step> steps;
};

std::vector<chain_case> plannable_chains() {
  return {
      {"crop", {make_step("random_resized_crop")}},
      {"crop+flips",
       {make_step("random_resized_crop", {{"scale", {0.2, 0.6}}, {"ratio", {0.5, 2.0}}}),
        make_step("random_horizontal_flip"), make_step("random_flip"), make_step("random_vertical_flip")}},
      {"flips", {make_step("random_flip"), make_step("random_horizontal_flip")}},
      {"crop+turns+brightness",
       {make_step("random_resized_crop"), make_step("random_rotate_90"), make_step("random_brightness"),
        make_step("random_vertical_flip"), make_step("random_rotate_90"), make_step("random_brightness")}},
      {"none", {}},
  };
}

// `image` with the plan's brightness and moves, made here with OpenCV's own
// operations.
cv::Mat as_planned(cv::Mat image, const sample_plan& plan) {
  for (const int offset : plan.brightness) image.convertTo(image, -1, 1.0, offset);
  for (const plan_move move : plan.moves) {
    cv::Mat moved;
    if (move == plan_move::mirror_x) cv::flip(image, moved, 1);
    if (move == plan_move::mirror_y) cv::flip(image, moved, 0);
    if (move == plan_move::turn_clockwise) cv::rotate(image, moved, cv::ROTATE_90_CLOCKWISE);
    if (move == plan_move::turn_180) cv::rotate(image, moved, cv::ROTATE_180);
    if (move == plan_move::turn_counter_clockwise) cv::rotate(image, moved, cv::ROTATE_90_COUNTERCLOCKWISE);
    image = moved;
  }
  return image;
}

// A detection sample of `image` with `boxes` after the chain's steps, drawn
// from `seed`.
data_class stepped_sample(const cv::Mat& image, std::vector<box> boxes, std::uint64_t seed,
                          const chain_settings& chain) {
  data_class sample;
  cv::Mat copy = image.clone();
  sample.set_image(copy);
  sample.set_label_type(DETECTION);
  sample.set_label_box(std::move(boxes));
  sample.seed_random(seed);
  run_steps(sample, chain);
  return sample;
}

// A 203 x 151 JPEG (sides no reduction divides) of a smooth numbered
// picture, written as `name` in `dir`.
std::string write_odd_jpeg(const fixtures::temp_dir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  cv::Mat picture;
  cv::resize(numbered_image(51, 38), picture, cv::Size(203, 151), 0, 0, cv::INTER_CUBIC);
  EXPECT_TRUE(cv::imwrite(path, picture, {cv::IMWRITE_JPEG_QUALITY, 95}));
  return path;
}

void expect_same_boxes(const std::vector<box>& planned, const std::vector<box>& stepped, const std::string& where) {
  ASSERT_EQ(planned.size(), stepped.size()) << where;
  for (std::size_t k = 0; k < planned.size(); ++k) {
    EXPECT_EQ(planned[k].xmin, stepped[k].xmin) << where << ", box " << k;
    EXPECT_EQ(planned[k].ymin, stepped[k].ymin) << where << ", box " << k;
    EXPECT_EQ(planned[k].xmax, stepped[k].xmax) << where << ", box " << k;
    EXPECT_EQ(planned[k].ymax, stepped[k].ymax) << where << ", box " << k;
    EXPECT_EQ(planned[k].name, stepped[k].name) << where << ", box " << k;
  }
}

// The plan of `chain` for `seed` on `image`, into `plan`, checked against
// the chain's steps run on `image`: they leave `reference(image, plan)` bit
// for bit, their draw stream goes on where the plan's does, and their boxes
// after the final resize are the plan's.
void expect_plan_is_the_steps(const cv::Mat& image, const chain_settings& chain, std::uint64_t seed,
                              cv::Mat (*reference)(const cv::Mat&, const sample_plan&), const std::string& where,
                              sample_plan& plan) {
  data_class sample = stepped_sample(image, some_boxes(image.cols, image.rows), seed, chain);
  random_source source(seed);
  plan = draw_plan(chain, image.size(), source);
  ASSERT_EQ(cv::norm(sample.get_image(), reference(image, plan), cv::NORM_INF), 0.0) << where;
  ASSERT_EQ(sample.random().draw(), source.draw()) << where << ": the streams part";
  sample.resize_to_out(chain.out_w, chain.out_h);
  std::vector<box> boxes = some_boxes(image.cols, image.rows);
  plan_boxes(plan, boxes, cv::Size(chain.out_w, chain.out_h));
  expect_same_boxes(boxes, sample.get_label_box(), where);
}

// The plan's region of `image`, with its brightness and moves made by
// OpenCV's own operations.
cv::Mat planned_region(const cv::Mat& image, const sample_plan& plan) {
  return as_planned(image(plan.region).clone(), plan);
}

}  // namespace

// For many seeds: the steps run on the whole image leave exactly the plan's
// region, flipped as planned, with the same boxes after the final resize,
// and they leave the draw stream where the plan left its own.
TEST(sample_plan, draws_and_moves_boxes_as_the_steps_do) {
  const cv::Mat image = numbered_image(97, 61);
  for (const chain_case& c : plannable_chains()) {
    const chain_settings chain = chain_of(c.steps);
    ASSERT_TRUE(chain_is_plannable(chain)) << c.name;
    int flips = 0;
    int crops = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
      sample_plan plan;
      const std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
      ASSERT_NO_FATAL_FAILURE(expect_plan_is_the_steps(image, chain, seed, planned_region, where, plan));
      flips += !plan.moves.empty() || !plan.brightness.empty();
      crops += plan.region.size() != image.size();
    }
    // The cases reach what they are about.
    if (c.name != std::string("none")) {
      EXPECT_GT(flips + crops, 50) << c.name;
    }
  }
}

TEST(sample_plan, only_the_fast_chain_with_a_leading_crop_and_flips_plans) {
  const struct {
    std::vector<chain_step> steps;
    bool exact;
    bool plannable;
  } cases[] = {
      {{make_step("random_resized_crop"), make_step("random_flip")}, false, true},
      {{make_step("random_horizontal_flip"), make_step("random_resized_crop")}, false, false},
      {{make_step("random_resized_crop"), make_step("random_blur")}, false, false},
      {{make_step("random_brightness"), make_step("random_rotate_90")}, false, true},
      {{make_step("random_scale")}, false, false},
      {{make_step("center_crop")}, false, false},
      {{make_step("random_flip")}, true, false},
      {{}, false, true},
  };
  for (const auto& c : cases) {
    chain_settings chain = chain_of(c.steps);
    chain.exact = c.exact;
    EXPECT_EQ(chain_is_plannable(chain), c.plannable) << (c.steps.empty() ? "none" : c.steps.front().name);
  }
}

// draw_plan refuses, naming the step, a step the table does not plan where
// it stands: one that never plans, and a first-only step after another;
// record_plan_draws refuses a step that never plans.
TEST(sample_plan, a_step_out_of_its_place_is_refused_by_name) {
  const struct {
    std::vector<chain_step> steps;
    const char* named;
  } cases[] = {
      {{make_step("random_flip"), make_step("random_blur")}, "random_blur"},
      {{make_step("random_horizontal_flip"), make_step("random_resized_crop")}, "random_resized_crop"},
      {{make_step("random_resized_crop"), make_step("random_resized_crop")}, "random_resized_crop"},
  };
  for (const auto& c : cases) {
    random_source source(5);
    try {
      draw_plan(chain_of(c.steps), cv::Size(64, 48), source);
      ADD_FAILURE() << c.named << " was planned";
    } catch (const std::logic_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.named), std::string::npos) << error.what();
    }
  }
  random_source source(5);
  chain_settings blur = chain_of({make_step("random_gaussian_blur")});
  sample_plan plan;
  EXPECT_THROW(record_plan_draws(blur.steps[0], cv::Size(64, 48), source, plan), std::logic_error);
}

// At reduction 1, area-averaging by an integer factor from an aligned
// region is INTER_AREA's block mean; at a reduction the same block means
// come from the matching reduced pixels wherever the region starts inside
// the reduced frame.
TEST(sample_plan, resampling_keeps_the_region_in_place) {
  const cv::Mat full = numbered_image(96, 64);
  cv::Mat area;
  cv::resize(full(cv::Rect(16, 8, 64, 48)), area, cv::Size(16, 12), 0, 0, cv::INTER_AREA);
  jpeg_region decoded;
  decoded.pixels = full;
  decoded.rect = cv::Rect(0, 0, 96, 64);
  decoded.reduction = 1;
  const cv::Mat planned = resample_region(decoded, cv::Rect(16, 8, 64, 48), cv::Size(16, 12));
  EXPECT_LE(cv::norm(planned, area, cv::NORM_INF), 1.0);

  // The same picture "decoded" at 1/2 from a rectangle that starts one
  // reduced pixel before the region (and from an origin of half a pixel).
  cv::Mat half;
  cv::resize(full, half, cv::Size(48, 32), 0, 0, cv::INTER_AREA);
  jpeg_region reduced;
  reduced.reduction = 2;
  reduced.rect = cv::Rect(7, 3, 34, 26);
  reduced.pixels = half(reduced.rect).clone();
  const cv::Mat from_reduced = resample_region(reduced, cv::Rect(16, 8, 64, 48), cv::Size(16, 12));
  EXPECT_LE(cv::norm(from_reduced, area, cv::NORM_INF), 1.0);
  // Placed half a reduced pixel off, the same pixels must not pass.
  reduced.origin = cv::Point2d(0.5, 0.5);
  const cv::Mat shifted = resample_region(reduced, cv::Rect(16, 8, 64, 48), cv::Size(16, 12));
  EXPECT_GT(cv::norm(shifted, area, cv::NORM_INF), 1.0);
}

TEST(resized_crop, falls_back_to_the_clamped_centre_when_no_try_fits) {
  // Ratios of 3 .. 4 at full area never fit a square: ten tries, then the
  // centre crop with the ratio clamped to 3 (the image is narrower).
  random_source source(5);
  const resized_crop_ranges narrow{1.0, 1.0, 3.0, 4.0};
  EXPECT_EQ(draw_resized_crop(60, 60, narrow, source), cv::Rect(0, 20, 60, 20));
  // Ten tries of four draws each, no placement draws.
  random_source counted(5);
  for (int k = 0; k < 40; ++k) counted.draw();
  EXPECT_EQ(source.draw(), counted.draw());
  const resized_crop_ranges tall{1.0, 1.0, 0.25, 0.3};
  EXPECT_EQ(draw_resized_crop(60, 60, tall, source), cv::Rect(21, 0, 18, 60));
}

// Ratios near the ends of the double range give sides far beyond int (the
// tries' products overflow to infinity): still a window inside the image,
// the clamped fallback.
TEST(resized_crop, extreme_ratios_stay_inside_the_image) {
  const struct {
    double ratio_low, ratio_high;
    cv::Rect expected;
  } cases[] = {
      {1e300, 1e308, cv::Rect(0, 29, 80, 1)},
      {1e-308, 1e-300, cv::Rect(39, 0, 1, 60)},
  };
  for (const auto& c : cases) {
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      random_source source(seed);
      const resized_crop_ranges ranges{0.08, 1.0, c.ratio_low, c.ratio_high};
      EXPECT_EQ(draw_resized_crop(80, 60, ranges, source), c.expected) << c.ratio_low << ", seed " << seed;
    }
  }
}

// The decoder end to end on JPEG files of sides no reduction divides: for
// many draws the sample is the output, planned, and close to the window of
// the full decode carried and shrunk as the plan says (INTER_AREA).
TEST(planned_decoder, decodes_the_planned_window_of_a_jpeg) {
  fixtures::temp_dir dir;
  const std::string path = write_odd_jpeg(dir, "odd.jpg");
  const cv::Mat full = cv::imread(path, cv::IMREAD_COLOR);
  chain_settings chain = chain_of({make_step("random_resized_crop", {{"scale", {0.3, 1.0}}}),
                                   make_step("random_rotate_90"), make_step("random_horizontal_flip")});
  chain.out_w = 24;
  chain.out_h = 20;
  double worst = 1e9;
  double worst_shifted = 1e9;
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const planned_decoder decoder(chain, seed);
    const vintrel::decoded_image decoded = decoder.decode(path);
    EXPECT_EQ(decoded.frame.whole, cv::Size(203, 151));
    ASSERT_TRUE(decoded.frame.planned);
    const sample_plan plan = plan_for(chain, decoded.frame.whole, seed);
    ASSERT_EQ(decoded.pixels.size(), cv::Size(24, 20)) << "seed " << seed;
    // The plan's moves and INTER_AREA on a window of the full decode.
    const auto score = [&](cv::Rect window) {
      cv::Mat expected;
      cv::resize(as_planned(full(window).clone(), plan), expected, cv::Size(24, 20), 0, 0, cv::INTER_AREA);
      return cv::PSNR(decoded.pixels, expected);
    };
    worst = std::min(worst, score(plan.region));
    // The window two pixels aside must score clearly worse.
    const int aside = plan.region.br().x + 2 <= 203 ? 2 : -2;
    worst_shifted = std::min(worst_shifted, score(plan.region + cv::Point(aside, 0)));
  }
  std::printf("worst PSNR of 40 planned windows: %.1f dB (%.1f dB two pixels off)\n", worst, worst_shifted);
  // Measured: 30.4 dB, and 18.6 dB two pixels off.
  EXPECT_GE(worst, 27.0);
  EXPECT_LT(worst_shifted, worst - 6.0);
}

namespace {

// The resize modes a plan carries, with the chains above.
struct fit_mode {
  const char* name;
  resize_mode mode;
  double crop_fraction;
};
const fit_mode fit_modes[] = {{"letterbox", resize_mode::letterbox, 1.0}, {"cover", resize_mode::cover, 0.8}};

chain_settings fitted_chain(std::vector<chain_step> steps, const fit_mode& m, cv::Size output) {
  chain_settings chain = chain_of(std::move(steps));
  chain.resize = m.mode;
  chain.crop_fraction = m.crop_fraction;
  chain.out_w = output.width;
  chain.out_h = output.height;
  chain.pad = {3, 114, 201};
  return chain;
}

}  // namespace

// Letterbox and cover take their geometry from what the steps leave (the
// region, moved): the plan's boxes are the full path's (steps, then
// fit_sample), and the part of the region the plan decodes, moved, is the
// part of the stepped picture the fit shows.
// The route trusts the frame: a picture the planner cannot plan must come
// back whole and say so, or its steps would be skipped.
TEST(planned_decoder, reports_an_unplanned_picture_as_whole) {
  fixtures::temp_dir dir;
  const cv::Mat picture = numbered_image(37, 23);
  const std::string png = dir.file("odd.png");
  ASSERT_TRUE(cv::imwrite(png, picture));
  chain_settings chain = chain_of({make_step("random_resized_crop"), make_step("random_horizontal_flip")});
  chain.out_w = 16;
  chain.out_h = 12;
  const vintrel::decoded_image decoded = planned_decoder(chain, 7).decode(png);
  EXPECT_FALSE(decoded.frame.planned);
  EXPECT_EQ(decoded.frame.whole, picture.size());
  EXPECT_EQ(cv::norm(decoded.pixels, picture, cv::NORM_INF), 0.0);
  const vintrel::decoded_image jpeg = planned_decoder(chain, 7).decode(write_odd_jpeg(dir, "odd.jpg"));
  EXPECT_TRUE(jpeg.frame.planned);
  EXPECT_EQ(jpeg.pixels.size(), cv::Size(16, 12));
}

TEST(sample_plan, fits_boxes_and_shown_part_as_the_full_path) {
  const int width = 97, height = 61;
  const cv::Mat image = numbered_image(width, height);
  for (const fit_mode& m : fit_modes) {
    for (const chain_case& c : plannable_chains()) {
      const chain_settings chain = fitted_chain(c.steps, m, cv::Size(40, 30));
      for (std::uint64_t seed = 1; seed <= 200; ++seed) {
        const std::string where = std::string(m.name) + ", " + c.name + ", seed " + std::to_string(seed);
        data_class sample = stepped_sample(image, some_boxes(width, height), seed, chain);
        const cv::Mat stepped = sample.get_image().clone();
        fit_sample(sample, chain);

        random_source source(seed);
        const sample_plan plan = draw_plan(chain, cv::Size(width, height), source);
        EXPECT_EQ(plan.fit.region, fit_output(chain, stepped.size()).region) << where;
        const cv::Mat shown = as_planned(image(plan.shown() + plan.region.tl()).clone(), plan);
        ASSERT_EQ(cv::norm(shown, stepped(plan.fit.region), cv::NORM_INF), 0.0) << where;

        std::vector<box> boxes = some_boxes(width, height);
        plan_boxes(plan, boxes, cv::Size(chain.out_w, chain.out_h));
        expect_same_boxes(boxes, sample.get_label_box(), where);
      }
    }
  }
}

// End to end on a JPEG: where the shown part decodes at full size and
// shrinks by less than 2, the planned sample is the full path's bit for bit
// (imread, the steps, fit_sample), pad and odd pads under turns included.
TEST(planned_decoder, letterbox_and_cover_give_the_full_paths_bytes) {
  fixtures::temp_dir dir;
  const std::string path = write_odd_jpeg(dir, "fit.jpg");
  const cv::Mat full = cv::imread(path, cv::IMREAD_COLOR);
  const std::vector<chain_step> steps = {make_step("random_resized_crop", {{"scale", {0.3, 0.6}}}),
                                         make_step("random_rotate_90"), make_step("random_horizontal_flip")};
  for (const fit_mode& m : fit_modes) {
    const chain_settings chain = fitted_chain(steps, m, cv::Size(121, 100));
    int compared = 0;
    int turned = 0;
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      const std::string where = std::string(m.name) + ", seed " + std::to_string(seed);
      const planned_decoder decoder(chain, seed);
      const vintrel::decoded_image decoded = decoder.decode(path);
      const cv::Mat planned = decoded.pixels;
      ASSERT_TRUE(decoded.frame.planned) << where;
      const sample_plan plan = plan_for(chain, decoded.frame.whole, seed);
      ASSERT_EQ(planned.size(), cv::Size(121, 100)) << where;

      data_class stepped = stepped_sample(full, {}, seed, chain);
      fit_sample(stepped, chain);
      const cv::Size shown = plan.shown().size();
      const cv::Size inner = plan.turned() ? cv::Size(plan.fit.inner.height, plan.fit.inner.width)
                                           : plan.fit.inner.size();
      if (shown.width >= 2 * inner.width || shown.height >= 2 * inner.height) continue;
      EXPECT_EQ(cv::norm(planned, stepped.get_image(), cv::NORM_INF), 0.0) << where;
      ++compared;
      turned += plan.turned();
    }
    // The cases reach both kinds of frame.
    EXPECT_GE(compared, 25) << m.name;
    EXPECT_GE(turned, 3) << m.name;
  }
}

// ---- the blur and the pointwise colour steps -----------------------------------

namespace {

// Chains whose steps the plan applies to the decoded pixels: colour
// jitters (contrast and hue included), HSV gains and brightness among
// moves in any order, and a blur first (the loader's default chain).
std::vector<chain_case> pixel_chains() {
  return {
      {"crop+flip+jitter",
       {make_step("random_resized_crop"), make_step("random_horizontal_flip"),
        make_step("color_jitter", {{"brightness", 0.4}, {"contrast", 0.4}, {"saturation", 0.4}, {"hue", 0.1}})}},
      {"jitter+turn+hsv+brightness+jitter",
       {make_step("random_resized_crop", {{"scale", {0.3, 1.0}}}),
        make_step("color_jitter", {{"contrast", 0.5}, {"hue", 0.3}}), make_step("random_rotate_90"),
        make_step("random_hsv", std::vector<step_amount>{}), make_step("random_brightness"),
        make_step("color_jitter", {{"brightness", 0.3}, {"saturation", 0.6}})}},
      {"default chain", producer_steps()},
      {"wide blur+hsv+flip", {make_step("random_blur", 40.0), make_step("random_hsv", std::vector<step_amount>{}),
                              make_step("random_flip")}},
  };
}

// The planned picture made from the full-resolution region.
cv::Mat planned_at_full_size(const cv::Mat& image, const sample_plan& plan) {
  cv::Mat region = image(plan.region).clone();
  apply_plan_steps(plan, region);
  return region;
}

const fit_mode all_fit_modes[] = {
    {"stretch", resize_mode::stretch, 1.0}, {"letterbox", resize_mode::letterbox, 1.0}, {"cover", resize_mode::cover, 0.8}};

// A 960 x 720 JPEG of a smooth picture with fine texture, so that a window
// of it shrinks to a small output at DCT reductions 2 to 8.
std::string write_large_jpeg(const fixtures::temp_dir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  cv::Mat picture;
  cv::resize(numbered_image(48, 36), picture, cv::Size(960, 720), 0, 0, cv::INTER_CUBIC);
  cv::Mat texture(picture.size(), CV_8UC3);
  cv::RNG rng(3);
  rng.fill(texture, cv::RNG::UNIFORM, 0, 40);
  cv::GaussianBlur(texture, texture, cv::Size(0, 0), 2.0);
  picture += texture;
  EXPECT_TRUE(cv::imwrite(path, picture, {cv::IMWRITE_JPEG_QUALITY, 95}));
  return path;
}

}  // namespace

// For many seeds: the plan makes the steps' draws (the streams part at the
// same place) and, applied to the full-resolution region, gives the steps'
// picture bit for bit: the pointwise steps commute with the moves and keep
// their order among themselves, the blur sees the whole picture.
TEST(sample_plan, blur_and_colour_steps_draw_and_apply_as_the_steps_do) {
  const cv::Mat image = numbered_image(97, 61);
  for (const chain_case& c : pixel_chains()) {
    const chain_settings chain = chain_of(c.steps);
    ASSERT_TRUE(chain_is_plannable(chain)) << c.name;
    int blurs = 0, jitters = 0, hsv = 0, mixed = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
      sample_plan plan;
      const std::string where = std::string(c.name) + ", seed " + std::to_string(seed);
      ASSERT_NO_FATAL_FAILURE(expect_plan_is_the_steps(image, chain, seed, planned_at_full_size, where, plan));
      blurs += plan.blur > 1;
      jitters += !plan.jitters.empty();
      hsv += !plan.hsv.empty();
      mixed += plan.pointwise.size() >= 3;
    }
    // The cases reach what they are about.
    if (c.name == std::string("default chain")) EXPECT_GT(blurs, 40) << c.name;
    if (c.name == std::string("wide blur+hsv+flip")) {
      EXPECT_GT(blurs, 100) << c.name;
      EXPECT_EQ(hsv, 300) << c.name;
    }
    if (c.name == std::string("crop+flip+jitter")) EXPECT_EQ(jitters, 300) << c.name;
    if (c.name == std::string("jitter+turn+hsv+brightness+jitter")) EXPECT_GT(mixed, 250) << c.name;
  }
}

TEST(sample_plan, colour_steps_plan_anywhere_and_the_blur_first) {
  const chain_step jitter = make_step("color_jitter", {{"contrast", 0.4}});
  const chain_step hsv = make_step("random_hsv", std::vector<step_amount>{});
  const struct {
    const char* name;
    std::vector<chain_step> steps;
    bool plannable;
  } cases[] = {
      {"crop, jitter", {make_step("random_resized_crop"), jitter}, true},
      {"crop, flip, hsv, brightness, jitter",
       {make_step("random_resized_crop"), make_step("random_flip"), hsv, make_step("random_brightness"), jitter},
       true},
      {"jitter, crop", {jitter, make_step("random_resized_crop")}, false},
      {"hsv, affine", {hsv, make_step("random_affine", std::vector<step_amount>{})}, false},
      {"the default chain", producer_steps(), true},
      {"blur, jitter, turn", {make_step("random_blur"), jitter, make_step("random_rotate_90")}, true},
      {"flip, blur", {make_step("random_horizontal_flip"), make_step("random_blur")}, false},
      {"jitter, blur", {jitter, make_step("random_blur")}, false},
      {"blur, crop", {make_step("random_blur"), make_step("random_resized_crop")}, false},
      {"blur, gaussian blur", {make_step("random_blur"), make_step("random_gaussian_blur")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(chain_is_plannable(chain_of(c.steps)), c.plannable) << c.name;
}

// End to end on a JPEG, every resize mode: where the region decodes at full
// size and shrinks by at most 2, the planned sample is the full path's bit
// for bit (imread, the steps, fit_sample): the steps ran on the region
// before the resize, the cover's contrast on the whole region.
TEST(planned_decoder, blur_and_colour_steps_give_the_full_paths_bytes_at_full_size) {
  fixtures::temp_dir dir;
  const std::string path = write_odd_jpeg(dir, "colour.jpg");
  const cv::Mat full = cv::imread(path, cv::IMREAD_COLOR);
  for (const fit_mode& m : all_fit_modes) {
    for (const chain_case& c : pixel_chains()) {
      const chain_settings chain = fitted_chain(c.steps, m, cv::Size(121, 100));
      int compared = 0;
      for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        const std::string where = std::string(m.name) + ", " + c.name + ", seed " + std::to_string(seed);
        const vintrel::decoded_image decoded = planned_decoder(chain, seed).decode(path);
        ASSERT_TRUE(decoded.frame.planned) << where;
        const sample_plan plan = plan_for(chain, decoded.frame.whole, seed);
        data_class stepped = stepped_sample(full, {}, seed, chain);
        fit_sample(stepped, chain);
        const cv::Size shown = plan.shown().size();
        const cv::Size inner = plan.turned() ? cv::Size(plan.fit.inner.height, plan.fit.inner.width)
                                             : plan.fit.inner.size();
        if (shown.width >= 2 * inner.width || shown.height >= 2 * inner.height) continue;
        ASSERT_EQ(cv::norm(decoded.pixels, stepped.get_image(), cv::NORM_INF), 0.0) << where;
        ++compared;
      }
      EXPECT_GE(compared, 15) << m.name << ", " << c.name;
    }
  }
}

// At DCT reductions the planned sample stays near the full path's steps
// shrunk by INTER_AREA, and the steps show: without its blur and colour
// steps the same window scores far lower.
TEST(planned_decoder, blur_and_colour_steps_at_a_reduction_stay_near_the_full_path) {
  fixtures::temp_dir dir;
  const std::string path = write_large_jpeg(dir, "large.jpg");
  const cv::Mat full = cv::imread(path, cv::IMREAD_COLOR);
  for (const fit_mode& m : {all_fit_modes[0], all_fit_modes[2]}) {
    for (const chain_case& c : pixel_chains()) {
      const chain_settings chain = fitted_chain(c.steps, m, cv::Size(48, 40));
      double worst = 1e9, sum = 0, sum_bare = 0;
      const int seeds = 20;
      for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const vintrel::decoded_image decoded = planned_decoder(chain, seed).decode(path);
        const sample_plan plan = plan_for(chain, decoded.frame.whole, seed);
        data_class stepped = stepped_sample(full, {}, seed, chain);
        const auto shrunk = [&](const cv::Mat& picture) {
          cv::Mat out;
          cv::resize(picture(plan.fit.region), out, cv::Size(48, 40), 0, 0, cv::INTER_AREA);
          return out;
        };
        cv::Mat bare = full(plan.region).clone();
        move_picture(plan.moves, bare);
        const double score = cv::PSNR(decoded.pixels, shrunk(stepped.get_image()));
        worst = std::min(worst, score);
        sum += score;
        sum_bare += cv::PSNR(decoded.pixels, shrunk(bare));
      }
      std::printf("%s, %s: worst %.1f dB, mean %.1f dB; %.1f dB without the pixel steps\n", m.name, c.name, worst,
                  sum / seeds, sum_bare / seeds);
      EXPECT_GE(worst, 30.0) << m.name << ", " << c.name;
      // Measured: 33.1 dB at worst, means 41.1 to 46.2 dB; without the
      // steps 6.1 (the default chain's brightness and small blurs) to 30 dB
      // lower.
      EXPECT_LT(sum_bare / seeds, sum / seeds - 3.0) << m.name << ", " << c.name;
    }
  }
}
