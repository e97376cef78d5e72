#include "pipeline/opencv_threads.h"

#include <mutex>

#include <opencv2/core/utility.hpp>

namespace vintrel {

namespace {

struct serial_state {
  std::mutex mu;
  int scopes = 0;        // guarded by mu
  int found_before = 0;  // guarded by mu: the setting the first scope found
};

serial_state& state() {
  static serial_state* const s = new serial_state;  // never destroyed: scopes may end at exit
  return *s;
}

}  // namespace

opencv_serial_scope::opencv_serial_scope() {
  serial_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.scopes++ > 0) return;
  s.found_before = cv::getNumThreads();
  cv::setNumThreads(1);
}

opencv_serial_scope::~opencv_serial_scope() {
  serial_state& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (--s.scopes > 0) return;
  // A setting made while batches were prepared is the caller's to keep.
  if (cv::getNumThreads() == 1) cv::setNumThreads(s.found_before);
}

}  // namespace vintrel
