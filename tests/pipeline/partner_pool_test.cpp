// test-labels: threads
// The pool of recent pictures partners="recent" draws from: its window of
// the rank's order, what it loads and lets go, the partners drawn from it,
// and a loader's batches with it (partners from the window and the rank's
// share only, the same for any number of threads and on resume).

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "pipeline/batch_queue.h"
#include "pipeline/epoch_plan.h"
#include "pipeline/known_bad.h"
#include "pipeline/loader_engine.h"
#include "pipeline/loader_partners.h"
#include "pipeline/partner_pool.h"
#include "pipeline/sample_chain.h"
#include "support/colour_dataset.h"
#include "support/engine_runs.h"

using namespace vintrel;  // the pool under test

namespace {

using namespace std::chrono_literals;
using fixtures::colour_dataset;

epoch_plan plan_of(std::size_t size, int rank = 0, int world_size = 1) {
  epoch_plan_settings settings;
  settings.size = size;
  settings.rank = rank;
  settings.world_size = world_size;
  return epoch_plan(settings, 0);
}

// A pool over a dataset of `size` colours, its loads counted by entry.
struct pool_fixture {
  explicit pool_fixture(std::size_t size, std::set<std::size_t> broken = {}, std::size_t batch = 3,
                        std::size_t pool_size = 4)
      : data(size, std::move(broken)),
        plan(plan_of(size)),
        queue(1),
        pictures(plan, batch, pool_size, [this](std::size_t entry) {
          {
            std::lock_guard<std::mutex> lock(mu);
            ++loaded[entry];
          }
          return load_pool_picture(data, entry, nullptr, stats);
        }) {}

  // The entries of the pool, in order.
  std::vector<std::size_t> pool_entries() const {
    std::vector<std::size_t> entries;
    for (const loaded_picture* picture : pictures.pool()) entries.push_back(picture->entry);
    return entries;
  }
  // What a batch's own samples would keep: their loads.
  void keep_loads_of(std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) pictures.keep(i, load_pool_picture(data, i, nullptr, stats));
  }

  colour_dataset data;
  const epoch_plan plan;
  batch_queue queue;
  loader_stats stats;
  std::mutex mu;
  std::map<std::size_t, int> loaded;
  recent_pictures pictures;
};

// The pool of the batch starting at index `first`, as the rule says
// (written out here apart from recent_pictures): the `pool` usable indices
// nearest before it, or the first `pool` usable ones of the order while
// fewer come before it; in order.
std::vector<std::size_t> reference_pool(std::size_t first, const std::vector<bool>& usable, std::size_t pool) {
  std::vector<std::size_t> chosen;
  for (std::size_t i = first; i-- > 0 && chosen.size() < pool;) {
    if (usable[i]) chosen.insert(chosen.begin(), i);
  }
  if (chosen.size() == pool) return chosen;
  chosen.clear();
  for (std::size_t i = 0; i < usable.size() && chosen.size() < pool; ++i) {
    if (usable[i]) chosen.push_back(i);
  }
  return chosen;
}

struct pool_case {
  const char* name;
  std::size_t size, batch, pool;
  std::set<std::size_t> broken, known;
};

