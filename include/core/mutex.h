#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.h"

// A std::mutex that clang's thread-safety analysis knows as a lock
// (core/thread_annotations.h), and the scoped lock that holds one.
//
// Contract:
// - mutex is std::mutex with annotations: lock(), unlock() and try_lock()
//   behave as std::mutex's. Not copyable, not movable.
// - Condition variable waits are members of the mutex and REQUIRE it: the
//   caller holds it (through a mutex_lock, or lock()), the wait lets it go
//   while it sleeps and holds it again whenever it returns or calls the
//   predicate, exactly as std::condition_variable's waits with a
//   std::unique_lock. A wait after the caller let the lock go is a
//   compile-time error under -Wthread-safety. A predicate that reads
//   guarded members says REQUIRES(the mutex) itself (the analysis reads a
//   lambda as a function of its own).
// - mutex_lock holds its mutex from construction to destruction, as
//   std::lock_guard does; unlock() and lock() let it go and take it again
//   in between, as std::unique_lock's do (the destructor lets go only a
//   lock it holds).

namespace vintrel {

class CAPABILITY("mutex") mutex {
 public:
  mutex() = default;
  mutex(const mutex&) = delete;
  mutex& operator=(const mutex&) = delete;

  void lock() ACQUIRE() { native_.lock(); }
  void unlock() RELEASE() { native_.unlock(); }
  // True when it took the lock; never waits.
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return native_.try_lock(); }

  // cv.wait with this mutex, until pred() holds.
  template <typename Predicate>
  void wait(std::condition_variable& cv, Predicate pred) REQUIRES(this) {
    adopted held(native_);
    cv.wait(held.lock, std::move(pred));
  }
  // cv.wait_for with this mutex: pred() when it returns (false: timed out).
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(std::condition_variable& cv, std::chrono::duration<Rep, Period> timeout, Predicate pred)
      REQUIRES(this) {
    adopted held(native_);
    return cv.wait_for(held.lock, timeout, std::move(pred));
  }
  // cv.wait_until with this mutex: pred() when it returns (false: timed out).
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(std::condition_variable& cv, std::chrono::time_point<Clock, Duration> deadline, Predicate pred)
      REQUIRES(this) {
    adopted held(native_);
    return cv.wait_until(held.lock, deadline, std::move(pred));
  }

 private:
  // The caller's hold on native_, lent to a std::condition_variable for one
  // wait: std::unique_lock adopts it, and gives it back still held, also
  // when the predicate throws (the wait holds the lock whenever it calls
  // the predicate), so the caller's lock is never let go twice.
  struct adopted {
    explicit adopted(std::mutex& native) : lock(native, std::adopt_lock) {}
    ~adopted() { lock.release(); }
    adopted(const adopted&) = delete;
    adopted& operator=(const adopted&) = delete;
    std::unique_lock<std::mutex> lock;
  };

  std::mutex native_;
};

// Holds `mu` for its lifetime (see the contract above). Not copyable.
class SCOPED_CAPABILITY mutex_lock {
 public:
  explicit mutex_lock(mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~mutex_lock() RELEASE() {
    if (held_) mu_.unlock();
  }
  mutex_lock(const mutex_lock&) = delete;
  mutex_lock& operator=(const mutex_lock&) = delete;

  // Lets the mutex go before the end of the scope; lock() takes it again.
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  mutex& mu_;
  bool held_ = true;
};

}  // namespace vintrel
