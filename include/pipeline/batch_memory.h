#pragma once

#include <cstdint>

#include "pipeline/loader_settings.h"

// How much memory a loader's batches may take.
//
// A loader holds up to prefetch + 2 whole batches at once: the prefetch
// queue's, the one being prepared and the one the caller holds (its buffer
// ring keeps as many). A batch of 32 images of 8192 x 8192 float32 values
// is 25.8 GB: without a bound such a loader is made, and then fails on the
// first allocation, or brings the machine to swap.

namespace vintrel {

// Bytes the batches a loader with `settings` holds at once may take:
// (prefetch + 2) x (batch_size images of out_h x out_w x 3 values of
// dtype, whatever the layout, plus their heatmaps when on: 5 float maps of
// out_h / heatmap_downscale x out_w / heatmap_downscale). As a double: it
// may pass 2^64 (batch_size is any int).
double loader_batch_bytes(const loader_settings& settings);

// The memory this process can have: the physical memory (sysconf) or,
// when lower, its cgroup's limit (cgroup v2: memory.max of the process's
// cgroup; v1: the memory controller's memory.limit_in_bytes), read anew at
// each call.
std::uint64_t usable_memory();

// The share of memory a loader's batches may take: half of usable_memory().
std::uint64_t memory_for_batches();

// Throws std::invalid_argument when loader_batch_bytes(settings) exceeds
// `allowed` bytes: the message gives both in GB (10^9 bytes; the need
// rounded up, the allowance down, to 0.1 GB) and the keywords that lower
// the need (batch_size, size, prefetch, dtype, and heatmap when on).
void check_batch_memory(const loader_settings& settings, std::uint64_t allowed);
// As above with memory_for_batches().
void check_batch_memory(const loader_settings& settings);

}  // namespace vintrel