TEST(RecentPictures, EveryBatchsPoolIsTheRulesInARunAndResumedThereEachPictureLoadedOnce) {
  const pool_case cases[] = {
      {"clean", 12, 3, 4, {}, {}},
      {"one broken", 12, 3, 4, {5}, {}},
      {"broken and known bad", 14, 3, 4, {1, 6, 7}, {3, 9}},
      {"a run of broken before a batch", 16, 4, 3, {5, 6, 7, 8, 9}, {}},
      {"the first pictures broken", 10, 2, 3, {0, 1, 2, 3}, {}},
      {"a pool of one", 9, 2, 1, {3, 4}, {}},
      {"a pool larger than the order", 7, 2, 20, {2}, {}},
      {"batches larger than the pool", 20, 6, 2, {11}, {5}},
  };
  for (const pool_case& c : cases) {
    std::vector<bool> usable(c.size);
    for (std::size_t i = 0; i < c.size; ++i) usable[i] = c.broken.count(i) == 0 && c.known.count(i) == 0;
    const std::vector<std::size_t> known_entries(c.known.begin(), c.known.end());
    // A run: before each batch its pool, after it the batch's own loads
    // kept, as a loader does (but those of known-bad entries, never
    // loaded).
    pool_fixture run(c.size, c.broken, c.batch, c.pool);
    worker_pool workers(2);
    const known_bad_index known(run.plan, c.size, known_entries);
    for (std::size_t b = 0; b * c.batch < c.size; ++b) {
      const std::size_t first = b * c.batch;
      ASSERT_TRUE(run.pictures.prepare(b, known, workers, run.queue));
      EXPECT_EQ(run.pool_entries(), reference_pool(first, usable, c.pool)) << c.name << ", batch " << b;
      for (std::size_t i = first; i < std::min(first + c.batch, c.size); ++i) {
        if (c.known.count(i) == 0 && run.pictures.find(i) == nullptr) run.keep_loads_of(i, i + 1);
      }
      EXPECT_LE(run.pictures.held(), c.pool + c.batch + c.broken.size()) << c.name << ", batch " << b;
      // A run started at this batch makes the same pool.
      pool_fixture resumed(c.size, c.broken, c.batch, c.pool);
      ASSERT_TRUE(resumed.pictures.prepare(b, known, workers, resumed.queue));
      EXPECT_EQ(resumed.pool_entries(), run.pool_entries()) << c.name << ", resumed at batch " << b;
    }
    // Each picture loaded once, by a pool or as a batch's own, and no
    // known-bad entry at all.
    for (const auto& [entry, loads] : run.loaded) {
      EXPECT_EQ(loads, 1) << c.name << ", entry " << entry;
      EXPECT_EQ(c.known.count(entry), 0u) << c.name << ", entry " << entry;
    }
  }
  // Pool loads count their time but no sample: the sample that takes a
  // picture counts its own read.
  pool_fixture f(6);
  worker_pool workers(1);
  ASSERT_TRUE(f.pictures.prepare(0, known_bad_index(f.plan, 6, {}), workers, f.queue));
  EXPECT_EQ(f.stats.total().stages[static_cast<std::size_t>(stage::read)].samples, 0u);
}

TEST(RecentPictures, APictureWhoseEntryBecameKnownBadGivesWayToAnEarlierOne) {
  pool_fixture f(12);
  worker_pool workers(1);
  ASSERT_TRUE(f.pictures.prepare(2, known_bad_index(f.plan, 12, {}), workers, f.queue));
  EXPECT_EQ(f.pool_entries(), (std::vector<std::size_t>{2, 3, 4, 5}));
  ASSERT_TRUE(f.pictures.prepare(2, known_bad_index(f.plan, 12, {3, 4}), workers, f.queue));
  EXPECT_EQ(f.pool_entries(), (std::vector<std::size_t>{0, 1, 2, 5}));
}

TEST(RecentPictures, AStopBeforeThePoolIsLoadedSaysSo) {
  pool_fixture f(12);
  worker_pool workers(2);
  const known_bad_index none(f.plan, 12, {});
  f.queue.register_producer();
  ASSERT_FALSE(f.queue.stop(0ms));  // the producer has not ended yet
  EXPECT_FALSE(f.pictures.prepare(0, none, workers, f.queue));
  EXPECT_TRUE(f.loaded.empty());
  f.queue.unregister_producer();
}

chain_settings mosaic_chain(std::vector<chain_step> before = {}) {
  chain_settings chain;
  chain.steps = std::move(before);
  chain.steps.push_back(make_step("mosaic"));
  chain.out_w = 8;
  chain.out_h = 8;
  return chain;
}

TEST(PoolPartners, PartnersAreThePoolsPicturesCyclicPastKnownBadOnes) {
  pool_fixture f(12, {}, 3, 6);
  worker_pool workers(1);
  const known_bad_index none(f.plan, 12, {});
  ASSERT_TRUE(f.pictures.prepare(0, none, workers, f.queue));
  const known_bad_index known(f.plan, 12, {2, 3});
  std::vector<partner_failure> failures;
  pool_partners partners(f.pictures.pool(), known, failures);
  ASSERT_EQ(partners.entries(), 6u);
  // (the pool's picture drawn, the entry that comes)
  const std::pair<std::size_t, std::size_t> draws[] = {{0, 0}, {1, 1}, {2, 4}, {3, 4}, {5, 5}};
  for (const auto& [drawn, entry] : draws) {
    data_class partner = partners.partner(drawn, 7, mosaic_chain(), 0);
    EXPECT_EQ(fixtures::entries_shown(partner.get_image()), std::set<std::size_t>{entry}) << drawn;
  }
  EXPECT_TRUE(failures.empty());
}

