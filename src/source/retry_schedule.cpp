#include "source/retry_schedule.h"

#include <algorithm>

namespace vintrel {

retry_schedule::retry_schedule(std::chrono::milliseconds budget, std::chrono::milliseconds first,
                               std::chrono::milliseconds most, std::uint64_t seed, clock::time_point now)
    : budget_(budget),
      first_(std::max(first, std::chrono::milliseconds(1))),
      most_(std::max(most, first_)),
      since_(now),
      draw_(seed) {}

std::optional<std::chrono::milliseconds> retry_schedule::after_failure(clock::time_point now) {
  const int doublings = std::min(failures_, 30);
  ++failures_;
  const std::int64_t ceiling = std::min<std::int64_t>(first_.count() << std::min(doublings, 20), most_.count());
  // "Equal jitter": half the ceiling for sure, the other half drawn, so the
  // waits still grow while readers spread out.
  std::uniform_int_distribution<std::int64_t> half(0, ceiling - ceiling / 2);
  const std::chrono::milliseconds wait(ceiling / 2 + half(draw_));
  if (now + wait > since_ + budget_) return std::nullopt;
  return wait;
}

void retry_schedule::progressed(clock::time_point now) {
  since_ = now;
  failures_ = 0;
}

}  // namespace vintrel
