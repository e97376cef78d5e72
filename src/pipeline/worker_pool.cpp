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
      std::lock_guard<std::mutex> lock(mu);
      closing_ = true;
    }
    job_posted.notify_all();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

worker_pool::~worker_pool() {
  {
    std::lock_guard<std::mutex> lock(mu);
    closing_ = true;
  }
  job_posted.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  // A pool lasts one pass: what its samples freed goes back to the system.
  return_freed_sample_buffers();
}

void worker_pool::work_on_job(std::unique_lock<std::mutex>& lock) {
  while (next_ < count_) {
    const int index = next_++;
    const std::function<void(int)>& task = *task_;
    lock.unlock();
    std::exception_ptr thrown;
    try {
      task(index);
    } catch (...) {
      thrown = std::current_exception();
    }
    lock.lock();
    if (thrown && !failure_) failure_ = std::move(thrown);
    if (--unfinished_ == 0) job_done.notify_all();
  }
}

void worker_pool::helper_loop() {
  name_this_thread(worker_thread_name);
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    // Between jobs count_ is 0, so only a posted job with indices left to
    // take (or closing) wakes a helper for good.
    job_posted.wait(lock, [this] { return closing_ || next_ < count_; });
    if (closing_) return;
    work_on_job(lock);
  }
}

void worker_pool::run(int count, const std::function<void(int)>& task) {
  if (count <= 0) return;
  std::unique_lock<std::mutex> lock(mu);
  task_ = &task;
  count_ = count;
  next_ = 0;
  unfinished_ = count;
  failure_ = nullptr;
  lock.unlock();
  job_posted.notify_all();
  lock.lock();
  work_on_job(lock);
  job_done.wait(lock, [this] { return unfinished_ == 0; });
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
