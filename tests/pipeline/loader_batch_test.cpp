// test-labels: threads
// A loader's bad samples over an in-memory dataset that counts its loads:
// replacement under on_error="replace" loads each bad entry once however
// few good entries there are, stays the same for any number of threads, and
// stops at max_bad; the known-bad index's cyclic search.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/errors.h"
#include "pipeline/batch_queue.h"
#include "pipeline/known_bad.h"
#include "pipeline/loader_batch.h"
#include "pipeline/loader_engine.h"

using namespace vintrel;  // the pipeline under test

namespace {

// Entries "n0", "n1", ...: those in `good` are an 8 x 8 image with one box,
// the others a missing image. Counts every load.
class counting_dataset : public dataset {
 public:
  // Entries in `unwritable` load cleanly but as one channel, which the
  // batch writer refuses; entries in `silent` deliver no image and report
  // no problem (a dataset breaking its contract).
  counting_dataset(std::size_t size, std::set<std::size_t> good, std::set<std::size_t> unwritable = {},
                   std::set<std::size_t> silent = {})
      : size_(size), good_(std::move(good)), unwritable_(std::move(unwritable)), silent_(std::move(silent)) {}
  std::size_t size() const override { return size_; }
  std::string entry_name(std::size_t entry) const override { return "n" + std::to_string(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return {"cat"}; }
  // Made in memory whatever the decoder.
  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
                                       std::vector<std::string>&, const image_decoder&) const override {
    const std::size_t number = ++loads;
    if (on_load) on_load(number);
    if (silent_.count(entry) != 0) return std::nullopt;
    if (good_.count(entry) == 0) {
      image_problems.push_back("images/" + entry_name(entry) + ".png: no such file");
      return std::nullopt;
    }
    const int type = unwritable_.count(entry) ? CV_8UC1 : CV_8UC3;
    cv::Mat image(8, 8, type, cv::Scalar::all(static_cast<double>(entry % 250)));
    std::string name = entry_name(entry);
    sample.set_image(image);
    sample.set_image_name(name);
    sample.set_label_box({{1, 1, 6, 6, 1, "cat"}});
    return vintrel::image_frame{image.size()};
  }
  std::string fingerprint() const override { return "counting:" + std::to_string(size_); }

  mutable std::atomic<std::size_t> loads{0};
  // Called at the start of every load with its number (1, 2, ...).
  std::function<void(std::size_t)> on_load;

