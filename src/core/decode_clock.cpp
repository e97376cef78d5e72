/*
 * Tallies, per thread, images decoded and CPU nanoseconds: a decode_charge, when destroyed, adds
 * its images and the thread CPU time elapsed since its start.
 */
#include "core/decode_clock.h"

#include <ctime>

namespace vintrel {

namespace {

thread_local decode_tally tally_of_this_thread;

}  // namespace

std::int64_t thread_cpu_ns() {
  timespec now{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return 0;
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

decode_tally this_thread_decodes() { return tally_of_this_thread; }

decode_charge::~decode_charge() {
  tally_of_this_thread.images += images_;
  tally_of_this_thread.cpu_ns += thread_cpu_ns() - start_ns_;
}

}  // namespace vintrel
