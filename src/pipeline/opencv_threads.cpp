#include "pipeline/opencv_threads.h"

#include <atomic>
#include <cstdlib>

#include <opencv2/core/utility.hpp>

#include "core/mutex.h"
#include "pipeline/process_lifetime.h"

namespace vintrel {

namespace {

struct serial_state {
  explicit serial_state(bool exiting_at_start) : exiting(exiting_at_start) {}
  mutex mu;
  int scopes GUARDED_BY(mu) = 0;
  int found_before GUARDED_BY(mu) = 0;  // the setting the first scope found
  bool exiting GUARDED_BY(mu);          // OpenCV's own statics may be gone, or this is a fork() child
};

// Never destroyed: scopes may end at exit.
std::atomic<serial_state*> current{nullptr};

// A child of fork() gets a state of its own that leaves OpenCV alone: a
// thread of the parent may have held the mutex, or been inside
// cv::setNumThreads (and OpenCV's thread pool's own locks), at the fork;
// such a thread does not exist in the child (seen: a child's first pool
// waited for ever on the inherited mutex). OpenCV keeps the setting the
// parent had.
void inert_state_in_child() { current.store(new serial_state(true)); }

serial_state& state() {
  static const bool made = [] {
    current.store(new serial_state(false));
    after_fork_in_child(inert_state_in_child);
    return true;
  }();
  (void)made;
  return *current.load();
}

// A detached producer of the module functions may end its pool while the
// process exits, after OpenCV destroyed its parallel back end: calling
// setNumThreads then calls a pure virtual function and aborts. The handler
// is registered after OpenCV made its statics (cv::getNumThreads ran
// first), so it runs before they are destroyed, and it waits for a scope
// that is changing the setting.
void stop_touching_opencv_at_exit() {
  serial_state& s = state();
  mutex_lock lock(s.mu);
  s.exiting = true;
}

void register_exit_handler_once() {
  static const bool registered = [] {
    cv::getNumThreads();
    std::atexit(stop_touching_opencv_at_exit);
    return true;
  }();
  (void)registered;
}

// Made when the library is loaded, before any thread of it runs: a fork()
// while another thread was inside one of these first-use initialisers left
// the child's first pool waiting for ever on the initialiser's guard.
const bool made_at_load = (register_exit_handler_once(), state(), true);

}  // namespace

opencv_serial_scope::opencv_serial_scope() {
  register_exit_handler_once();
  serial_state& s = state();
  mutex_lock lock(s.mu);
  if (s.scopes++ > 0 || s.exiting) return;
  s.found_before = cv::getNumThreads();
  cv::setNumThreads(1);
}

opencv_serial_scope::~opencv_serial_scope() {
  serial_state& s = state();
  mutex_lock lock(s.mu);
  if (--s.scopes > 0 || s.exiting) return;
  // A setting made while batches were prepared is the caller's to keep.
  if (cv::getNumThreads() == 1) cv::setNumThreads(s.found_before);
}

}  // namespace vintrel
