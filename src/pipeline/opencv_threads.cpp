#include "pipeline/opencv_threads.h"

#include <cstdlib>
#include <mutex>

#include <opencv2/core/utility.hpp>

namespace vintrel {

namespace {

struct serial_state {
  std::mutex mu;
  int scopes = 0;        // guarded by mu
  int found_before = 0;  // guarded by mu: the setting the first scope found
  bool exiting = false;  // guarded by mu: OpenCV's own statics may be gone
};

serial_state& state() {
  static serial_state* const s = new serial_state;  // never destroyed: scopes may end at exit
  return *s;
}

// A detached producer of the module functions may end its pool while the
// process exits, after OpenCV destroyed its parallel back end: calling
// setNumThreads then calls a pure virtual function and aborts. The handler
// is registered after OpenCV made its statics (cv::getNumThreads ran
// first), so it runs before they are destroyed, and it waits for a scope
// that is changing the setting.
void stop_touching_opencv_at_exit() {
  serial_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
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

}  // namespace

opencv_serial_scope::opencv_serial_scope() {
  register_exit_handler_once();
  serial_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.scopes++ > 0 || s.exiting) return;
  s.found_before = cv::getNumThreads();
  cv::setNumThreads(1);
}

opencv_serial_scope::~opencv_serial_scope() {
  serial_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (--s.scopes > 0 || s.exiting) return;
  // A setting made while batches were prepared is the caller's to keep.
  if (cv::getNumThreads() == 1) cv::setNumThreads(s.found_before);
}

}  // namespace vintrel
