#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"

namespace {

// One queued entry: a prepared batch, or the error that took its place.
struct queue_entry {
  std::vector<data_class> batch;
  std::string error;
  bool failed = false;
};

// The producer starts preparing a batch only while at most this many entries
// are queued.
constexpr std::size_t max_queued_before_prepare = 5;

// Every process-wide object of the pipeline. Allocated once and never
// destroyed: a detached producer may still touch it while the process runs
// its static destructors.
struct pipeline_state {
  std::mutex mu;
  std::deque<queue_entry> que;        // guarded by mu
  std::condition_variable cond;       // an entry was pushed, or a producer ended
  std::condition_variable cond_full;  // an entry was popped, or a stop was requested
  int running = 0;                    // guarded by mu
  bool stopping = false;              // guarded by mu
};

pipeline_state& state() {
  static pipeline_state* const s = new pipeline_state;
  return *s;
}

std::atomic<std::uint64_t> pass_counter{0};

bool queue_has_room(const pipeline_state& s) { return s.que.size() <= max_queued_before_prepare; }

// Takes the front entry of a non-empty queue (mu held by `lock`), releases
// the lock, wakes a producer and hands the batch over or throws its error.
void pop_front(std::unique_lock<std::mutex>& lock, std::vector<data_class>& out) {
  pipeline_state& s = state();
  queue_entry entry = std::move(s.que.front());
  s.que.pop_front();
  lock.unlock();
  s.cond_full.notify_one();
  if (entry.failed) throw data_error(entry.error);
  out = std::move(entry.batch);
}

void push_entry(queue_entry entry) {
  pipeline_state& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.que.push_back(std::move(entry));
  }
  s.cond.notify_one();
}

const char* const pass_over_message =
    "the pass is over: the batch queue is empty and no producer is running";

}  // namespace

std::uint64_t next_pass_number() { return pass_counter.fetch_add(1); }

void register_producer() {
  pipeline_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  ++s.running;
}

void unregister_producer() {
  pipeline_state& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    --s.running;
    if (s.running == 0) s.stopping = false;
  }
  // Every waiting consumer must re-test: with no producer left, they all end.
  s.cond.notify_all();
}

bool wait_for_room() {
  pipeline_state& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cond_full.wait(lock, [&s] { return s.stopping || queue_has_room(s); });
  return !s.stopping;
}

bool stop_requested() {
  pipeline_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.stopping;
}

void push_batch(std::vector<data_class> batch) {
  queue_entry entry;
  entry.batch = std::move(batch);
  push_entry(std::move(entry));
}

void push_error(std::string message) {
  queue_entry entry;
  entry.error = std::move(message);
  entry.failed = true;
  push_entry(std::move(entry));
}

bool try_consume(std::vector<data_class>& out, std::chrono::milliseconds timeout) {
  pipeline_state& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  bool ready = s.cond.wait_for(lock, timeout, [&s] { return !s.que.empty() || s.running == 0; });
  if (!ready) return false;
  if (s.que.empty()) throw pass_ended(pass_over_message);
  pop_front(lock, out);
  return true;
}

std::vector<data_class> consumer() {
  pipeline_state& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  s.cond.wait(lock, [&s] { return !s.que.empty() || s.running == 0; });
  if (s.que.empty()) throw pass_ended(pass_over_message);
  std::vector<data_class> batch;
  pop_front(lock, batch);
  return batch;
}

bool stop_producers(std::chrono::milliseconds timeout) {
  pipeline_state& s = state();
  std::unique_lock<std::mutex> lock(s.mu);
  if (s.running == 0) return true;
  s.stopping = true;
  // A producer waiting for room must wake up to see the request.
  s.cond_full.notify_all();
  return s.cond.wait_for(lock, timeout, [&s] { return s.running == 0; });
}

int running_producers() {
  pipeline_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.running;
}

int queued_batches() {
  pipeline_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  return static_cast<int>(s.que.size());
}
