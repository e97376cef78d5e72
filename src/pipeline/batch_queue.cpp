/*
 * A bounded, mutex-guarded queue of batch entries shared by producer threads and takers. Producers
 * register, wait for room before each push, and unregister when done. A stop makes room waits
 * return false and blocks new registrations until every running producer has ended. Takers wait
 * for an entry or for the producer count to reach zero, which ends the pass with queue_drained.
 * entry_pushed_ wakes takers, room_freed_ wakes producers waiting for room, and producers_changed_
 * wakes stop and register_producer.
 */
#include "pipeline/batch_queue.h"

#include <atomic>
#include <utility>

#include "core/errors.h"

namespace vintrel {

// Keeps whether the error was out of memory, so the taker can rethrow the same kind through
// throw_entry_failure.
queue_entry failed_entry(const std::exception_ptr& error, const std::string& prefix) {
  const caught_error caught = describe_error(error);
  queue_entry entry;
  entry.failed = true;
  entry.out_of_memory = caught.out_of_memory;
  entry.error = prefix + caught.message;
  return entry;
}

void throw_entry_failure(const queue_entry& entry) {
  if (entry.out_of_memory) throw memory_exhausted(entry.error);
  throw data_error(entry.error);
}

const char* label_type_name(LABEL_TYPE type) {
  return type == DETECTION ? "detection" : "classification";
}

label_type_mismatch::label_type_mismatch(LABEL_TYPE queued_, LABEL_TYPE expected_)
    : std::logic_error(std::string("the queued batch holds ") + label_type_name(queued_) + " samples, not the " +
                       label_type_name(expected_) + " samples asked for"),
      queued(queued_),
      expected(expected_) {}

batch_queue::batch_queue(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

void batch_queue::register_producer(std::chrono::milliseconds stop_wait) {
  mutex_lock lock(mu_);
  // A new producer waits up to stop_wait for an earlier stop to finish; stopping_ clears only when
  // running_ reaches zero.
  if (!mu_.wait_for(producers_changed_, stop_wait, [this]() REQUIRES(mu_) { return !stopping_; })) {
    throw std::runtime_error(
        "cannot start a producer: producers asked to stop have not ended yet");
  }
  ++running_;
}

void batch_queue::unregister_producer() {
  {
    mutex_lock lock(mu_);
    --running_;
    // The last producer to end clears the stop, letting new producers register.
    if (running_ == 0) stopping_ = false;
  }
  // With no producer left every waiting taker must re-test and end.
  entry_pushed_.notify_all();
  producers_changed_.notify_all();
}

bool batch_queue::wait_for_room() {
  mutex_lock lock(mu_);
  // stop's notify_all on room_freed_ wakes this wait.
  mu_.wait(room_freed_, [this]() REQUIRES(mu_) { return stopping_ || has_room(); });
  // False means a stop was requested and the caller must not push.
  return !stopping_;
}

bool batch_queue::stop_requested() {
  mutex_lock lock(mu_);
  return stopping_;
}

void batch_queue::push(queue_entry entry) {
  {
    mutex_lock lock(mu_);
    // No capacity check here: the bound holds only for callers that call wait_for_room first.
    que_.push_back(std::move(entry));
  }
  entry_pushed_.notify_one();
}

bool batch_queue::take(queue_entry& out, std::chrono::milliseconds timeout, const LABEL_TYPE* expected) {
  mutex_lock lock(mu_);
  const bool ready =
      mu_.wait_for(entry_pushed_, timeout, [this]() REQUIRES(mu_) { return !que_.empty() || running_ == 0; });
  // On timeout, out is left untouched.
  if (!ready) return false;
  // Ready with an empty queue means running_ is zero, so nothing more will arrive.
  if (que_.empty()) {
    throw queue_drained("the pass is over: the batch queue is empty and no producer is running");
  }
  // Read under the lock: once it goes, another taker may take the entry
  // and free its memory.
  const LABEL_TYPE queued = que_.front().label_type;
  // Failed entries are handed over whatever their label type, so their error reaches the taker.
  if (expected != nullptr && !que_.front().failed && queued != *expected) {
    // Another taker may still want it: a wake-up consumed here is passed on.
    lock.unlock();
    entry_pushed_.notify_one();
    throw label_type_mismatch(queued, *expected);
  }
  out = std::move(que_.front());
  que_.pop_front();
  lock.unlock();
  // Wakes one producer waiting for the slot just freed.
  room_freed_.notify_one();
  return true;
}

bool batch_queue::try_take(queue_entry& out, std::chrono::milliseconds timeout) {
  return take(out, timeout, nullptr);
}

bool batch_queue::try_take_samples(queue_entry& out, std::chrono::milliseconds timeout,
                                   LABEL_TYPE expected) {
  return take(out, timeout, &expected);
}

bool batch_queue::stop(std::chrono::milliseconds timeout) {
  mutex_lock lock(mu_);
  if (running_ == 0) return true;
  // Stays set after a timeout until the last running producer unregisters.
  stopping_ = true;
  room_freed_.notify_all();
  // True only if every producer ended within the timeout.
  return mu_.wait_for(producers_changed_, timeout, [this]() REQUIRES(mu_) { return running_ == 0; });
}

void batch_queue::clear() {
  std::deque<queue_entry> dropped;
  {
    mutex_lock lock(mu_);
    // Swapping moves the entries out under the lock, so their destruction happens after it is
    // released.
    dropped.swap(que_);
  }
  // Every producer waiting for room may now proceed.
  room_freed_.notify_all();
  // `dropped` frees its batches here, outside the lock.
}

int batch_queue::running() {
  mutex_lock lock(mu_);
  return running_;
}

std::size_t batch_queue::size() {
  mutex_lock lock(mu_);
  return que_.size();
}

}  // namespace vintrel
