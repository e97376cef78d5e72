#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "data/data_class.h"
#include "pipeline/batch_arrays.h"

namespace vintrel {

// One queued entry: a prepared batch, or the error that took its place.
// Module-function batches travel as per-sample records (`samples`), loader
// batches as whole-batch arrays (`arrays`).
struct queue_entry {
  std::vector<data_class> samples;
  std::shared_ptr<prepared_batch> arrays;
  LABEL_TYPE label_type = DETECTION;  // of the samples, for the readers' check
  std::string error;
  bool failed = false;
  bool out_of_memory = false;  // the failure was memory exhaustion, not bad data
};

// An error entry for `error` (not null), its message after `prefix`; memory
// exhaustion stays marked as such (see describe_error).
queue_entry failed_entry(const std::exception_ptr& error, const std::string& prefix = std::string());

// Throws the failure of an error entry: memory_exhausted for memory
// exhaustion, data_error otherwise.
[[noreturn]] void throw_entry_failure(const queue_entry& entry);

// Thrown by the takers when the queue is empty and no producer is running.
class queue_drained : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by try_take_samples when the queued entry holds samples of another
// label type than the taker expects; the entry stays queued.
class label_type_mismatch : public std::logic_error {
 public:
  label_type_mismatch(LABEL_TYPE queued, LABEL_TYPE expected);
  const LABEL_TYPE queued;    // of the entry at the front
  const LABEL_TYPE expected;  // of the taker
};

// "detection" or "classification".
const char* label_type_name(LABEL_TYPE type);

// A bounded queue of prepared batches between producer threads and takers.
//
// Contract:
// - Producers count themselves with register_producer() before they start
//   and unregister_producer() as their last act. A taker that finds the
//   queue empty with no producer running throws queue_drained instead of
//   waiting for ever.
// - A producer prepares a batch only after wait_for_room() said there is
//   room (fewer than `capacity` entries queued).
// - stop() asks every running producer to end at its next safe point and
//   waits for them. While a stop is pending, register_producer() waits for it
//   to finish (bounded) and then throws, so no producer ever starts into a
//   stop and silently runs an empty pass.
// - Takers, producers waiting for room and stoppers wait on separate
//   condition variables, so a wake-up meant for one kind never lands on
//   another.
// - Every member is safe to call from any thread. Not copyable.
class batch_queue {
 public:
  explicit batch_queue(std::size_t capacity);
  batch_queue(const batch_queue&) = delete;
  batch_queue& operator=(const batch_queue&) = delete;

  // Counts one more running producer. Waits up to `stop_wait` for a pending
  // stop to finish; throws std::runtime_error when it does not.
  void register_producer(std::chrono::milliseconds stop_wait = std::chrono::seconds(10)) EXCLUDES(mu_);
  // Undoes register_producer and wakes every taker.
  void unregister_producer() EXCLUDES(mu_);
  // Blocks while the queue is full. True when there is room; false (at once
  // or while waiting) once a stop was requested: the producer must then end.
  [[nodiscard]] bool wait_for_room() EXCLUDES(mu_);
  bool stop_requested() EXCLUDES(mu_);
  void push(queue_entry entry) EXCLUDES(mu_);
  // Waits up to `timeout` for an entry. False on time-out (`out` untouched);
  // throws queue_drained when the queue is empty and no producer runs;
  // otherwise pops the oldest entry into `out` (error entries included: the
  // caller decides what they mean).
  [[nodiscard]] bool try_take(queue_entry& out, std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // As try_take, but an entry whose samples are of another label type than
  // `expected` stays queued and label_type_mismatch says which type is queued.
  [[nodiscard]] bool try_take_samples(queue_entry& out, std::chrono::milliseconds timeout, LABEL_TYPE expected)
      EXCLUDES(mu_);
  // Asks the producers to stop and waits up to `timeout`. True when none is
  // left running. The request stays in force until the last one has ended.
  bool stop(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Drops every queued entry.
  void clear() EXCLUDES(mu_);
  int running() EXCLUDES(mu_);
  std::size_t size() EXCLUDES(mu_);

 private:
  bool has_room() const REQUIRES(mu_) { return que_.size() < capacity_; }
  bool take(queue_entry& out, std::chrono::milliseconds timeout, const LABEL_TYPE* expected) EXCLUDES(mu_);

  const std::size_t capacity_;
  mutex mu_;
  std::deque<queue_entry> que_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::condition_variable entry_pushed_;        // takers: an entry came, or a producer ended
  std::condition_variable room_freed_;          // producers: an entry left, or a stop came
  std::condition_variable producers_changed_;   // stoppers and starters: a producer ended
};


}  // namespace vintrel