 private:
  std::size_t size_;
  std::set<std::size_t> good_;
  std::set<std::size_t> unwritable_;
  std::set<std::size_t> silent_;
};

loader_settings replacing(int threads, long long max_bad = -1, error_policy policy = error_policy::replace) {
  loader_settings s;
  s.chain.exact = false;
  s.shuffle = false;
  s.batch_size = 4;
  s.threads = threads;
  s.seed = 11;
  s.chain.out_w = 8;
  s.chain.out_h = 8;
  s.on_error = policy;
  s.max_bad = max_bad;
  return s;
}

// One epoch: the names of every batch, "error" for a batch that raised.
std::vector<std::vector<std::string>> run_epoch(loader_engine& engine, std::uint64_t epoch) {
  std::vector<std::vector<std::string>> batches;
  const loader_engine::run_handle run = engine.start(epoch, 0);
  for (;;) {
    std::shared_ptr<prepared_batch> batch;
    try {
      while (!engine.try_next(run, batch, std::chrono::milliseconds(100))) {
      }
      batches.push_back(batch->names);
    } catch (const queue_drained&) {
      return batches;
    } catch (const data_error&) {
      batches.push_back({"error"});
    }
  }
}

std::set<std::size_t> every(std::size_t step, std::size_t size) {
  std::set<std::size_t> chosen;
  for (std::size_t k = 0; k < size; k += step) chosen.insert(k);
  return chosen;
}

TEST(LoaderBatch, ReplacementLoadsEachBadEntryOnceWhateverTheThreads) {
  constexpr std::size_t size = 1000;
  std::vector<std::vector<std::string>> first;
  for (int threads : {1, 2, 3}) {
    auto data = std::make_shared<counting_dataset>(size, every(100, size));  // 10 good entries
    loader_engine engine(data, replacing(threads));
    const auto batches = run_epoch(engine, 0);
    // Every bad entry was loaded once and recorded once; every slot was
    // filled by one good load (its own entry or a replacement).
    std::set<std::string> recorded;
    for (const auto& [entry, problem] : engine.bad_samples()) recorded.insert(entry);
    EXPECT_EQ(engine.bad_samples().size(), size - 10) << threads;
    EXPECT_EQ(recorded.size(), size - 10) << threads;
    EXPECT_EQ(data->loads.load(), (size - 10) + size) << threads;
    ASSERT_EQ(batches.size(), size / 4);
    for (const auto& names : batches) EXPECT_EQ(names.size(), 4u);
    if (first.empty()) first = batches;
    EXPECT_EQ(batches, first) << "threads " << threads;
    // The next epoch loads only good entries: the bad ones are known.
    data->loads = 0;
    run_epoch(engine, 1);
    EXPECT_EQ(data->loads.load(), size) << threads;
    EXPECT_EQ(engine.bad_samples().size(), size - 10) << threads;
    EXPECT_EQ(engine.state().known_bad.size(), size - 10) << threads;
  }
}

TEST(LoaderBatch, NoGoodEntryLeftMakesErrorBatchesAfterOneLoadEach) {
  auto data = std::make_shared<counting_dataset>(200, std::set<std::size_t>{});
  loader_engine engine(data, replacing(2));
  const auto batches = run_epoch(engine, 0);
  EXPECT_EQ(batches, std::vector<std::vector<std::string>>(50, {"error"}));
  EXPECT_EQ(data->loads.load(), 200u);
  EXPECT_EQ(engine.bad_samples().size(), 200u);
}

TEST(LoaderBatch, MaxBadStopsAtOneBadSampleTooMany) {
  for (int threads : {1, 3}) {
    auto data = std::make_shared<counting_dataset>(1000, every(100, 1000));
    loader_engine engine(data, replacing(threads, 10));
    const auto batches = run_epoch(engine, 0);
    EXPECT_EQ(batches, std::vector<std::vector<std::string>>{{"error"}}) << threads;
    EXPECT_EQ(engine.bad_samples().size(), 11u) << threads;
    // At most one round of every slot beyond the eleventh failure.
    EXPECT_LE(data->loads.load(), 11u + 4u) << threads;
  }
}

TEST(LoaderBatch, ASampleTheWriterRefusesIsABadSampleLikeAnyOther) {
  const struct {
    error_policy policy;
    std::vector<std::string> first_batch;
    std::size_t recorded;
  } cases[] = {
      {error_policy::raise, {"error"}, 0},
      {error_policy::skip, {"n0", "n1", "n3"}, 1},
      {error_policy::replace, {"n0", "n1", "n3", "n3"}, 1},
  };
  for (const auto& c : cases) {
    auto data = std::make_shared<counting_dataset>(8, every(1, 8), std::set<std::size_t>{2});
    loader_engine engine(data, replacing(2, -1, c.policy));
    const auto batches = run_epoch(engine, 0);
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0], c.first_batch);
    const auto bad = engine.bad_samples();
    ASSERT_EQ(bad.size(), c.recorded);
    if (c.recorded == 0) continue;
    EXPECT_EQ(bad[0].first, "n2");
    EXPECT_NE(bad[0].second.find("batch_writer"), std::string::npos) << bad[0].second;
  }
}

// A sample with no image is never delivered, even when its dataset forgot
// to say why.
TEST(LoaderBatch, AnEntryDeliveredWithoutImageOrProblemIsBad) {
  auto data = std::make_shared<counting_dataset>(8, every(1, 8), std::set<std::size_t>{}, std::set<std::size_t>{2});
  loader_engine engine(data, replacing(2, -1, error_policy::skip));
  const auto batches = run_epoch(engine, 0);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], (std::vector<std::string>{"n0", "n1", "n3"}));
  const auto bad = engine.bad_samples();
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].first, "n2");
  EXPECT_NE(bad[0].second.find("the dataset delivered no image"), std::string::npos) << bad[0].second;
}

