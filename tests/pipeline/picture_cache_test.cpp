// test-labels: threads
// The pictures cache="ram" keeps: the budget it never exceeds (also with
// threads offering at once), the load that reads through it, and a
// loader's batches with it (the same as without it, for any number of
// threads and on resume; later epochs read nothing; a planned run does not
// use it).

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "pipeline/batch_memory.h"
#include "pipeline/loader_engine.h"
#include "pipeline/picture_cache.h"
#include "support/colour_dataset.h"
#include "support/engine_runs.h"

using namespace vintrel;  // the cache under test

namespace {

using namespace std::chrono_literals;
using fixtures::colour_dataset;

struct loaded {
  data_class sample;
  std::vector<std::string> image_problems, label_problems;
  std::optional<image_frame> frame;
};

loaded load(const dataset& data, std::size_t entry, picture_cache* cache) {
  loaded out;
  out.frame = load_picture(data, entry, out.sample, out.image_problems, out.label_problems, std::nullopt, cache);
  return out;
}

// The bytes one of colour_dataset's pictures takes in a cache.
std::uint64_t bytes_of_entry(const colour_dataset& data, std::size_t entry) {
  return picture_cache::bytes_of(load(data, entry, nullptr).sample);
}

TEST(PictureCache, AKeptPictureIsWhatLoadingItAgainGivesAndNoFileIsRead) {
  colour_dataset data(6, {4});
  picture_cache cache(1 << 20);
  for (const std::size_t entry : {0, 1, 3}) {
    loaded first = load(data, entry, &cache);
    // The caller's steps write the first load's picture in place.
    first.sample.rand_brightness();
    const std::size_t reads = data.loads.load();
    loaded again = load(data, entry, &cache);
    EXPECT_EQ(data.loads.load(), reads) << entry;
    loaded fresh = load(data, entry, nullptr);
    EXPECT_TRUE(fixtures::same_pixels(again.sample.get_image(), fresh.sample.get_image())) << entry;
    EXPECT_EQ(again.sample.get_image_name(), fresh.sample.get_image_name());
    fixtures::expect_boxes(again.sample.get_label_box(), fresh.sample.get_label_box(), "entry " + std::to_string(entry));
    ASSERT_TRUE(again.frame && fresh.frame);
    EXPECT_EQ(again.frame->whole, fresh.frame->whole);
    EXPECT_TRUE(again.image_problems.empty() && again.label_problems.empty());
  }
  // A picture that did not load is not kept: it is read, and fails, each time.
  const std::size_t reads = data.loads.load();
  for (int k = 0; k < 2; ++k) EXPECT_EQ(load(data, 4, &cache).image_problems.size(), 1u);
  EXPECT_EQ(data.loads.load(), reads + 2);
  const cache_figures figures = cache.figures();
  EXPECT_EQ(figures.pictures, 3u);
  EXPECT_EQ(figures.hits, 3u);
  EXPECT_EQ(figures.misses, 5u);  // the three first loads and the two of entry 4
}

TEST(PictureCache, WhatDoesNotFitIsNotKeptAndTheFirstComeStay) {
  colour_dataset data(12);
  // Entries 0, 3, 6, 9 are twice the others. Offered 1, 2, 0, 4, 5: the
  // room left after 1 and 2 is too little for 0, enough for 4, and then
  // none is left for 5.
  const std::uint64_t small = bytes_of_entry(data, 1);
  ASSERT_GT(bytes_of_entry(data, 0), small);
  picture_cache cache(3 * small);
  for (const std::size_t entry : {1, 2, 0, 4, 5, 1}) load(data, entry, &cache);
  const cache_figures figures = cache.figures();
  EXPECT_EQ(figures.pictures, 3u);
  EXPECT_EQ(figures.bytes, 3 * small);
  EXPECT_EQ(figures.refused, 2u);  // entries 0 and 5
  for (const std::size_t entry : {1, 2, 4}) EXPECT_NE(cache.find(entry), nullptr) << entry;
  for (const std::size_t entry : {0, 5}) EXPECT_EQ(cache.find(entry), nullptr) << entry;
  // A budget of nothing keeps nothing, and fails nothing.
  picture_cache none(0);
  EXPECT_EQ(load(data, 1, &none).image_problems.size(), 0u);
  EXPECT_EQ(none.figures().pictures, 0u);
}

TEST(PictureCache, ThreadsOfferingAtOnceNeverPassTheBudget) {
  colour_dataset data(40);
  const std::uint64_t budget = 7 * bytes_of_entry(data, 1) + 3;
  picture_cache cache(budget);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t k = 0; k < 40; ++k) load(data, (k * 7 + static_cast<std::size_t>(t) * 3) % 40, &cache);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const cache_figures figures = cache.figures();
  EXPECT_LE(figures.bytes, budget);
  EXPECT_GT(figures.pictures, 3u);
  // Each entry kept once: the bytes are the kept pictures' own.
  std::uint64_t kept = 0;
  for (std::size_t entry = 0; entry < 40; ++entry) {
    if (cache.find(entry)) kept += bytes_of_entry(data, entry);
  }
  EXPECT_EQ(kept, figures.bytes);
}

// ---- a loader's batches with the cache ------------------------------------------

