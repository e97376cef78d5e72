/*
 * Estimates the memory a loader's queued batches take and rejects settings needing more than half
 * the usable memory. Usable memory is the physical memory, lowered by a cgroup v2 or v1 limit when
 * one is readable. check_batch_memory compares loader_batch_bytes with that bound. When it throws
 * std::invalid_argument, the message gives both sizes in GB and the settings that would lower the
 * need.
 */
#include "pipeline/batch_memory.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "pipeline/batch_arrays.h"
#include "pipeline/chain_settings.h"

namespace vintrel {

namespace {

constexpr int heatmap_maps = 5;  // per sample, as batch_arrays writes them

// A cgroup limit file's number; nothing for "max" (no limit) or no file.
std::optional<std::uint64_t> limit_in(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t bytes = 0;
  if (!(file >> bytes)) return std::nullopt;
  return bytes;
}

// The path of this process's cgroup v2 ("0::/path" in /proc/self/cgroup).
std::optional<std::string> cgroup_v2_path() {
  std::ifstream file("/proc/self/cgroup");
  std::string line;
  while (std::getline(file, line)) {
    // rfind at position 0 is a prefix test. substr(3) keeps the path after "0::", which is
    // appended to /sys/fs/cgroup.
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

std::uint64_t physical_memory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page <= 0) return UINT64_MAX;  // unknown: no bound of its own
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page);
}

// `bytes` in GB with one decimal, rounded up or down.
std::string gigabytes(double bytes, bool up) {
  // 1e8 bytes is a tenth of a decimal GB. For example, 1.23e9 bytes gives 12.3 tenths, so "1.3"
  // rounded up and "1.2" rounded down. Rounding the need up and the allowance down keeps the shown
  // need above the shown allowance.
  const double tenths = bytes / 1e8;
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", (up ? std::ceil(tenths) : std::floor(tenths)) / 10);
  return text;
}

// What lowers the need, as "a, b, or c".
std::string remedies(const loader_settings& s) {
  // This remedy is always offered; dtype and heatmap choices add more.
  std::vector<std::string> ways = {"lower batch_size, size or prefetch"};
  if (s.dtype == image_dtype::float32) ways.emplace_back("choose dtype \"float16\" or \"uint8\"");
  if (s.dtype == image_dtype::float16) ways.emplace_back("choose dtype \"uint8\"");
  if (s.chain.heatmap) ways.emplace_back("leave out heatmaps (heatmap=False)");
  std::string text = ways[0];
  // Three ways read "a, b, or c", two read "a, or b", and one stands alone.
  for (std::size_t k = 1; k < ways.size(); ++k) text += (k + 1 == ways.size() ? ", or " : ", ") + ways[k];
  return text;
}

}  // namespace

double loader_batch_bytes(const loader_settings& s) {
  const double pixels = static_cast<double>(s.chain.out_h) * s.chain.out_w;
  // Three channel values per pixel at the dtype's element size.
  double sample = pixels * 3 * static_cast<double>(element_size(s.dtype));
  if (s.chain.heatmap) {
    // Heatmaps are floats on a grid divided by heatmap_downscale with integer division, so an odd
    // remainder is dropped.
    sample += static_cast<double>(s.chain.out_h / heatmap_downscale) * (s.chain.out_w / heatmap_downscale) *
              heatmap_maps * sizeof(float);
  }
  // Counts prefetch + 2 batches. For example, a 640 x 640 float32 sample without heatmaps is
  // 640*640*3*4 = 4,915,200 bytes; with batch_size 16 and prefetch 2 that is 4*16*4,915,200 =
  // 314,572,800 bytes.
  return (static_cast<double>(s.prefetch) + 2) * s.batch_size * sample;
}

std::uint64_t usable_memory() {
  std::uint64_t usable = physical_memory();
  if (const std::optional<std::string> path = cgroup_v2_path()) {
    // A "max" limit or a missing file reads as nothing, which keeps the physical bound.
    if (const auto limit = limit_in("/sys/fs/cgroup" + *path + "/memory.max")) usable = std::min(usable, *limit);
  }
  // cgroup v1 says "no limit" with a number near 2^63, above any memory.
  if (const auto limit = limit_in("/sys/fs/cgroup/memory/memory.limit_in_bytes")) usable = std::min(usable, *limit);
  // The smallest bound found.
  return usable;
}

// Half the usable memory, as the error message tells the user.
std::uint64_t memory_for_batches() { return usable_memory() / 2; }

void check_batch_memory(const loader_settings& s, std::uint64_t allowed) {
  const double needed = loader_batch_bytes(s);
  if (needed <= static_cast<double>(allowed)) return;
  // The dtype's enum value indexes its name table.
  const std::string dtype = image_dtype_names[static_cast<std::size_t>(s.dtype)];
  throw std::invalid_argument(
      "prefetch + 2 = " + std::to_string(s.prefetch + 2) + " batches of batch_size " +
      std::to_string(s.batch_size) + " at size (" + std::to_string(s.chain.out_h) + ", " +
      std::to_string(s.chain.out_w) + "), " + dtype + (s.chain.heatmap ? " with heatmaps" : "") + ", need " +
      gigabytes(needed, true) + " GB, more than the " + gigabytes(static_cast<double>(allowed), false) +
      " GB a loader's batches may take (half of this machine's memory, or of its cgroup's limit when lower): " +
      remedies(s));
}

void check_batch_memory(const loader_settings& settings) { check_batch_memory(settings, memory_for_batches()); }

}  // namespace vintrel
