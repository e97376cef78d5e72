#pragma once

// OpenCV's own worker threads while batches are prepared.
//
// A loader's `threads` are the threads that prepare its samples. OpenCV's
// parallel loops (resize, warpAffine, blurs, colour conversion) would add
// workers of their own inside those steps: the Debian build runs them on one
// process-wide TBB arena as wide as the machine, and neither a thread-local
// TBB arena nor OPENCV_FOR_THREADS_NUM changes that (measured with OpenCV
// 4.6); only cv::setNumThreads does, and it is process-wide. So while any
// batches are being prepared, OpenCV runs its loops on the calling thread:
// cv::setNumThreads(1) when the first scope begins, the setting found then
// put back when the last one ends (unless someone changed it meanwhile).
// Batches are unchanged: OpenCV's loops compute each row the same way on
// any thread. bench/opencv_threads.py measures what it costs and saves.
//
// The setting belongs to the OpenCV library the module links: a cv2 that
// brings its own copy (opencv-python from PyPI) is not affected; one built
// on the same system library is, while batches are prepared.

namespace vintrel {

// Holds OpenCV to one thread from construction to destruction; scopes may
// overlap and nest on any threads. Not copyable.
class opencv_serial_scope {
 public:
  opencv_serial_scope();
  ~opencv_serial_scope();
  opencv_serial_scope(const opencv_serial_scope&) = delete;
  opencv_serial_scope& operator=(const opencv_serial_scope&) = delete;
};

}  // namespace vintrel
