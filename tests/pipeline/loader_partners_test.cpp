#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/epoch_plan.h"
#include "pipeline/known_bad.h"
#include "pipeline/loader_partners.h"
#include "pipeline/sample_chain.h"
#include "support/fixtures.h"

namespace {

using vintrel::partner_failure;

// Entries 0 .. 5: those in `broken` report an image problem, the others are
// one-colour pictures of grey 10 * (entry + 1).
class flaky_dataset : public vintrel::dataset {
 public:
  explicit flaky_dataset(std::set<std::size_t> broken) : broken_(std::move(broken)) {}
  std::size_t size() const override { return 6; }
  std::string entry_name(std::size_t entry) const override { return "e" + std::to_string(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return {"thing"}; }
  std::string fingerprint() const override { return "flaky"; }
  // Made in memory whatever the decoder.
  std::optional<vintrel::image_frame> load_with(std::size_t entry, data_class& sample,
                                                std::vector<std::string>& image_problems, std::vector<std::string>&,
                                                const vintrel::image_decoder&) const override {
    ++loads;
    if (broken_.count(entry) != 0) {
      image_problems.push_back(entry_name(entry) + ".png: cannot be decoded");
      return std::nullopt;
    }
    sample = fixtures::make_sample(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(10.0 * (entry + 1))), {});
    return vintrel::image_frame{cv::Size(6, 4)};
  }

  mutable std::size_t loads = 0;

 private:
  std::set<std::size_t> broken_;
};

vintrel::epoch_plan plan_of(std::size_t size) {
  vintrel::epoch_plan_settings settings;
  settings.size = size;
  return vintrel::epoch_plan(settings, 0);
}

vintrel::chain_settings small_chain(std::size_t mosaics = 1) {
  vintrel::chain_settings chain;
  chain.steps.assign(mosaics, vintrel::make_step("mosaic"));
  chain.out_w = 6;
  chain.out_h = 4;
  return chain;
}

struct partner_case {
  const char* name;
  std::set<std::size_t> broken;
  std::vector<std::size_t> known;
  std::size_t drawn;
  std::size_t expected;  // the entry that takes its place
  std::vector<std::size_t> failed;  // recorded, in order
};

TEST(LoaderPartners, ABadCandidateGivesWayToTheNextGoodEntryCyclic) {
  const partner_case cases[] = {
      {"good at once", {}, {}, 2, 2, {}},
      {"two bad, then good", {2, 3}, {}, 2, 4, {2, 3}},
      {"round the end", {4, 5, 0}, {}, 4, 1, {4, 5, 0}},
      {"known bad are skipped unloaded", {2, 3}, {2}, 2, 4, {3}},
  };
  const vintrel::epoch_plan plan = plan_of(6);
  for (const partner_case& c : cases) {
    flaky_dataset data(c.broken);
    const vintrel::known_bad_index known(plan, 6, c.known);
    std::vector<partner_failure> failures;
    vintrel::loader_partners partners(data, known, failures);
    data_class partner = partners.partner(c.drawn, 77, small_chain(), 0);
    EXPECT_EQ(partner.get_image().at<cv::Vec3b>(0, 0)[0], 10 * (c.expected + 1)) << c.name;
    std::vector<std::size_t> failed;
    for (const auto& [entry, problem] : failures) {
      failed.push_back(entry);
      EXPECT_NE(problem.find("e" + std::to_string(entry) + ".png"), std::string::npos) << problem;
    }
    EXPECT_EQ(failed, c.failed) << c.name;
  }
}

TEST(LoaderPartners, AnEntryThatFailedForTheSampleIsNotLoadedAgain) {
  flaky_dataset data({3});
  const vintrel::known_bad_index known(plan_of(6), 6, {});
  std::vector<partner_failure> failures;
  vintrel::loader_partners partners(data, known, failures);
  partners.partner(3, 1, small_chain(), 0);
  partners.partner(3, 2, small_chain(), 0);
  EXPECT_EQ(failures.size(), 1u);
}

TEST(LoaderPartners, WithoutAnyGoodEntryNoPartnerIsThrownAndEveryFailureRecorded) {
  flaky_dataset data({0, 1, 2, 3, 4, 5});
  const vintrel::known_bad_index known(plan_of(6), 6, {});
  std::vector<partner_failure> failures;
  vintrel::loader_partners partners(data, known, failures);
  EXPECT_THROW(partners.partner(1, 5, small_chain(), 0), vintrel::no_partner);
  EXPECT_EQ(failures.size(), 6u);
  // A sample whose mosaic finds none is bad with that problem; its partners'
  // own mosaics (steps = 1) hand the no_partner on rather than trying more.
  data_class sample = fixtures::make_sample(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)), {});
  sample.seed_random(9);
  failures.clear();
  vintrel::loader_partners fresh(data, known, failures);
  vintrel::partner_draws draws{&fresh, 9, 0};
  EXPECT_THROW(vintrel::run_steps(sample, small_chain(), draws, 1), vintrel::no_partner);
}

