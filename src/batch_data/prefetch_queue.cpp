// The module functions' pipeline: one process-wide queue that any number of
// producers feed, over the same batch_queue as loader objects.

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "batch_data/pipeline.h"

namespace vintrel {

namespace {

// The module functions start preparing a batch only while at most five are
// queued.
constexpr std::size_t default_capacity = 6;

// Allocated once and never destroyed: a detached producer may still touch
// it while the process runs its static destructors. In a child of fork()
// the producers do not exist, so the child gets a fresh queue (the old one,
// whose mutex a parent thread may have held, is left alone).
std::atomic<batch_queue*> process_queue{nullptr};
std::atomic<std::uint64_t> pass_counter{0};

void replace_queue_in_child() { process_queue.store(new batch_queue(default_capacity)); }

}  // namespace

batch_queue& default_queue() {
  static const bool made = [] {
    process_queue.store(new batch_queue(default_capacity));
    after_fork_in_child(replace_queue_in_child);
    return true;
  }();
  (void)made;
  return *process_queue.load();
}

std::uint64_t next_pass_number() { return pass_counter.fetch_add(1); }

void register_producer() { default_queue().register_producer(); }

void unregister_producer() { default_queue().unregister_producer(); }

bool wait_for_room() { return default_queue().wait_for_room(); }

bool stop_requested() { return default_queue().stop_requested(); }

void push_batch(std::vector<data_class> batch) {
  queue_entry entry;
  if (!batch.empty()) entry.label_type = batch.front().get_label_type();
  entry.samples = std::move(batch);
  default_queue().push(std::move(entry));
}

void push_error(std::string message) {
  queue_entry entry;
  entry.error = std::move(message);
  entry.failed = true;
  default_queue().push(std::move(entry));
}

namespace {

// Hands a taken entry over: its batch, or its error as data_error.
std::vector<data_class> open_entry(queue_entry& entry) {
  if (entry.failed) throw_entry_failure(entry);
  return std::move(entry.samples);
}

}  // namespace

bool try_consume(std::vector<data_class>& out, std::chrono::milliseconds timeout) {
  queue_entry entry;
  try {
    if (!default_queue().try_take(entry, timeout)) return false;
  } catch (const queue_drained& e) {
    throw pass_ended(e.what());
  }
  out = open_entry(entry);
  return true;
}

bool try_consume_samples(std::vector<data_class>& out, std::chrono::milliseconds timeout,
                         LABEL_TYPE expected) {
  queue_entry entry;
  try {
    if (!default_queue().try_take_samples(entry, timeout, expected)) return false;
  } catch (const queue_drained& e) {
    throw pass_ended(e.what());
  } catch (const label_type_mismatch& e) {
    // In the module functions' words: the reader to call instead.
    throw std::logic_error(std::string("the queued batch holds ") + label_type_name(e.queued) +
                           " samples; take it with next_batch_" + label_type_name(e.queued) + "(), not next_batch_" +
                           label_type_name(e.expected) + "()");
  }
  out = open_entry(entry);
  return true;
}

bool stop_producers(std::chrono::milliseconds timeout) { return default_queue().stop(timeout); }

int running_producers() { return default_queue().running(); }

int queued_batches() { return static_cast<int>(default_queue().size()); }

}  // namespace vintrel

std::vector<data_class> consumer() {
  std::vector<data_class> batch;
  while (!vintrel::try_consume(batch, std::chrono::hours(1))) {
  }
  return batch;
}
