#pragma once

// The bytes a thread fetches from byte sources, and the wall time it waits
// for them: what a loader reports as its fetch, apart from the CPU time of
// reading and decoding (a fetch from a remote store mostly waits).
//
// As with the decode tally (core/decode_clock.h), each thread has its own
// tally, which only grows: a caller measures a span by the difference of
// two readings on one thread, without a lock.

#include <chrono>
#include <cstdint>

namespace vintrel {

struct fetch_tally {
  std::uint64_t reads = 0;  // ranges read
  std::uint64_t bytes = 0;  // bytes they held
  std::int64_t wall_ns = 0;  // wall time spent reading them
};

// The calling thread's tally.
fetch_tally this_thread_fetches();

// Charges one read of `bytes` bytes and the wall time from its construction
// to its destruction (also when the read throws) to the calling thread's
// tally. Wrap each byte_source::read of a sample in one; they must not nest.
class fetch_charge {
 public:
  explicit fetch_charge(std::uint64_t bytes) : bytes_(bytes), start_(std::chrono::steady_clock::now()) {}
  ~fetch_charge();
  fetch_charge(const fetch_charge&) = delete;
  fetch_charge& operator=(const fetch_charge&) = delete;

 private:
  const std::uint64_t bytes_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace vintrel