loader_settings cached_settings(int threads, cache_mode cache, long long bytes = -1) {
  loader_settings s;
  s.batch_size = 3;
  s.threads = threads;
  s.prefetch = 2;
  s.seed = 9;
  s.dtype = image_dtype::uint8;
  s.chain.out_w = 8;
  s.chain.out_h = 8;
  s.chain.exact = false;
  s.chain.steps = {make_step("mosaic"), make_step("random_horizontal_flip")};
  s.on_error = error_policy::replace;
  s.cache = cache;
  s.cache_bytes = bytes;
  return s;
}

using fixtures::take;

// The images' bytes and the names of every batch of an epoch from `first`.
std::vector<std::string> run_epoch(loader_engine& engine, std::uint64_t epoch, std::size_t first = 0) {
  std::vector<std::string> batches;
  const loader_engine::run_handle run = engine.start(epoch, first);
  while (auto batch = take(engine, run)) {
    std::string record = fixtures::image_bytes_of(*batch);
    for (const std::string& name : batch->names) record += "|" + name;
    batches.push_back(record);
  }
  return batches;
}

struct origin_case {
  const char* name;
  partner_origin partners;
  int pool;
};

TEST(CachedLoader, BatchesAreThoseWithoutACacheForAnyThreadsBudgetAndOnResume) {
  const origin_case origins[] = {{"dataset", partner_origin::dataset, default_partner_pool},
                                 {"recent", partner_origin::recent, 5}};
  for (const origin_case& origin : origins) {
    auto data = std::make_shared<colour_dataset>(21, std::set<std::size_t>{4});
    const auto settings = [&](int threads, cache_mode cache, long long bytes = -1) {
      loader_settings s = cached_settings(threads, cache, bytes);
      s.partners = origin.partners;
      s.partner_pool = origin.pool;
      return s;
    };
    loader_engine plain(data, settings(1, cache_mode::none));
    const std::vector<std::string> expected[] = {run_epoch(plain, 0), run_epoch(plain, 1)};
    ASSERT_EQ(expected[0].size(), 7u);
    // A budget for about a third of the pictures: what does not fit is read
    // each time, and the batches do not show which.
    const long long third = static_cast<long long>(7 * bytes_of_entry(*data, 1));
    for (const long long bytes : {-1LL, third}) {
      for (const int threads : {1, 2, 3}) {
        loader_engine cached(data, settings(threads, cache_mode::ram, bytes));
        for (const std::uint64_t epoch : {0, 1}) {
          EXPECT_EQ(run_epoch(cached, epoch), expected[epoch])
              << origin.name << ", " << threads << " threads, budget " << bytes << ", epoch " << epoch;
        }
        EXPECT_EQ(run_epoch(cached, 1, 4), std::vector<std::string>(expected[1].begin() + 4, expected[1].end()))
            << origin.name << ", resumed";
        const cache_figures figures = cached.cache()->figures();
        EXPECT_GT(figures.hits, 0u);
        if (bytes >= 0) {
          EXPECT_LE(figures.bytes, static_cast<std::uint64_t>(bytes));
          EXPECT_GT(figures.refused, 0u);
        }
      }
    }
  }
}

TEST(CachedLoader, LaterEpochsReadNoPictureThatFits) {
  auto data = std::make_shared<colour_dataset>(12);
  loader_settings settings = cached_settings(2, cache_mode::ram);
  settings.partners = partner_origin::recent;
  loader_engine engine(data, settings);
  run_epoch(engine, 0);
  EXPECT_EQ(data->loads.load(), 12u);
  run_epoch(engine, 1);
  run_epoch(engine, 2);
  EXPECT_EQ(data->loads.load(), 12u);
  EXPECT_EQ(engine.cache()->figures().pictures, 12u);
}

TEST(CachedLoader, APlannedRunDoesNotUseTheCache) {
  // A plannable chain with decode "auto": what each sample decodes depends
  // on its draws, so nothing of it is kept or looked up.
  auto data = std::make_shared<colour_dataset>(12);
  loader_settings settings = cached_settings(2, cache_mode::ram);
  settings.chain.steps = {make_step("random_horizontal_flip")};
  loader_engine engine(data, settings);
  run_epoch(engine, 0);
  run_epoch(engine, 1);
  EXPECT_EQ(data->loads.load(), 24u);
  const cache_figures figures = engine.cache()->figures();
  EXPECT_EQ(figures.hits + figures.misses + figures.pictures, 0u);
  // decode "full" on the same chain decodes whole pictures: cached.
  settings.decode = decode_mode::full;
  loader_engine full(data, settings);
  run_epoch(full, 0);
  run_epoch(full, 1);
  EXPECT_EQ(full.cache()->figures().pictures, 12u);
}

TEST(CachedLoader, ADefaultBudgetIsAQuarterOfTheUsableMemory) {
  loader_engine engine(std::make_shared<colour_dataset>(3), cached_settings(1, cache_mode::ram));
  EXPECT_EQ(engine.cache()->figures().budget, default_cache_bytes());
  EXPECT_EQ(default_cache_bytes(), usable_memory() / 4);
  loader_engine none(std::make_shared<colour_dataset>(3), cached_settings(1, cache_mode::none));
  EXPECT_EQ(none.cache(), nullptr);
}

}  // namespace
