#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/decode_clock.h"
#include "source/fetch_clock.h"

// Where a loader's time goes: per stage the samples worked on and the CPU
// time of the threads that did the work, the time the consumer waited for
// batches and the batches handed out, for the running (or last) epoch and
// since the loader was made.
//
// Contract:
// - Any thread may charge at any time (workers concurrently): every figure
//   is an atomic counter, so no charge is lost and none takes a lock.
// - Reading (epoch(), total()) never blocks either; each figure is read
//   atomically, the figures of one reading together only as closely as the
//   charges running meanwhile allow.
// - start_epoch() sets the epoch figures to zero; the totals never go back.
//   The loader calls it when an epoch's threads start, after the previous
//   epoch's threads were joined, so only a consumer still waiting on the
//   old epoch could charge across the reset.

namespace vintrel {

// The stages of preparing a sample, in the order a sample passes them.
enum class stage {
  read,    // the dataset's load without the image decode: annotations, file checks, header
  decode,  // the image decode
  steps,   // the chain's steps
  write,   // the batch writer: resize and normalise into the slot, heatmaps
};
// The names of the stages, in the enumeration's order.
inline constexpr std::array<const char*, 4> stage_names = {"read", "decode", "steps", "write"};

// One stage's figures.
struct stage_figures {
  std::uint64_t samples = 0;  // samples that entered the stage (also those that failed in it)
  double cpu_seconds = 0;     // thread CPU time spent in it
};

// What the loads fetched through byte sources (a shard's ranges; loose
// files are read by their decoders and fetch nothing): wall time, which
// overlaps the read stage's CPU time.
struct fetch_figures {
  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
  double wall_seconds = 0;
};

// A reading of the figures.
struct loader_figures {
  std::array<stage_figures, 4> stages;  // indexed by stage
  double wait_seconds = 0;              // wall time the consumer waited for batches
  std::uint64_t batches = 0;            // batches handed out
  fetch_figures fetch;
};

class loader_stats {
 public:
  // Adds `samples` and `cpu_ns` nanoseconds of CPU time to `s`.
  void charge(stage s, std::uint64_t samples, std::int64_t cpu_ns);
  // Adds what loads fetched.
  void charge_fetch(const fetch_tally& fetched);
  // Adds a consumer's wait for a batch (whether or not one came).
  void charge_wait(std::chrono::nanoseconds waited);
  // Counts a batch handed out.
  void count_batch();
  // Sets the epoch figures to zero.
  void start_epoch();
  loader_figures epoch() const;
  loader_figures total() const;

 private:
  struct counters {
    std::array<std::atomic<std::uint64_t>, 4> samples{};
    std::array<std::atomic<std::int64_t>, 4> cpu_ns{};
    std::atomic<std::int64_t> wait_ns{0};
    std::atomic<std::uint64_t> batches{0};
    std::atomic<std::uint64_t> fetch_reads{0};
    std::atomic<std::uint64_t> fetch_bytes{0};
    std::atomic<std::int64_t> fetch_ns{0};
    loader_figures read() const;
    void reset();
  };
  counters epoch_;
  counters total_;
};

// Charges the thread CPU time of one sample's stage when it ends, also when
// an exception ends it.
class stage_timer {
 public:
  stage_timer(loader_stats& stats, stage s) : stats_(stats), stage_(s), start_ns_(thread_cpu_ns()) {}
  ~stage_timer() { stats_.charge(stage_, 1, thread_cpu_ns() - start_ns_); }
  stage_timer(const stage_timer&) = delete;
  stage_timer& operator=(const stage_timer&) = delete;

 private:
  loader_stats& stats_;
  const stage stage_;
  const std::int64_t start_ns_;
};

// Runs `work` on the calling thread as one sample of stage `s`: charges its
// thread CPU time there, also when it throws (the exception goes on).
template <typename Work>
decltype(auto) timed(loader_stats& stats, stage s, Work&& work) {
  const stage_timer timer(stats, s);
  return work();
}

// Runs `load`, a dataset's load of one sample, and charges its thread CPU
// time to stage::read as `samples` samples (1: a sample's own load; 0: a
// picture loaded for others, e.g. a pool of partners), but for the decodes
// it made (through a decoder that charges decode_charge): those go to
// stage::decode, with the number of images decoded as the samples. What it
// fetched through byte sources (fetch_charge) is charged to the fetch
// figures. Also when `load` throws.
template <typename Load>
void timed_load(loader_stats& stats, Load&& load, std::uint64_t samples = 1) {
  struct split {
    loader_stats& stats;
    const std::uint64_t samples;
    const std::int64_t start_ns = thread_cpu_ns();
    const decode_tally before = this_thread_decodes();
    const fetch_tally fetched_before = this_thread_fetches();
    ~split() {
      const std::int64_t spent = thread_cpu_ns() - start_ns;
      const decode_tally after = this_thread_decodes();
      const std::int64_t decoding = after.cpu_ns - before.cpu_ns;
      stats.charge(stage::decode, after.images - before.images, decoding);
      stats.charge(stage::read, samples, spent - decoding);
      const fetch_tally fetched_after = this_thread_fetches();
      stats.charge_fetch({fetched_after.reads - fetched_before.reads, fetched_after.bytes - fetched_before.bytes,
                          fetched_after.wall_ns - fetched_before.wall_ns});
    }
  };
  const split measured{stats, samples};
  load();
}

// Runs `wait`, a consumer's wait for a batch, and charges the wall time it
// took to the consumer's wait, also when it throws (the exception goes on).
template <typename Wait>
decltype(auto) timed_wait(loader_stats& stats, Wait&& wait) {
  struct clock_span {
    loader_stats& stats;
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~clock_span() { stats.charge_wait(std::chrono::steady_clock::now() - start); }
  };
  const clock_span span{stats};
  return wait();
}

}  // namespace vintrel
