#include "pipeline/process_lifetime.h"

#include <array>
#include <atomic>
#include <set>
#include <stdexcept>
#include <utility>

#include <pthread.h>

#include "core/mutex.h"

namespace vintrel {

namespace {

std::atomic<std::uint64_t> forks_seen{0};
std::atomic<bool> threads_refused{false};

// Plain atomics, no container: the child handler runs right after fork(),
// where only async-signal-safe work is sound.
constexpr std::size_t max_child_work = 8;
std::array<std::atomic<void (*)()>, max_child_work> child_work{};
std::atomic<std::size_t> child_work_count{0};

void in_child_after_fork() {
  forks_seen.fetch_add(1);
  const std::size_t count = child_work_count.load();
  for (std::size_t i = 0; i < count && i < max_child_work; ++i) {
    if (void (*work)() = child_work[i].load()) work();
  }
}

void register_fork_handler_once() {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, in_child_after_fork);
    return true;
  }();
  (void)registered;
}

// The live loader engines.
struct engine_registry {
  mutex mu;
  std::set<live_engine*> engines GUARDED_BY(mu);
};

engine_registry& registry() {
  static engine_registry* const live = new engine_registry;  // never destroyed: used at exit
  return *live;
}

}  // namespace

std::uint64_t fork_generation() {
  // Registered on first use: every object that compares generations calls
  // this before it starts a thread.
  register_fork_handler_once();
  return forks_seen.load();
}

void after_fork_in_child(void (*work)()) {
  register_fork_handler_once();
  static mutex* const registering = new mutex;  // never destroyed: used at exit
  mutex_lock lock(*registering);
  const std::size_t slot = child_work_count.load();
  if (slot >= max_child_work) throw std::length_error("after_fork_in_child: more than 8 functions");
  child_work[slot].store(work);
  child_work_count.store(slot + 1);
}

void refuse_new_threads() { threads_refused.store(true); }

void check_new_threads_allowed(const std::string& caller) {
  if (threads_refused.load()) {
    throw std::runtime_error(caller + ": the interpreter is shutting down; no new loading threads may start");
  }
}

namespace {

// The registry's lock and every engine's stay held from the first handler
// to the second: a hand-over across functions (and over a loop) that the
// analysis cannot follow, so it does not check these two.
void lock_engines_before_fork() NO_THREAD_SAFETY_ANALYSIS {
  engine_registry& live = registry();
  live.mu.lock();
  for (live_engine* engine : live.engines) engine->lock_for_fork();
}

void unlock_engines_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  engine_registry& live = registry();
  for (live_engine* engine : live.engines) engine->unlock_after_fork();
  live.mu.unlock();
}

}  // namespace

void track_engine(live_engine* engine) {
  static const bool registered = [] {
    pthread_atfork(lock_engines_before_fork, unlock_engines_after_fork, unlock_engines_after_fork);
    return true;
  }();
  (void)registered;
  engine_registry& live = registry();
  mutex_lock lock(live.mu);
  live.engines.insert(engine);
}

void untrack_engine(live_engine* engine) {
  engine_registry& live = registry();
  mutex_lock lock(live.mu);
  live.engines.erase(engine);
}

void for_each_live_engine(const std::function<void(live_engine&)>& visit) {
  engine_registry& live = registry();
  mutex_lock lock(live.mu);
  for (live_engine* engine : live.engines) visit(*engine);
}

std::vector<std::string> close_all_engines(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  refuse_new_threads();
  std::vector<std::string> left;
  for_each_live_engine([](live_engine& engine) { engine.ask_to_stop(); });
  for_each_live_engine([&](live_engine& engine) {
    std::string description = engine.close_until(deadline);
    if (!description.empty()) left.push_back(std::move(description));
  });
  return left;
}

}  // namespace vintrel
