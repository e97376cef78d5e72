/*
 * Tunes glibc malloc so freed sample buffers stay in the heap for reuse, or are handed back on
 * request.
 */
#include "pipeline/memory_policy.h"

#include <mutex>

#include <malloc.h>

namespace vintrel {

void keep_freed_sample_buffers() {
  if (!glibc_malloc_in_use) return;
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

void return_freed_sample_buffers() {
  if (glibc_malloc_in_use) malloc_trim(0);
}

}  // namespace vintrel