TEST(LoaderBatch, SkipPassesOverABatchWhoseSamplesAllFailedReportingThem) {
  // Batches of four over twelve entries; `good` leaves one batch without a
  // single good sample: in the middle of the epoch, and at its end.
  const struct {
    std::set<std::size_t> bad;
    std::vector<std::vector<std::string>> handed_out;
  } cases[] = {
      {{4, 5, 6, 7}, {{"n0", "n1", "n2", "n3"}, {"n8", "n9", "n10", "n11"}}},
      {{8, 9, 10, 11}, {{"n0", "n1", "n2", "n3"}, {"n4", "n5", "n6", "n7"}}},
  };
  for (const auto& c : cases) {
    std::set<std::size_t> good;
    for (std::size_t k = 0; k < 12; ++k) {
      if (c.bad.count(k) == 0) good.insert(k);
    }
    loader_engine engine(std::make_shared<counting_dataset>(12, good), replacing(2, -1, error_policy::skip));
    const auto run = engine.start(0, 0);
    std::vector<std::vector<std::string>> handed_out;
    std::vector<std::pair<std::string, std::string>> found;
    int passed_over = 0;  // calls that returned without a batch after taking one
    try {
      for (;;) {
        std::shared_ptr<prepared_batch> batch;
        const std::size_t before = found.size();
        if (!engine.try_next(run, batch, std::chrono::milliseconds(100), &found)) {
          EXPECT_EQ(batch, nullptr);
          passed_over += found.size() > before;
          continue;
        }
        ASSERT_GT(batch->count, 0);
        handed_out.push_back(batch->names);
      }
    } catch (const queue_drained&) {
    }
    EXPECT_EQ(handed_out, c.handed_out);
    EXPECT_EQ(passed_over, 1);
    std::vector<std::string> reported;
    for (const auto& [entry, problem] : found) reported.push_back(entry);
    std::vector<std::string> expected;
    for (std::size_t k : c.bad) expected.push_back("n" + std::to_string(k));
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(engine.bad_samples(), found);
  }
}

TEST(LoaderBatch, AStopBetweenPartnerLoadsAbandonsTheBatchWithoutBadSamples) {
  // Two mosaics: each sample loads its own picture and 15 partners. The
  // stop comes during load 5 (the first sample's fourth partner): no load
  // starts after it but those other threads had begun, and the batch is
  // neither queued nor failed, whatever the policy (a half-made sample is
  // no bad sample). Entry 3 is broken, so a bad sample would be recorded
  // had the batch been finished.
  const error_policy policies[] = {error_policy::raise, error_policy::skip, error_policy::replace};
  for (const error_policy policy : policies) {
    for (const int threads : {1, 2}) {
      counting_dataset data(8, {0, 1, 2, 4, 5, 6, 7});
      loader_settings s = replacing(threads, -1, policy);
      s.chain.steps = {make_step("mosaic"), make_step("mosaic")};
      epoch_plan_settings order;
      order.size = data.size();
      order.batch_size = 4;
      const epoch_plan plan(order, 0);
      const batch_writer writer(s.chain);
      loader_stats stats;
      const sample_route route(s);
      const batch_context c{data, s, writer, route, plan, 0, stats};
      bad_sample_tally tally(plan, data.size(), {}, 0, s.max_bad);
      const auto ring = buffer_ring::create(4);
      worker_pool pool(threads);
      batch_queue queue(2);
      queue.register_producer();
      constexpr std::size_t stop_at = 5;
      data.on_load = [&](std::size_t number) {
        if (number == stop_at) queue.stop(std::chrono::milliseconds(0));
      };
      queue_entry entry;
      EXPECT_FALSE(make_loader_batch(c, tally, *ring, pool, queue, 0, entry)) << threads;
      EXPECT_GE(data.loads.load(), stop_at);
      EXPECT_LE(data.loads.load(), stop_at + static_cast<std::size_t>(threads) - 1) << threads;
      EXPECT_FALSE(entry.failed);
      EXPECT_EQ(entry.arrays, nullptr);
      for (std::size_t e = 0; e < data.size(); ++e) EXPECT_FALSE(tally.known.known(e)) << e;
      queue.unregister_producer();
    }
  }
}

TEST(KnownBadIndex, NextCandidateGoesRoundTheOrderSkippingKnownEntries) {
  epoch_plan_settings s;
  s.size = 6;
  s.batch_size = 2;
  const epoch_plan plan(s, 0);  // entries 0 .. 5 in order
  known_bad_index index(plan, 6, {1, 4});
  const struct {
    std::size_t at, cursor;
    std::optional<std::size_t> next;
  } cases[] = {
      {0, 0, 2},  // 1 is known
      {0, 2, 3},
      {0, 3, 5},  // 4 is known
      {0, 5, std::nullopt},
      {3, 3, 5},
      {3, 5, 6},  // round to entry 0 (virtual 6)
      {3, 6, 8},  // entry 2
      {3, 8, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(index.next_candidate(c.at, c.cursor), c.next) << c.at << " " << c.cursor;
  }
  index.add(5);
  EXPECT_TRUE(index.known(5));
  EXPECT_EQ(index.next_candidate(3, 3), std::optional<std::size_t>(6));
}

}  // namespace
