#pragma once

// How the process's malloc keeps the buffers that samples free.
//
// Every sample allocates and frees a few buffers of 0.5 to 5 MB (the
// decoded, resized and normalised images). With glibc's default, adaptive
// thresholds such buffers are mapped and unmapped, or trimmed from the heap,
// again and again, and every sample faults its pages in anew: measured 785
// page faults an image (753,784 for 960 images at 640 x 640) against 84
// with the thresholds below, and about 15 % less CPU time.
//
// What this changes, process-wide (glibc has no per-thread or per-caller
// setting): from the first loader on, blocks below 64 MiB come from the
// heap rather than their own mappings, and a heap keeps up to 64 MiB free at
// its top before giving it back (M_MMAP_THRESHOLD, M_TRIM_THRESHOLD; setting
// them also ends glibc's adaptive thresholds for the rest of the process).
// Retention is bounded: each malloc arena (glibc gives threads arenas of
// their own, at most 8 per core) keeps at most 64 MiB free at its top, and
// when a pass of batches ends, malloc_trim gives back the free top of the
// main heap and every free page inside every arena; only the free tops of
// the other arenas' heaps stay, each below the threshold.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VINTREL_GLIBC_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VINTREL_GLIBC_MALLOC 0
#endif
#endif
#ifndef VINTREL_GLIBC_MALLOC
#define VINTREL_GLIBC_MALLOC 1
#endif

namespace vintrel {

// False when a sanitizer brings its own allocator. glibc's malloc then never
// runs, so the policy means nothing, and its calls are skipped: malloc_trim
// on arenas that were never set up, from two threads at once, crashed.
constexpr bool glibc_malloc_in_use = VINTREL_GLIBC_MALLOC;

// Sets the thresholds above, once per process; later calls do nothing. Safe
// from any thread.
void keep_freed_sample_buffers();

// Gives free memory back to the system as above (malloc_trim(0)). Called
// when a pass of batches ends; safe from any thread at any time.
void return_freed_sample_buffers();

}  // namespace vintrel
