#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "pipeline/opencv_threads.h"

namespace vintrel {

// A fixed set of threads that a producer keeps for a whole pass, so a batch
// costs no thread start-ups. One job runs at a time: run(count, task) calls
// task(i) once for every i in 0 .. count - 1, handing the indices out one by
// one to whichever thread is free; the calling thread takes indices too, so
// a pool for `threads` threads of work starts threads - 1 of its own.
//
// No exception leaves a pool thread: the first exception a task throws is
// rethrown by run() once every index of the job is done. The destructor
// joins every thread. Not copyable; used by one calling thread at a time.
//
// While a pool exists OpenCV runs its parallel loops on the calling thread
// (opencv_threads.h), so the pool's threads are all the threads that work.
class worker_pool {
 public:
  // Starts threads - 1 helper threads (none for threads <= 1). Throws
  // std::system_error when a thread cannot be started, after joining the
  // ones that did start.
  explicit worker_pool(int threads);
  ~worker_pool();
  worker_pool(const worker_pool&) = delete;
  worker_pool& operator=(const worker_pool&) = delete;

  // Runs task(0) .. task(count - 1) on the pool and the calling thread and
  // returns when all have returned; does nothing for count <= 0. Which
  // thread runs which index is unspecified.
  void run(int count, const std::function<void(int)>& task) EXCLUDES(mu);

 private:
  void helper_loop() EXCLUDES(mu);
  // Takes and runs indices of the current job until none is left; lets mu
  // go while a task runs.
  void work_on_job() REQUIRES(mu);

  // First member: begins before any helper starts, ends after all joined.
  opencv_serial_scope serial_opencv_;
  mutex mu;
  std::condition_variable job_posted;  // a job was posted, or the pool is closing
  std::condition_variable job_done;    // the last index of a job finished
  const std::function<void(int)>* task_ GUARDED_BY(mu) = nullptr;
  int count_ GUARDED_BY(mu) = 0;
  int next_ GUARDED_BY(mu) = 0;
  int unfinished_ GUARDED_BY(mu) = 0;
  std::exception_ptr failure_ GUARDED_BY(mu);
  bool closing_ GUARDED_BY(mu) = false;
  std::vector<std::thread> helpers_;
};

}  // namespace vintrel
