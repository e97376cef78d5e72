// The module functions' producer: one pass over a configured loader, on the
// process-wide queue, through the same batch assembly as loader objects.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "pipeline/batch_assembly.h"
#include "batch_data/pipeline.h"
#include "pipeline/thread_name.h"
#include "pipeline/worker_pool.h"

namespace {

using vintrel::queue_entry;
using vintrel::sample_slot;

vintrel::chain_settings producer_chain(batch_data_class& loader) {
  vintrel::chain_settings chain;
  chain.steps = vintrel::producer_steps();
  chain.out_w = loader.get_out_w();
  chain.out_h = loader.get_out_h();
  chain.heatmap = loader.get_heatmap_();
  return chain;
}

// Prepares the batch starting at list entry `begin` into `entry`. Returns
// false when a stop request ended it.
[[nodiscard]] bool make_batch(batch_data_class& loader, vintrel::worker_pool& pool,
                              const vintrel::chain_settings& chain, int begin, queue_entry& entry) {
  const int batch_size = loader.get_batch_size();
  const std::string place = vintrel::batch_place(static_cast<std::size_t>(begin), static_cast<std::size_t>(batch_size));
  std::vector<sample_slot> slots(static_cast<std::size_t>(batch_size));
  entry.label_type = loader.get_label_type();
  try {
    const std::uint64_t pass = loader.prepare_batch_load(begin);
    const bool complete = vintrel::fill_slots(pool, vintrel::default_queue(), slots, [&](int k, sample_slot& slot) {
      vintrel::load_and_chain(
          slot,
          [&](sample_slot& s) { loader.load_entry(begin + k, pass, s.sample, s.image_problems, s.label_problems); },
          chain);
    });
    if (!complete) return false;
    entry.error = vintrel::batch_failure(slots, place);
  } catch (...) {
    // A slot's problems were collected already; what escaped is the loader
    // refusing the batch, or memory exhaustion, which is never bad data.
    const vintrel::caught_error caught = vintrel::describe_error(std::current_exception());
    if (caught.out_of_memory) throw;
    sample_slot failed_slot;
    failed_slot.failure = caught.message;
    slots.push_back(failed_slot);
    entry.error = vintrel::batch_failure(slots, place);
  }
  entry.failed = !entry.error.empty();
  if (entry.failed) return true;
  entry.samples.reserve(slots.size());
  for (sample_slot& slot : slots) entry.samples.push_back(std::move(slot.sample));
  return true;
}

void run_pass(batch_data_class& loader) {
  const int batch_size = loader.get_batch_size();
  const int entries = loader.get_epoch_size();
  if (batch_size < 1) {
    throw std::invalid_argument("producer: batch_size must be at least 1, got " + std::to_string(batch_size));
  }
  // Kept for the whole pass and joined before the producer unregisters.
  // More threads than samples would have nothing to do.
  vintrel::worker_pool pool(std::min(loader.get_thread_num(), batch_size));
  const vintrel::chain_settings chain = producer_chain(loader);
  const std::size_t batches = static_cast<std::size_t>(entries / batch_size);
  vintrel::run_producer(vintrel::default_queue(), 0, batches + 1, [&](std::size_t b, queue_entry& entry) {
    if (b < batches) return make_batch(loader, pool, chain, static_cast<int>(b) * batch_size, entry);
    // Not a batch: the pass is complete. Said before the producer count
    // drops, so a taker that sees the end of the pass also sees this line.
    std::printf("batch_size:%depoch:%d\n", batch_size, entries);
    std::fflush(stdout);
    return false;
  });
}

}  // namespace

void producer(batch_data_class batch_data) {
  vintrel::name_this_thread(vintrel::producer_thread_name);
  // run_producer catches everything and unregisters; what is left here is
  // the worker pool's start-up.
  try {
    run_pass(batch_data);
  } catch (...) {
    try {
      vintrel::default_queue().push(vintrel::failed_entry(std::current_exception(), "producer ended early: "));
    } catch (...) {
    }
    vintrel::default_queue().unregister_producer();
  }
}

namespace vintrel {

void launch_producer(batch_data_class batch_data) {
  if (batch_data.get_batch_size() < 1) {
    throw std::invalid_argument("start_producer: batch_size must be at least 1, got " +
                                std::to_string(batch_data.get_batch_size()));
  }
  vintrel::check_new_threads_allowed("start_producer");
  batch_data.set_pass_number(next_pass_number());
  register_producer();
  try {
    std::thread(producer, std::move(batch_data)).detach();
  } catch (...) {
    unregister_producer();
    throw;
  }
}

}  // namespace vintrel
