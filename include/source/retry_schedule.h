#pragma once

// When a remote read tries again: waits that grow and are drawn at random
// (so that many readers failing together do not come back together), within
// a bounded time without progress.

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>

namespace vintrel {

// One read's retries. Not shared between threads.
class retry_schedule {
 public:
  using clock = std::chrono::steady_clock;

  // `budget`: how long failures may go on without progress, waits
  // included; `first` and `most`: the first wait's ceiling and the largest
  // ceiling (each failure doubles it). `seed` draws the waits. The budget's
  // clock starts now.
  retry_schedule(std::chrono::milliseconds budget, std::chrono::milliseconds first, std::chrono::milliseconds most,
                 std::uint64_t seed, clock::time_point now = clock::now());

  // After a failure at `now`: the wait before the next try, drawn from
  // [ceiling / 2, ceiling], or nullopt when waiting would end past the
  // budget (the caller gives up).
  std::optional<std::chrono::milliseconds> after_failure(clock::time_point now = clock::now());

  // Bytes arrived: the budget starts again at `now` and the waits from the
  // first; a read that keeps moving is never given up on.
  void progressed(clock::time_point now = clock::now());

  // Failures since the last progress, and attempts in all.
  int failures() const { return failures_; }
  int attempts() const { return attempts_; }
  // Counts an attempt (the caller's request about to go out).
  void attempting() { ++attempts_; }

 private:
  std::chrono::milliseconds budget_, first_, most_;
  clock::time_point since_;
  int failures_ = 0;
  int attempts_ = 0;
  std::mt19937_64 draw_;
};

}  // namespace vintrel
