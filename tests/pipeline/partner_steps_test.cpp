/*
 * Tests the combining steps mosaic and mixup: the partners they ask a partner_source for, the
 * random draws they use and in what order, the picture and boxes they leave, and how many pictures
 * a chain may make one sample load. colour_source plays a loader's source by building one-colour
 * pictures whose grey and box label name their entry, running the asked number of leading steps on
 * each partner and recording every request, nested ones included. Tests copy a sample's
 * random_source before the run and replay it, so a draw taken or skipped shows as a mismatch. The
 * load limit checks are compared with the requests a fully firing chain really makes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/resized_crop.h"
#include "pipeline/chain_text.h"
#include "pipeline/partner_steps.h"
#include "pipeline/sample_chain.h"
#include "support/fixtures.h"

namespace {

using fixtures::make_box;
using vintrel::chain_settings;
using vintrel::chain_step;
using vintrel::make_step;
using vintrel::partner_draws;

// Entry e is a one-colour 12 x 8 picture of grey level 20 * (e + 1) with a
// box over its middle (label e + 1). Runs the asked steps as a loader's
// source does (drawing partners of its own through itself) and records
// every request.
class colour_source : public vintrel::partner_source {
 public:
  // One partner request: the entry drawn, the seed the partner got, and how many leading steps of
  // the chain it ran.
  struct request {
    std::size_t entry;
    std::uint64_t seed;
    std::size_t steps;
  };

  // Five entries, so each partner entry is a below(5) draw in 0..4.
  std::size_t entries() const override { return 5; }

  // Records the request before running the steps, so a partner's own nested partners follow it in
  // requests. Their draws go back through this same source, which is how the tests see every
  // depth.
  data_class partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain, std::size_t steps) override {
    requests.push_back({entry, seed, steps});
    data_class sample = make(entry);
    sample.seed_random(seed);
    partner_draws own{this, seed, 0};
    vintrel::run_steps(sample, chain, own, steps);
    return sample;
  }

  // Entry e gives a 12 x 8 picture of grey 20 * (e + 1) with box (3, 2)-(9, 6) labelled e + 1. For
  // example, entry 4 gives grey 100 and label 5, and any box's grey is 20 times its label.
  static data_class make(std::size_t entry) {
    const int label = static_cast<int>(entry) + 1;
    return fixtures::make_sample(cv::Mat(8, 12, CV_8UC3, cv::Scalar::all(20.0 * label)),
                                 {make_box(3, 2, 9, 6, label, "entry" + std::to_string(entry))});
  }

  std::vector<request> requests;
};

// A 16 x 10 output; exact is false here.
chain_settings chain_of(std::vector<chain_step> steps) {
  chain_settings chain;
  chain.steps = std::move(steps);
  chain.out_w = 16;
  chain.out_h = 10;
  chain.exact = false;
  return chain;
}

// The sample under test is always entry 4, seeded so its draws can be replayed.
data_class seeded_sample(std::uint64_t seed) {
  data_class sample = colour_source::make(4);
  sample.seed_random(seed);
  return sample;
}

TEST(Mosaic, DrawsTheFireTheCentreAndThreePartnersInThatOrder) {
  colour_source source;
  const chain_settings chain = chain_of({make_step("random_horizontal_flip"), make_step("mosaic")});
  data_class sample = seeded_sample(99);
  vintrel::random_source replay = sample.random();
  partner_draws draws{&source, 99, 0};
  vintrel::run_steps(sample, chain, draws, chain.steps.size());

  // Replays the draws in the order the mosaic must take them: the flip's single draw first.
  replay.draw();  // the flip
  // The fire draw: replayed only to use it up, since a value in [0, 1) is always below 1.
  EXPECT_LT(vintrel::uniform_between(replay, 0, 1), 1.0);
  // The centre lies in [8, 24) by [5, 15): half to one and a half times the 16 x 10 output, on a
  // canvas twice its size.
  const int xc = static_cast<int>(std::floor(vintrel::uniform_between(replay, 8, 24)));  // the centre
  const int yc = static_cast<int>(std::floor(vintrel::uniform_between(replay, 5, 15)));
  ASSERT_EQ(source.requests.size(), 3u);
  std::set<std::uint64_t> seeds;
  for (const auto& r : source.requests) {
    // Each partner's entry is the next below(5) draw, in request order, after the centre.
    EXPECT_EQ(r.entry, static_cast<std::size_t>(replay.below(5)));
    // Partners replay only the steps before the mosaic.
    EXPECT_EQ(r.steps, 1u);  // the partners run the flip only
    seeds.insert(r.seed);
  }
  EXPECT_EQ(seeds.size(), 3u);
  EXPECT_EQ(draws.drawn, 3u);
  // The next draws match, so the mosaic took nothing past the three partner entries.
  EXPECT_EQ(sample.random().draw(), replay.draw());  // nothing else was drawn

  // The canvas's centre window, from (8, 5): the drawn centre lands at
  // (xc - 8, yc - 5), where the sample (top-left) meets the third partner
  // (bottom-right).
  cv::Mat image = sample.get_image();
  // With no later step needing the canvas, the result is the 16 x 10 window and no canvas output
  // size is kept.
  ASSERT_EQ(image.size(), cv::Size(16, 10));
  EXPECT_EQ(sample.canvas_output(), cv::Size());
  const auto grey = [](std::size_t entry) { return cv::Vec3b::all(static_cast<uchar>(20 * (entry + 1))); };
  const cv::Point centre(xc - 8, yc - 5);
  // A centre on the window's top or left edge has no pixel up and left of it.
  if (centre.x > 0 && centre.y > 0) {
    EXPECT_EQ(image.at<cv::Vec3b>(centre.y - 1, centre.x - 1), grey(4));
  }
  EXPECT_EQ(image.at<cv::Vec3b>(centre.y, centre.x), grey(source.requests[2].entry));
  // Every box holds one entry's grey and lies inside the window.
  for (const box& b : sample.get_label_box()) {
    EXPECT_GE(b.xmin, 0);
    EXPECT_GE(b.ymin, 0);
    EXPECT_LE(b.xmax, 16);
    EXPECT_LE(b.ymax, 10);
    ASSERT_LT(b.xmin, b.xmax);
    ASSERT_LT(b.ymin, b.ymax);
    // The middle pixel of a box whose max is exclusive. For example, xmin 3 and xmax 9 give column
    // 5.
    const cv::Vec3b inside = image.at<cv::Vec3b>((b.ymin + b.ymax - 1) / 2, (b.xmin + b.xmax - 1) / 2);
    EXPECT_EQ(inside, cv::Vec3b::all(static_cast<uchar>(20 * b.label))) << b.name;
  }
}

TEST(Mosaic, FollowedByRandomAffineLeavesTheWholeCanvasAndItsOutputSize) {
  colour_source source;
  // A chain_step with only its name set. With steps = 1 only the mosaic runs, but a random_affine
  // after it keeps the whole canvas.
  chain_step affine;  // stands for the step a later chain puts after it
  affine.name = "random_affine";
  const chain_settings chain = chain_of({make_step("mosaic"), affine});
  data_class sample = seeded_sample(3);
  partner_draws draws{&source, 3, 0};
  vintrel::run_steps(sample, chain, draws, 1);
  EXPECT_EQ(sample.get_image().size(), cv::Size(32, 20));
  EXPECT_EQ(sample.canvas_output(), cv::Size(16, 10));
  EXPECT_EQ(source.requests.size(), 3u);
  // The canvas corners: pad or a piece, never anything else.
  const cv::Vec3b corner = sample.get_image().at<cv::Vec3b>(0, 0);
  // 114 is the pad grey. Pieces have multiples of 20 (20 to 100), so the two cannot be confused.
  EXPECT_TRUE(corner == cv::Vec3b::all(114) || corner[0] % 20 == 0) << corner;
}

TEST(Mosaic, WithPZeroDrawsOnlyTheFire) {
  colour_source source;
  // p = 0: the fire draw is still taken, but no centre, no partners and an unchanged 12 x 8
  // picture.
  const chain_settings chain = chain_of({vintrel::make_step("mosaic", std::vector<vintrel::step_amount>{{"p", 0.0}})});
  data_class sample = seeded_sample(5);
  vintrel::random_source replay = sample.random();
  partner_draws draws{&source, 5, 0};
  vintrel::run_steps(sample, chain, draws, 1);
  vintrel::uniform_between(replay, 0, 1);
  EXPECT_EQ(sample.random().draw(), replay.draw());
  EXPECT_TRUE(source.requests.empty());
  EXPECT_EQ(sample.get_image().size(), cv::Size(12, 8));
}

TEST(Mixup, BlendsWithAPartnerThatRanTheEarlierStepsIncludingItsOwnMosaic) {
  colour_source source;
  const chain_settings chain =
      chain_of({make_step("mosaic"), make_step("mixup", std::vector<vintrel::step_amount>{{"p", 1.0}})});
  data_class sample = seeded_sample(11);
  partner_draws draws{&source, 11, 0};
  vintrel::run_steps(sample, chain, draws, chain.steps.size());
  // The sample's mosaic: three partners of 0 steps; the mixup's partner ran
  // the mosaic (1 step), drawing three of its own.
  ASSERT_EQ(source.requests.size(), 7u);
  std::vector<std::size_t> steps;
  for (const auto& r : source.requests) steps.push_back(r.steps);
  // The mixup's partner is recorded before its mosaic asks for three partners of 0 steps.
  EXPECT_EQ(steps, (std::vector<std::size_t>{0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(sample.get_image().size(), cv::Size(16, 10));
  EXPECT_GE(sample.get_label_box().size(), 2u);
}

TEST(Mixup, KeepsTheSampleSizeAndTheBoxesOfBoth) {
  colour_source source;
  const chain_settings chain = chain_of({make_step("mixup", std::vector<vintrel::step_amount>{{"p", 1.0}})});
  // A black 24 x 16 sample, so any grey comes from the blended partner.
  data_class sample = fixtures::make_sample(cv::Mat(16, 24, CV_8UC3, cv::Scalar::all(0)), {make_box(0, 0, 4, 4, 9)});
  sample.seed_random(8);
  partner_draws draws{&source, 8, 0};
  vintrel::run_steps(sample, chain, draws, 1);
  ASSERT_EQ(source.requests.size(), 1u);
  const std::vector<box> boxes = sample.get_label_box();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].label, 9);
  const int label = static_cast<int>(source.requests[0].entry) + 1;
  EXPECT_EQ(boxes[1].label, label);
  // The 12 x 8 partner is scaled to 24 x 16, so its box (3, 2, 9, 6) becomes (6, 4, 18, 12).
  fixtures::expect_box(boxes[1], 6, 4, 18, 12);  // the 12 x 8 partner doubled
  // Beta(32, 32) keeps the weight near 1/2: the grey near half the partner's.
  const cv::Vec3b pixel = sample.get_image().at<cv::Vec3b>(8, 12);
  // Partner grey 20 * label times a weight near 1/2 on black gives about 10 * label. The tolerance
  // is a quarter of the partner's grey.
  EXPECT_NEAR(pixel[0], 10.0 * label, 0.25 * 20 * label);
}

TEST(CombiningSteps, WithoutPartnersAreRefusedNamingTheStep) {
  for (const char* name : {"mosaic", "mixup"}) {
    chain_settings chain = chain_of({make_step(name, std::vector<vintrel::step_amount>{{"p", 1.0}})});
    data_class sample = seeded_sample(1);
    try {
      // Called with no partner_draws, so a combining step that fires cannot get a partner.
      vintrel::run_steps(sample, chain);
      ADD_FAILURE() << name << " ran without partners";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

// A chain of combining steps by their p (mosaic: 'M', mixup: 'X'), with a
// flip between them as the steps partners replay.
chain_settings combining_chain(const std::vector<std::pair<char, double>>& steps) {
  // A flip before each combining step gives partners a step to replay, which sets the steps count
  // in each request.
  std::vector<chain_step> chain;
  for (const auto& [kind, p] : steps) {
    chain.push_back(make_step("random_horizontal_flip"));
    chain.push_back(make_step(kind == 'M' ? "mosaic" : "mixup", std::vector<vintrel::step_amount>{{"p", p}}));
  }
  return chain_of(std::move(chain));
}

struct loads_case {
  std::vector<std::pair<char, double>> steps;
  int exponent;        // of the pictures one sample loads at most
  const char* shown;   // the count the message shows; "" when accepted
};

TEST(CombiningSteps, ASampleLoadsWhatItsPartnersReplayAndAChainBeyondSixteenIsRefused) {
  // A mosaic with p above 0 adds 2 to the exponent (×4) and a mixup adds 1 (×2); p = 0 adds
  // nothing, while a tiny p still counts. For example, M then X(0.1) gives 2 + 1 = 3, so 8
  // pictures. The limit 16 is exponent 4, and at 80 the message writes "2^80".
  const loads_case cases[] = {
      {{}, 0, ""},
      {{{'M', 1}}, 2, ""},
      {{{'M', 1}, {'M', 1}}, 4, ""},
      {{{'M', 1}, {'M', 1}, {'M', 1}}, 6, "64"},
      {{{'X', 1}, {'X', 1}, {'X', 1}, {'X', 1}}, 4, ""},
      {{{'X', 1}, {'X', 1}, {'X', 1}, {'X', 1}, {'X', 1}}, 5, "32"},
      {{{'M', 1}, {'X', 0.1}}, 3, ""},  // the YOLO family's chain with mixup
      {{{'M', 1}, {'X', 1}, {'X', 1}}, 4, ""},
      {{{'X', 1}, {'M', 1}, {'M', 1}}, 5, "32"},
      {{{'M', 1}, {'M', 0}, {'M', 0}, {'X', 0}, {'M', 1}}, 4, ""},  // p = 0 draws no partner
      {{{'M', 1e-9}, {'M', 1}, {'X', 1e-9}}, 5, "32"},
      {std::vector<std::pair<char, double>>(40, {'M', 1}), 80, "2^80"},
  };
  for (const loads_case& c : cases) {
    const chain_settings chain = combining_chain(c.steps);
    const std::string label = vintrel::steps_text(chain.steps);
    EXPECT_EQ(vintrel::sample_pictures_exponent(chain.steps), c.exponent) << label;
    // An empty shown string marks an accepted chain.
    if (*c.shown == '\0') {
      EXPECT_NO_THROW(vintrel::check_sample_pictures(chain.steps)) << label;
      continue;
    }
    try {
      vintrel::check_sample_pictures(chain.steps);
      ADD_FAILURE() << label << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("the chain would load up to ") + c.shown +
                    " pictures for one sample, more than the 16 a loader allows: the partners of mosaic and mixup "
                    "run the chain's steps before them, so each mosaic multiplies the pictures a sample loads by 4 "
                    "and each mixup (p above 0) by 2")
          << label;
    }
  }
}

TEST(CombiningSteps, TheCountedPicturesAreThoseASampleWithEveryStepFiringLoads) {
  // Every accepted chain of p = 1 steps: the sample's own picture and every
  // partner the source was asked for, at any depth.
  const std::vector<std::vector<std::pair<char, double>>> chains = {
      {{'M', 1}}, {{'X', 1}}, {{'M', 1}, {'X', 1}}, {{'X', 1}, {'M', 1}},
      {{'M', 1}, {'M', 1}}, {{'X', 1}, {'X', 1}, {'X', 1}, {'X', 1}}, {{'M', 1}, {'X', 1}, {'X', 1}},
  };
  for (const auto& steps : chains) {
    colour_source source;
    const chain_settings chain = combining_chain(steps);
    data_class sample = seeded_sample(17);
    partner_draws draws{&source, 17, 0};
    vintrel::run_steps(sample, chain, draws, chain.steps.size());
    // One own picture plus every request must equal 2^exponent. For example, M then X: 1 + 3 + 1
    // (the mixup partner) + 3 (its mosaic) = 8 = 2^3.
    EXPECT_EQ(1 + source.requests.size(), std::size_t{1} << vintrel::sample_pictures_exponent(chain.steps))
        << vintrel::steps_text(chain.steps);
  }
}

struct refused_amounts {
  const char* step;
  std::vector<vintrel::step_amount> amounts;
  const char* words;  // the message names the step, the parameter and the value
};

TEST(CombiningSteps, RefuseAmountsOutOfRange) {
  const double nan = std::nan("");
  // make_step refuses p outside [0, 1], NaN, alpha at or below 0 or infinite, and keys a step does
  // not take. Each message names the step, the key and the value.
  const refused_amounts cases[] = {
      {"mosaic", {{"p", 1.5}}, "step mosaic: p = 1.5"},
      {"mosaic", {{"p", -0.25}}, "step mosaic: p = -0.25"},
      {"mosaic", {{"p", nan}}, "step mosaic: p = nan"},
      {"mixup", {{"p", 2}}, "step mixup: p = 2"},
      {"mixup", {{"alpha", 0}}, "step mixup: alpha = 0"},
      {"mixup", {{"alpha", -1}}, "step mixup: alpha = -1"},
      {"mixup", {{"alpha", INFINITY}}, "step mixup: alpha = inf"},
      {"mosaic", {{"alpha", 1}}, "step mosaic: unknown key \"alpha\""},
  };
  for (const refused_amounts& c : cases) {
    try {
      make_step(c.step, c.amounts);
      ADD_FAILURE() << c.words << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
    }
  }
  const chain_step mixup = make_step("mixup");
  // The default mixup has p 0.1 and alpha 32, written with full double precision. Below it: mixup
  // counts as fast-chain-only and detection-only, mosaic as detection-only, random_hsv not.
  EXPECT_EQ(vintrel::steps_text({mixup}), "mixup(p=0.10000000000000001,alpha=32)");
  EXPECT_TRUE(vintrel::fast_chain_only(mixup));
  EXPECT_TRUE(vintrel::detection_only(mixup));
  EXPECT_TRUE(vintrel::detection_only(make_step("mosaic")));
  EXPECT_FALSE(vintrel::detection_only(make_step("random_hsv")));
}

}  // namespace
