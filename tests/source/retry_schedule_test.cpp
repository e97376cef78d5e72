// The waits between retries: growing, jittered, capped, within a budget
// that progress renews.

#include "source/retry_schedule.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using vintrel::retry_schedule;

TEST(RetrySchedule, WaitsGrowWithinTheirCeilingsUpToTheLargest) {
  const auto start = retry_schedule::clock::time_point();
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    retry_schedule schedule(milliseconds(1000000), milliseconds(100), milliseconds(1000), seed, start);
    const long ceilings[] = {100, 200, 400, 800, 1000, 1000, 1000};
    for (const long ceiling : ceilings) {
      const auto wait = schedule.after_failure(start);
      ASSERT_TRUE(wait.has_value());
      EXPECT_GE(wait->count(), ceiling / 2) << "seed " << seed << " ceiling " << ceiling;
      EXPECT_LE(wait->count(), ceiling) << "seed " << seed << " ceiling " << ceiling;
    }
  }
}

TEST(RetrySchedule, WaitsDifferBetweenSeeds) {
  const auto start = retry_schedule::clock::time_point();
  std::set<long> seen;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    retry_schedule schedule(milliseconds(100000), milliseconds(1000), milliseconds(1000), seed, start);
    seen.insert(static_cast<long>(schedule.after_failure(start)->count()));
  }
  EXPECT_GT(seen.size(), 10u);
}

TEST(RetrySchedule, GivesUpPastTheBudgetAndProgressRenewsIt) {
  const auto start = retry_schedule::clock::time_point();
  retry_schedule schedule(milliseconds(1000), milliseconds(400), milliseconds(400), 1, start);
  ASSERT_TRUE(schedule.after_failure(start).has_value());
  // 900 ms in: any wait (200 ms at least) ends past the budget.
  EXPECT_FALSE(schedule.after_failure(start + milliseconds(900)).has_value());
  EXPECT_EQ(schedule.failures(), 2);
  schedule.progressed(start + milliseconds(900));
  EXPECT_EQ(schedule.failures(), 0);
  const auto wait = schedule.after_failure(start + milliseconds(1500));
  ASSERT_TRUE(wait.has_value());
  EXPECT_LE(wait->count(), 400);
}

}  // namespace
