/*
 * Sums the loader's sample counts, CPU time, wait time, batch count and fetch volume in two
 * identical sets of atomic counters, epoch_ and total_. Every charge method adds to both sets,
 * start_epoch clears only epoch_, and epoch() and total() copy one set into a loader_figures,
 * turning nanosecond sums into seconds. All atomics use relaxed order, so charges from many
 * threads never block each other, and a snapshot read during charging may mix values from slightly
 * different moments.
 */
#include "pipeline/loader_stats.h"

namespace vintrel {

namespace {

constexpr double seconds_per_ns = 1e-9;

}  // namespace

// Each field is loaded on its own, so the result is not one atomic snapshot: a stage's samples may
// already include a charge whose CPU time is not yet visible.
loader_figures loader_stats::counters::read() const {
  loader_figures out;
  for (std::size_t k = 0; k < out.stages.size(); ++k) {
    out.stages[k].samples = samples[k].load(std::memory_order_relaxed);
    // For example, 2,500,000,000 ns becomes 2.5 seconds.
    out.stages[k].cpu_seconds = static_cast<double>(cpu_ns[k].load(std::memory_order_relaxed)) * seconds_per_ns;
  }
  out.wait_seconds = static_cast<double>(wait_ns.load(std::memory_order_relaxed)) * seconds_per_ns;
  out.batches = batches.load(std::memory_order_relaxed);
  out.fetch.reads = fetch_reads.load(std::memory_order_relaxed);
  out.fetch.bytes = fetch_bytes.load(std::memory_order_relaxed);
  out.fetch.wall_seconds = static_cast<double>(fetch_ns.load(std::memory_order_relaxed)) * seconds_per_ns;
  return out;
}

// Fields are cleared one at a time, so a charge that races with the reset may be partly kept and
// partly lost.
void loader_stats::counters::reset() {
  for (auto& n : samples) n.store(0, std::memory_order_relaxed);
  for (auto& n : cpu_ns) n.store(0, std::memory_order_relaxed);
  wait_ns.store(0, std::memory_order_relaxed);
  batches.store(0, std::memory_order_relaxed);
  fetch_reads.store(0, std::memory_order_relaxed);
  fetch_bytes.store(0, std::memory_order_relaxed);
  fetch_ns.store(0, std::memory_order_relaxed);
}

void loader_stats::charge(stage s, std::uint64_t count, std::int64_t ns) {
  // The stage's enum value indexes the per-stage arrays directly, so it must be below their size.
  const auto k = static_cast<std::size_t>(s);
  // Relaxed: the counters order nothing else, and each add is atomic.
  for (counters* c : {&epoch_, &total_}) {
    c->samples[k].fetch_add(count, std::memory_order_relaxed);
    c->cpu_ns[k].fetch_add(ns, std::memory_order_relaxed);
  }
}

void loader_stats::charge_fetch(const fetch_tally& fetched) {
  // A tally with no reads adds nothing to either set, even if it carries bytes or time.
  if (fetched.reads == 0) return;
  for (counters* c : {&epoch_, &total_}) {
    c->fetch_reads.fetch_add(fetched.reads, std::memory_order_relaxed);
    c->fetch_bytes.fetch_add(fetched.bytes, std::memory_order_relaxed);
    c->fetch_ns.fetch_add(fetched.wall_ns, std::memory_order_relaxed);
  }
}

void loader_stats::charge_wait(std::chrono::nanoseconds waited) {
  for (counters* c : {&epoch_, &total_}) c->wait_ns.fetch_add(waited.count(), std::memory_order_relaxed);
}

void loader_stats::count_batch() {
  for (counters* c : {&epoch_, &total_}) c->batches.fetch_add(1, std::memory_order_relaxed);
}

// Only the epoch set is cleared; total_ keeps growing across epochs.
void loader_stats::start_epoch() { epoch_.reset(); }

loader_figures loader_stats::epoch() const { return epoch_.read(); }

loader_figures loader_stats::total() const { return total_.read(); }

}  // namespace vintrel
