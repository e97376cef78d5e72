/*
 * Tallies reads per thread: each fetch_charge, when destroyed, adds one read, its bytes and the
 * steady-clock time elapsed since it started.
 */
#include "source/fetch_clock.h"

namespace vintrel {

namespace {

// Thread-local, so each thread keeps its own counts without locking.
thread_local fetch_tally tally_of_this_thread;

}  // namespace

fetch_tally this_thread_fetches() { return tally_of_this_thread; }

fetch_charge::~fetch_charge() {
  tally_of_this_thread.reads += 1;
  tally_of_this_thread.bytes += bytes_;
  tally_of_this_thread.wall_ns +=
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
}

}  // namespace vintrel