TEST(PoolPartners, APartnersStepsLeaveThePoolsPictureAsItWas) {
  pool_fixture f(12, {}, 3, 6);
  worker_pool workers(1);
  const known_bad_index none(f.plan, 12, {});
  ASSERT_TRUE(f.pictures.prepare(0, none, workers, f.queue));
  std::vector<cv::Mat> before;
  for (const loaded_picture* picture : f.pictures.pool()) {
    data_class copy = picture->sample;
    before.push_back(copy.get_image().clone());
  }
  // The partner's brightness step, before the mosaic, writes its picture
  // in place.
  const chain_settings chain = mosaic_chain({make_step("random_brightness")});
  std::vector<partner_failure> failures;
  pool_partners partners(f.pictures.pool(), none, failures);
  int changed = 0;
  for (std::uint64_t seed = 0; seed < 24; ++seed) {
    const std::size_t drawn = seed % 6;
    data_class partner = partners.partner(drawn, seed, chain, 1);
    changed += fixtures::same_pixels(partner.get_image(), before[drawn]) ? 0 : 1;
  }
  EXPECT_GT(changed, 0);
  for (std::size_t k = 0; k < before.size(); ++k) {
    data_class copy = f.pictures.pool()[k]->sample;
    EXPECT_TRUE(fixtures::same_pixels(copy.get_image(), before[k])) << "pool picture " << k;
  }
}

TEST(PoolPartners, AnEmptyPoolLeavesTheSampleWithoutPartner) {
  const std::vector<const loaded_picture*> empty;
  const epoch_plan plan = plan_of(4);
  const known_bad_index none(plan, 4, {});
  std::vector<partner_failure> failures;
  pool_partners partners(empty, none, failures);
  data_class sample = fixtures::make_sample(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(1)), {});
  sample.seed_random(3);
  partner_draws draws{&partners, 3, 0};
  try {
    run_steps(sample, mosaic_chain(), draws, 1);
    FAIL() << "a mosaic without partners ran";
  } catch (const no_partner& error) {
    EXPECT_STREQ(error.what(), "step mosaic: no picture to draw a partner from");
  }
}

// ---- a loader's batches with the pool -------------------------------------------

loader_settings pool_settings(int threads, int rank = 0, int world_size = 1) {
  loader_settings s;
  s.batch_size = 2;
  s.threads = threads;
  s.prefetch = 2;
  s.seed = 5;
  s.shuffle = false;
  s.rank = rank;
  s.world_size = world_size;
  s.dtype = image_dtype::uint8;
  s.chain = mosaic_chain();
  s.chain.exact = false;
  s.partners = partner_origin::recent;
  s.partner_pool = 4;
  s.on_error = error_policy::skip;
  return s;
}

using fixtures::take;

// Every batch of an epoch from `first`: its images' bytes, and per slot the
// entries its picture shows.
struct run_record {
  std::vector<std::string> bytes;
  std::vector<std::vector<std::set<std::size_t>>> shown;
};

run_record run_epoch(loader_engine& engine, std::uint64_t epoch, std::size_t first = 0) {
  run_record record;
  const loader_engine::run_handle run = engine.start(epoch, first);
  while (auto batch = take(engine, run)) {
    record.bytes.push_back(fixtures::image_bytes_of(*batch));
    std::vector<std::set<std::size_t>> slots;
    for (int k = 0; k < batch->count; ++k) slots.push_back(fixtures::entries_shown(slot_image(*batch, k)));
    record.shown.push_back(slots);
  }
  return record;
}

