// test-labels: threads
// The accumulators behind Loader.stats(): stages, the consumer's wait, the
// epoch reset and concurrent charges.

#include "pipeline/loader_stats.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vintrel;  // the pipeline under test

namespace {

// Spins on the calling thread until it has used `ns` of CPU time.
void spin_for(std::int64_t ns) {
  // Time is measured as this thread's CPU use, not wall time, so being descheduled cannot cut the
  // work short; the volatile sink keeps the loop from being optimised away.
  const std::int64_t start = thread_cpu_ns();
  volatile std::uint64_t sink = 0;
  while (thread_cpu_ns() - start < ns) sink = sink + 1;
}

// The stage enum is used as the index into the figures array.
const stage_figures& of(const loader_figures& f, stage s) { return f.stages[static_cast<std::size_t>(s)]; }

// timed hands back the work's result and still charges the sample and its CPU time when the work
// throws.
TEST(LoaderStats, TimedChargesOneSampleAndItsCpuTimeAlsoWhenTheWorkThrows) {
  loader_stats stats;
  EXPECT_EQ(timed(stats, stage::steps, [] {
              spin_for(10'000'000);
              return 7;
            }),
            7);
  EXPECT_THROW(timed(stats, stage::steps,
                     [] {
                       spin_for(10'000'000);
                       throw std::runtime_error("a step failed");
                     }),
               std::runtime_error);
  const loader_figures f = stats.total();
  EXPECT_EQ(of(f, stage::steps).samples, 2u);
  // Two spins of 10'000'000 ns each give at least 0.02 s of CPU time.
  EXPECT_GE(of(f, stage::steps).cpu_seconds, 0.02);
  for (stage other : {stage::read, stage::decode, stage::write}) {
    EXPECT_EQ(of(f, other).samples, 0u) << stage_names[static_cast<std::size_t>(other)];
    EXPECT_EQ(of(f, other).cpu_seconds, 0.0) << stage_names[static_cast<std::size_t>(other)];
  }
}

// Work inside a decode_charge's lifetime is charged to decode, and everything else inside
// timed_load is charged to read, which counts one sample per load.
TEST(LoaderStats, TimedLoadChargesTheDecodesToDecodeAndTheRestToRead) {
  const struct {
    const char* name;
    int decodes;             // decode_charge spans inside the load
    std::int64_t read_ns;    // work outside them
    std::int64_t decode_ns;  // work inside each
  } cases[] = {
      {"no decode (a refused file)", 0, 30'000'000, 0},
      {"one decode", 1, 10'000'000, 60'000'000},
      {"two decodes", 2, 10'000'000, 30'000'000},
  };
  for (const auto& c : cases) {
    loader_stats stats;
    timed_load(stats, [&] {
      spin_for(c.read_ns);
      for (int i = 0; i < c.decodes; ++i) {
        // The charge object's scope marks one decode span and adds one decode sample.
        const decode_charge charge;
        spin_for(c.decode_ns);
      }
    });
    const loader_figures f = stats.total();
    EXPECT_EQ(of(f, stage::read).samples, 1u) << c.name;
    EXPECT_EQ(of(f, stage::decode).samples, static_cast<std::uint64_t>(c.decodes)) << c.name;
    // Two decodes of 30'000'000 ns give 0.06 s of decode work; read must then be at least 0.01 s
    // and below 0.01 + 0.03 + 0.005 s.
    const double decode_work = 1e-9 * static_cast<double>(c.decodes * c.decode_ns);
    EXPECT_GE(of(f, stage::decode).cpu_seconds, decode_work) << c.name;
    EXPECT_GE(of(f, stage::read).cpu_seconds, 1e-9 * static_cast<double>(c.read_ns)) << c.name;
    // The decode's time is not counted as reading too.
    EXPECT_LT(of(f, stage::read).cpu_seconds, 1e-9 * static_cast<double>(c.read_ns) + decode_work / 2 + 0.005)
        << c.name;
  }
}

// The decode_charge is closed while the exception unwinds, so both the read and the decode are
// counted even though the load never finishes.
TEST(LoaderStats, TimedLoadChargesAlsoWhenTheLoadThrows) {
  loader_stats stats;
  EXPECT_THROW(timed_load(stats,
                          [] {
                            const decode_charge charge;
                            throw std::bad_alloc();
                          }),
               std::bad_alloc);
  EXPECT_EQ(of(stats.total(), stage::read).samples, 1u);
  EXPECT_EQ(of(stats.total(), stage::decode).samples, 1u);
}

// Sleeping uses almost no CPU, so wait_seconds of at least 0.1 s from two 50 ms sleeps can only
// come from wall time; the wait that throws is charged as well.
TEST(LoaderStats, TimedWaitChargesWallTimeNotCpuTime) {
  loader_stats stats;
  const auto sleep = std::chrono::milliseconds(50);
  EXPECT_TRUE(timed_wait(stats, [&] {
    std::this_thread::sleep_for(sleep);
    return true;
  }));
  EXPECT_THROW(timed_wait(stats,
                          [&]() -> bool {
                            std::this_thread::sleep_for(sleep);
                            throw std::runtime_error("drained");
                          }),
               std::runtime_error);
  EXPECT_GE(stats.total().wait_seconds, 0.1);
  EXPECT_EQ(stats.total().batches, 0u);  // waiting hands nothing out
}

TEST(LoaderStats, StartEpochZeroesTheEpochFiguresAndKeepsTheTotals) {
  loader_stats stats;
  auto one_epoch = [&](std::uint64_t samples) {
    // Each charge of 1'000'000 ns adds 0.001 s, so after two epochs a stage's total is 0.002 s
    // while the epoch holds only the second.
    for (stage s : {stage::read, stage::decode, stage::steps, stage::write}) stats.charge(s, samples, 1'000'000);
    stats.charge_wait(std::chrono::milliseconds(3));
    stats.count_batch();
  };
  one_epoch(4);
  stats.start_epoch();
  const loader_figures fresh = stats.epoch();
  for (const stage_figures& s : fresh.stages) {
    EXPECT_EQ(s.samples, 0u);
    EXPECT_EQ(s.cpu_seconds, 0.0);
  }
  EXPECT_EQ(fresh.wait_seconds, 0.0);
  EXPECT_EQ(fresh.batches, 0u);
  one_epoch(5);
  const loader_figures epoch = stats.epoch();
  const loader_figures total = stats.total();
  // stage_names has one entry per stage, so k runs over every stage.
  for (std::size_t k = 0; k < stage_names.size(); ++k) {
    EXPECT_EQ(epoch.stages[k].samples, 5u) << stage_names[k];
    EXPECT_EQ(total.stages[k].samples, 9u) << stage_names[k];
    EXPECT_DOUBLE_EQ(total.stages[k].cpu_seconds, 0.002) << stage_names[k];
  }
  EXPECT_DOUBLE_EQ(epoch.wait_seconds, 0.003);
  EXPECT_DOUBLE_EQ(total.wait_seconds, 0.006);
  EXPECT_EQ(epoch.batches, 1u);
  EXPECT_EQ(total.batches, 2u);
}

// Four writers each charge 20000 times, giving 80000 samples and batches and 80000 × 10 ns = 8e-4
// s of CPU and wait time.
TEST(LoaderStats, ConcurrentChargesAreNeverLostAndReadingMeanwhileIsSafe) {
  loader_stats stats;
  constexpr int writers = 4;
  constexpr int charges = 20000;
  std::atomic<bool> done{false};
  // These two are touched only by the reader thread until it is joined, so they need no atomics.
  std::uint64_t last_seen = 0;
  bool went_back = false;
  // A reader that watches the totals while the writers charge: they never
  // go back.
  std::thread reader([&] {
    while (!done.load()) {
      const std::uint64_t now = stats.total().stages[0].samples;
      // Once a drop is seen, went_back stays true for the rest of the run.
      went_back = went_back || now < last_seen;
      last_seen = now;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < writers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < charges; ++i) {
        stats.charge(stage::read, 1, 10);
        stats.charge_wait(std::chrono::nanoseconds(10));
        stats.count_batch();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // done is set only after every writer has joined, so the reader watches through every charge.
  done = true;
  reader.join();
  EXPECT_FALSE(went_back);
  // start_epoch is never called here, so the epoch figures must equal the totals.
  for (const loader_figures& f : {stats.epoch(), stats.total()}) {
    EXPECT_EQ(f.stages[0].samples, std::uint64_t{writers} * charges);
    EXPECT_DOUBLE_EQ(f.stages[0].cpu_seconds, 1e-8 * writers * charges);
    EXPECT_DOUBLE_EQ(f.wait_seconds, 1e-8 * writers * charges);
    EXPECT_EQ(f.batches, std::uint64_t{writers} * charges);
  }
}

}  // namespace