TEST(LoaderPartners, AStopAbandonsTheSampleBeforeTheNextLoadAtAnyDepthRecordingNothing) {
  // Two mosaics: 3 partners of the sample's first mosaic, then 3 for its
  // second, each loading a picture and drawing 3 of its own (15 loads in
  // all). Asked to stop after `allowed` loads, the source loads no more, in
  // the sample's mosaic or a partner's: the stop reaches every depth, and no
  // candidate is blamed for it. Broken entries show that a candidate tried
  // before the stop is still recorded as it was.
  for (const std::size_t allowed : {std::size_t{0}, std::size_t{2}, std::size_t{4}, std::size_t{9}, std::size_t{14}}) {
    flaky_dataset data({});
    const vintrel::known_bad_index known(plan_of(6), 6, {});
    std::vector<partner_failure> failures;
    vintrel::loader_partners partners(data, known, failures, [&] { return data.loads >= allowed; });
    data_class sample = fixtures::make_sample(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)), {});
    sample.seed_random(31);
    vintrel::partner_draws draws{&partners, 31, 0};
    EXPECT_THROW(vintrel::run_steps(sample, small_chain(2), draws, 2), vintrel::sample_abandoned) << allowed;
    EXPECT_EQ(data.loads, allowed);
    EXPECT_TRUE(failures.empty()) << allowed;
  }
  // Without a stop the same sample loads its 15 partners.
  flaky_dataset data({});
  const vintrel::known_bad_index known(plan_of(6), 6, {});
  std::vector<partner_failure> failures;
  vintrel::loader_partners partners(data, known, failures, [] { return false; });
  data_class sample = fixtures::make_sample(cv::Mat(4, 6, CV_8UC3, cv::Scalar::all(1)), {});
  sample.seed_random(31);
  vintrel::partner_draws draws{&partners, 31, 0};
  vintrel::run_steps(sample, small_chain(2), draws, 2);
  EXPECT_EQ(data.loads, 15u);
}

TEST(LoaderPartners, ACandidateFailedBeforeTheStopStaysRecordedAndTheStopIsNoFailure) {
  // Every entry but 5 is broken: the first partner (drawn anywhere) tries
  // candidates until entry 5; the stop comes with the second partner's
  // first load.
  flaky_dataset data({0, 1, 2, 3, 4});
  const vintrel::known_bad_index known(plan_of(6), 6, {});
  std::vector<partner_failure> failures;
  bool stop = false;
  vintrel::loader_partners partners(data, known, failures, [&] { return stop; });
  data_class first = partners.partner(0, 3, small_chain(), 0);
  EXPECT_EQ(first.get_image().at<cv::Vec3b>(0, 0)[0], 60);
  EXPECT_EQ(failures.size(), 5u);
  stop = true;
  EXPECT_THROW(partners.partner(5, 4, small_chain(), 0), vintrel::sample_abandoned);
  EXPECT_EQ(failures.size(), 5u);
  EXPECT_EQ(data.loads, 6u);
}

}  // namespace
