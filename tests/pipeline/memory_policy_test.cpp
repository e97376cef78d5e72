// The loader's malloc policy: freed sample buffers are kept for reuse while
// a pass runs, and go back to the system when it ends.
#include "pipeline/memory_policy.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "pipeline/worker_pool.h"

namespace {

double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// Each task allocates, touches and frees sample-sized buffers (1 to 5 MB),
// all of them at once, as a sample's chain holds its images.
void run_samples(vintrel::worker_pool& pool, int samples) {
  pool.run(samples, [](int) {
    std::vector<char*> buffers;
    for (std::size_t mb = 1; mb <= 5; ++mb) {
      char* block = static_cast<char*>(std::malloc(mb << 20));
      std::memset(block, 1, mb << 20);
      buffers.push_back(block);
    }
    for (char* block : buffers) std::free(block);
  });
}

}  // namespace

TEST(MemoryPolicy, FreedSampleBuffersGoBackToTheSystemWhenAPassEnds) {
  if (!vintrel::glibc_malloc_in_use) GTEST_SKIP() << "a sanitizer's allocator ignores the policy";
  vintrel::keep_freed_sample_buffers();
  const double before = resident_mb();
  double during = 0;
  {
    // One thread: the pass runs on the caller's malloc arena, which
    // malloc_trim empties completely (helper threads' arenas keep the free
    // top of their heap, up to the trim threshold: see memory_policy.h).
    vintrel::worker_pool pool(1);
    run_samples(pool, 24);
    during = resident_mb();
  }
  const double after = resident_mb();
  // The 15 MB of a sample stay for reuse while the pass runs...
  EXPECT_GT(during - before, 10) << before << " MB before, " << during << " during";
  // ...and are given back when it ends.
  EXPECT_LT(after - before, 8) << before << " MB before, " << during << " during, " << after << " after";
}
