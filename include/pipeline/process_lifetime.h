#pragma once

#include <cstdint>
#include <functional>
#include <string>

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
// - Live loader engines register themselves (track/untrack) and the exit
//   hook visits them with for_each_live_engine, under the registry's lock.
//   fork() takes the registry's lock and every live engine's locks
//   (loader_engine::lock_for_fork) before it forks, and lets them go in
//   the parent and in the child after it: a thread of the parent that held
//   one (iterating, taking a batch) does not exist in the child, which
//   would wait for that lock for ever.

namespace vintrel {

class loader_engine;

std::uint64_t fork_generation();
// Throws std::length_error once 8 functions are registered.
void after_fork_in_child(void (*work)());

void refuse_new_threads();
// Throws std::runtime_error naming `caller` once refuse_new_threads ran.
void check_new_threads_allowed(const std::string& caller);

void track_engine(loader_engine* engine);
void untrack_engine(loader_engine* engine);
// Calls `visit` for every tracked engine with the registry locked: an
// engine being destroyed waits until the visit is over.
void for_each_live_engine(const std::function<void(loader_engine&)>& visit);

}  // namespace vintrel
