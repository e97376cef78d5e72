#pragma once

#include <cstdint>

// Thread CPU time, and the share of it a thread spends decoding images.
//
// A dataset's load reads annotations, checks the file and its header and
// decodes the image in one call; the loader reports the decode apart from
// the rest. The decoders of this layer charge their work to a tally of the
// calling thread (decode_charge), which the loader reads before and after a
// load: the difference is the load's decode, the rest of the load's thread
// CPU time is its reading. Each thread has its own tally, so charging and
// reading it take no lock and see no other thread's decodes.

namespace vintrel {

// CPU time the calling thread has used so far, in nanoseconds
// (CLOCK_THREAD_CPUTIME_ID): time on a CPU only, not time spent blocked in a
// read, sleeping or waiting for a lock. 0 where the system has no such clock.
std::int64_t thread_cpu_ns();

// The image decodes of one thread since it started.
struct decode_tally {
  std::uint64_t images = 0;  // images handed to a decoder (decoded or not)
  std::int64_t cpu_ns = 0;   // thread CPU time spent inside those decodes
};

// The calling thread's tally. Only ever grows: a caller measures a span by
// the difference of two readings on the same thread.
decode_tally this_thread_decodes();

// Charges one image and the thread CPU time from its construction to its
// destruction (also when an exception ends the decode) to the calling
// thread's tally. Every decoder of this layer wraps its decode in one; a
// decode must not be nested in another (it would count twice).
class decode_charge {
 public:
  decode_charge() : start_ns_(thread_cpu_ns()) {}
  ~decode_charge();
  decode_charge(const decode_charge&) = delete;
  decode_charge& operator=(const decode_charge&) = delete;

  // Charges the time only: for a decode attempt that hands the image on to
  // another decoder, which charges the image itself.
  void hand_on() { images_ = 0; }

 private:
  const std::int64_t start_ns_;
  std::uint64_t images_ = 1;
};

}  // namespace vintrel