TEST(PoolLoader, PartnersComeFromTheWindowOfTheRanksOrderOnly) {
  // 24 entries, no shuffle. Rank r of 2 takes entries r, r + 2, ...; each
  // batch of 2 draws its partners from the 4 samples of the rank before it
  // (the first 4 for the first two batches). Entry 13 is broken: rank 1's
  // seventh sample, never a partner.
  for (const int rank : {0, 1}) {
    auto data = std::make_shared<colour_dataset>(24, std::set<std::size_t>{13});
    loader_engine engine(data, pool_settings(2, rank, 2));
    const epoch_plan plan = [&] {
      epoch_plan_settings p;
      p.size = 24;
      p.rank = rank;
      p.world_size = 2;
      p.batch_size = 2;
      return epoch_plan(p, 0);
    }();
    const run_record record = run_epoch(engine, 0);
    ASSERT_EQ(record.shown.size(), 6u);
    std::size_t from_before = 0;
    for (std::size_t b = 0; b < record.shown.size(); ++b) {
      // The 4 usable samples before the batch, or the first 4.
      std::vector<bool> usable;
      for (const planned_sample& sample : plan.samples()) usable.push_back(sample.entry != 13);
      std::set<std::size_t> allowed;
      for (const std::size_t i : reference_pool(2 * b, usable, 4)) allowed.insert(plan.samples()[i].entry);
      std::set<std::size_t> own;
      for (const planned_sample& sample : plan.batch(b)) own.insert(sample.entry);
      for (const std::set<std::size_t>& shown : record.shown[b]) {
        for (const std::size_t entry : shown) {
          EXPECT_TRUE(allowed.count(entry) != 0 || own.count(entry) != 0)
              << "rank " << rank << ", batch " << b << " shows entry " << entry;
          EXPECT_EQ(entry % 2, static_cast<std::size_t>(rank)) << "another rank's entry " << entry;
          if (own.count(entry) == 0) ++from_before;
        }
      }
    }
    EXPECT_GT(from_before, 12u) << "rank " << rank;  // the partners are no batch's own samples
    // Rank 1's broken entry is bad once, as a sample of its own: never as a
    // partner.
    const auto bad = engine.bad_samples();
    if (rank == 1) {
      ASSERT_EQ(bad.size(), 1u);
      EXPECT_EQ(bad[0].first, "e13");
      EXPECT_EQ(bad[0].second.find("mosaic or mixup"), std::string::npos);
    } else {
      EXPECT_TRUE(bad.empty());
    }
  }
}

TEST(PoolLoader, BatchesDoNotDependOnThreadsAndAResumedEpochIsTheSame) {
  auto data = std::make_shared<colour_dataset>(30, std::set<std::size_t>{7});
  std::vector<std::string> first;
  for (const int threads : {1, 2, 3}) {
    loader_engine engine(data, pool_settings(threads));
    const run_record epoch0 = run_epoch(engine, 0);
    const run_record epoch1 = run_epoch(engine, 1);
    std::vector<std::string> both = epoch0.bytes;
    both.insert(both.end(), epoch1.bytes.begin(), epoch1.bytes.end());
    if (first.empty()) {
      first = both;
      ASSERT_EQ(epoch0.bytes.size(), 15u);
      EXPECT_NE(epoch0.bytes, epoch1.bytes);
    }
    EXPECT_EQ(both, first) << threads << " threads";
    // Started at batches 1 (its pool loaded ahead) and 5 (loaded for it):
    // the rest of the epoch as the whole epoch had it.
    for (const std::size_t resume : {std::size_t{1}, std::size_t{5}}) {
      const run_record resumed = run_epoch(engine, 0, resume);
      EXPECT_EQ(resumed.bytes,
                std::vector<std::string>(first.begin() + static_cast<std::ptrdiff_t>(resume), first.begin() + 15))
          << "resumed at batch " << resume << ", " << threads << " threads";
    }
  }
}

TEST(PoolLoader, ThePoolDecodesEachSampleOnceAndTheDatasetOriginLoadsEveryPartner) {
  // With the pool a sample's picture is loaded once (by itself, or for a
  // pool ahead of it) and every partner is a copy; drawn from the dataset,
  // each of the three partners of a mosaic is a load of its own.
  auto pooled = std::make_shared<colour_dataset>(24);
  loader_engine with_pool(pooled, pool_settings(2));
  run_epoch(with_pool, 0);
  EXPECT_EQ(pooled->loads.load(), 24u);
  auto drawn = std::make_shared<colour_dataset>(24);
  loader_settings settings = pool_settings(2);
  settings.partners = partner_origin::dataset;
  settings.partner_pool = default_partner_pool;
  loader_engine from_dataset(drawn, settings);
  run_epoch(from_dataset, 0);
  EXPECT_EQ(drawn->loads.load(), 24u * 4);
}

}  // namespace
