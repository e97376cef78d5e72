#include "pipeline/worker_pool.h"

#include <utility>

#include "pipeline/memory_policy.h"
#include "pipeline/thread_name.h"

namespace vintrel {

worker_pool::worker_pool(int threads) {
  try {
    for (int k = 1; k < threads; ++k) helpers_.emplace_back([this] { helper_loop(); });
  } catch (...) {
    {
      mutex_lock lock(mu);
      closing_ = true;
    }
    job_posted.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

worker_pool::~worker_pool() {
  {
    mutex_lock lock(mu);
    closing_ = true;
  }
  job_posted.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  // A pool lasts one pass: what its samples freed goes back to the system.
  return_freed_sample_buffers();
}

void worker_pool::work_on_job() {
  while (next_ < count_) {
    const int index = next_++;
    const std::function<void(int)>& task = *task_;
    mu.unlock();
    std::exception_ptr thrown;
    try {
      task(index);
    } catch (...) {
      thrown = std::current_exception();
    }
    mu.lock();
    if (thrown && !failure_) failure_ = std::move(thrown);
    if (--unfinished_ == 0) job_done.notify_all();
  }
}

void worker_pool::helper_loop() {
  name_this_thread(worker_thread_name);
  mutex_lock lock(mu);
  for (;;) {
    // Between jobs count_ is 0, so only a posted job with indices left to
    // take (or closing) wakes a helper for good.
    mu.wait(job_posted, [this]() REQUIRES(mu) { return closing_ || next_ < count_; });
    if (closing_) return;
    work_on_job();
  }
}

void worker_pool::run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  mutex_lock lock(mu);
  task_ = &task;
  count_ = count;
  next_ = 0;
  unfinished_ = count;
  failure_ = nullptr;
  lock.unlock();
  job_posted.notify_all();
  lock.lock();
  work_on_job();
  mu.wait(job_done, [this]() REQUIRES(mu) { return unfinished_ == 0; });
  // No helper can reach the task any more: every index is taken and done.
  task_ = nullptr;
  count_ = 0;
  next_ = 0;
  std::exception_ptr failure = std::move(failure_);
  failure_ = nullptr;
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vintrel
