// test-labels: threads
#include "pipeline/worker_pool.h"

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>

using namespace vintrel;  // the pipeline under test

namespace {

TEST(WorkerPool, RunsEveryIndexExactlyOnceForAnyThreadCountAndJobSize) {
  for (int threads : {0, 1, 2, 3, 5}) {
    worker_pool pool(threads);
    // Several jobs on one pool: a helper must not miss or repeat a job.
    for (int count : {0, 1, 2, 7, 16, 33}) {
      std::vector<std::atomic<int>> runs(static_cast<std::size_t>(count));
      pool.run(count, [&](int i) { runs.at(static_cast<std::size_t>(i))++; });
      for (int i = 0; i < count; ++i) {
        EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1)
            << "threads " << threads << ", count " << count << ", index " << i;
      }
    }
  }
}

TEST(WorkerPool, SpreadsAJobOverItsThreadsAndTheCaller) {
  worker_pool pool(3);
  std::atomic<int> arrived{0};
  std::mutex mu;
  std::set<std::thread::id> seen;
  // Each of the first three indices waits until three are running at once,
  // which only three distinct threads can achieve.
  pool.run(3, [&](int) {
    {
      std::lock_guard<std::mutex> lock(mu);
      seen.insert(std::this_thread::get_id());
    }
    arrived++;
    while (arrived.load() < 3) std::this_thread::yield();
  });
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerPool, RethrowsTheFirstFailureOnlyAfterEveryIndexIsDone) {
  worker_pool pool(2);
  std::atomic<int> done{0};
  EXPECT_THROW(pool.run(20,
                        [&](int i) {
                          if (i % 4 == 1) throw std::runtime_error("sample failed");
                          done++;
                        }),
               std::runtime_error);
  EXPECT_EQ(done.load(), 15);
  // The pool stays usable after a failed job.
  std::atomic<int> later{0};
  pool.run(6, [&](int) { later++; });
  EXPECT_EQ(later.load(), 6);
}

// OpenCV's parallel loops would add threads of their own to a pool's; they
// run on the calling thread while any pool exists, and the setting found is
// put back after the last pool, unless it was changed meanwhile.
TEST(WorkerPool, OpenCvRunsOnTheCallingThreadWhileAnyPoolExists) {
  cv::setNumThreads(3);
  {
    worker_pool outer(2);
    std::atomic<int> wider{0};
    outer.run(8, [&](int) { wider += cv::getNumThreads() != 1; });
    EXPECT_EQ(wider.load(), 0);
    { worker_pool inner(3); }
    EXPECT_EQ(cv::getNumThreads(), 1) << "a pool still exists";
  }
  EXPECT_EQ(cv::getNumThreads(), 3);
  {
    worker_pool pool(1);
    cv::setNumThreads(2);
  }
  EXPECT_EQ(cv::getNumThreads(), 2);
  cv::setNumThreads(-1);
}

}  // namespace
