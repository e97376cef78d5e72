#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the library does about the life of the process it runs in: fork(),
// the interpreter's exit, and the loader engines alive at a given moment.
// Every piece of process-wide state of that kind lives in this unit.
//
// Contract:
// - fork_generation() counts the fork() calls this process descends from;
//   an object made in one generation and used in another knows that its
//   threads (and any mutex they held) stayed behind in the parent.
// - after_fork_in_child() adds work to the one pthread_atfork child handler
//   (at most 8 functions, registered once each, for the process's life).
//   They run in the child right after fork(), in registration order, and
//   must only do what is safe there (replace objects, never lock).
// - refuse_new_threads() is one-way: from then on every
//   check_new_threads_allowed() throws std::runtime_error naming its caller.
//   The interpreter's exit hook calls it before it stops what runs.
// - Live loader engines register themselves (track/untrack) through the
//   live_engine interface below, which loader_engine implements (this unit
//   never sees the engine itself), and the exit hook visits them with
//   for_each_live_engine, under the registry's lock. fork() takes the
//   registry's lock and every live engine's locks (lock_for_fork) before it
//   forks, and lets them go in the parent and in the child after it: a
//   thread of the parent that held one (iterating, taking a batch) does not
//   exist in the child, which would wait for that lock for ever.

namespace vintrel {

// What fork() and the interpreter's exit need of a live loader engine. The
// registry never owns one: an engine untracks itself before it goes.
class live_engine {
 public:
  // Held across fork() by the registry's handlers: takes the engine's locks
  // in their order, and lets them go in the parent and the child alike, so
  // that a child never inherits a lock held by a thread that stayed in the
  // parent, nor the engine half-way through a change.
  virtual void lock_for_fork() = 0;
  virtual void unlock_after_fork() = 0;
  // Asks the current run's threads to stop, without waiting.
  virtual void ask_to_stop() = 0;
  // Closes the engine, waiting only until `deadline`: threads still running
  // then are left behind (they and the engine stay alive for good) and the
  // result describes them; "" when none was left.
  virtual std::string close_until(std::chrono::steady_clock::time_point deadline) = 0;

 protected:
  ~live_engine() = default;
};

std::uint64_t fork_generation();
// Throws std::length_error once 8 functions are registered.
void after_fork_in_child(void (*work)());

void refuse_new_threads();
// Throws std::runtime_error naming `caller` once refuse_new_threads ran.
void check_new_threads_allowed(const std::string& caller);

void track_engine(live_engine* engine);
void untrack_engine(live_engine* engine);
// Calls `visit` for every tracked engine with the registry locked: an
// engine being destroyed waits until the visit is over.
void for_each_live_engine(const std::function<void(live_engine&)>& visit);

// Closes every engine that is still open and makes later starts throw
// (refuse_new_threads), waiting for their threads `wait` in all (every
// engine is asked to stop first, so they stop side by side). Threads still
// running then (a read that does not return) are left behind, and the
// result has one line per engine naming them; such an engine is kept alive
// for them when a shared_ptr owns it (otherwise its owner must never
// destroy it). Safe to call more than once.
std::vector<std::string> close_all_engines(std::chrono::milliseconds wait);

}  // namespace vintrel
