#pragma once

// Packing a dataset into tar shards (the layout of dataset/shards.h) and
// one manifest (dataset/shard_manifest.h), as vintrel.pack does.
//
// What is written. The dataset's entries in their order, the bad ones left
// out: a sample whose load reports any problem (the image does not decode,
// the annotation cannot be read) is listed in the summary and the manifest
// with its problems, and the next good sample takes its place. Sample k of
// the pack (from 0) is the members "<k as 9 digits>.<image extension>" and
// "<k as 9 digits>.cls" (classification: its class number) or ".json"
// (detection: its boxes as the loader delivers them, clipped to the
// picture). The image bytes are copied unchanged when they are a JPEG, PNG
// or WebP; a picture in another format (BMP, TIFF, ...) is written as PNG
// from its decoded pixels (the same pixels), and one whose longer side
// exceeds max_side is shrunk to it (area resampling), its boxes scaled, and
// written as JPEG at `quality` when it was a JPEG, else as PNG.
//
// Shards are "shard-000000.tar", "shard-000001.tar", ... in out_dir, each
// closed before it would pass shard_bytes (a shard holds one sample at
// least), each with DALI's index beside it ("shard-000000.idx"), and
// "manifest.json" written last, so a pack that stopped early has none. The
// same dataset and options give the same bytes in every file: members in a
// fixed order with mode 0644, owner 0, time 0, whatever the threads.
//
// Threads: `threads` threads decode and check samples, a chunk of samples
// at a time; one writes them in order.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "dataset/dataset.h"

namespace vintrel {

struct pack_options {
  std::string out_dir;  // a local folder, made when missing
  std::uint64_t shard_bytes = std::uint64_t{256} << 20;
  int max_side = 0;  // 0: pictures keep their size
  int quality = 0;   // JPEG quality of shrunk JPEGs, 1 .. 100; 0: 95
  int threads = 2;
  // Replace a previous pack's files in out_dir (shard-*.tar, shard-*.idx,
  // manifest.json); without it a non-empty out_dir is refused.
  bool overwrite = false;
};

constexpr int default_pack_quality = 95;

// How far a pack has come.
struct pack_progress {
  std::uint64_t done = 0;   // entries handled (packed or left out)
  std::uint64_t total = 0;  // entries of the dataset
  std::uint64_t packed = 0;
  std::uint64_t shards = 0;  // shards begun
  std::uint64_t bytes = 0;   // written to shards so far
};

struct pack_summary {
  std::uint64_t samples = 0;  // packed
  std::uint64_t reencoded = 0;
  std::uint64_t bytes = 0;    // in all shards
  std::vector<std::string> shards;  // paths, in order
  std::string manifest;             // path
  // The entries left out (entry name, its problems joined by "; ").
  std::vector<std::pair<std::string, std::string>> left_out;
};

// One pack, on a thread of its own; the caller waits for it in slices.
class shard_packer {
 public:
  // Checks the options (std::invalid_argument naming the value: shard_bytes
  // below 4096, max_side below 0, quality outside 0 .. 100 or given without
  // max_side, threads outside 1 .. 1024, an out_dir that is a URL or not a
  // folder, a non-empty out_dir without overwrite), prepares out_dir and
  // starts packing `data`. Throws std::runtime_error when the process
  // refuses new threads.
  shard_packer(std::shared_ptr<const dataset> data, pack_options options);
  // stop(), then joins the pack's thread.
  ~shard_packer();
  shard_packer(const shard_packer&) = delete;
  shard_packer& operator=(const shard_packer&) = delete;

  // Waits up to `timeout` for the pack to end: true once it has, throwing
  // what ended it when it failed (a file that cannot be written, memory
  // exhaustion); false when the time ran out.
  bool wait_for(std::chrono::milliseconds timeout) EXCLUDES(mu_);
  // Where the pack stands; readable from any thread at any time.
  pack_progress progress() const EXCLUDES(mu_);
  // Asks the pack to stop after the chunk in progress, leaving what it
  // wrote and no manifest; wait_for then throws std::runtime_error saying so.
  void stop();
  // What was written; once wait_for returned true.
  const pack_summary& summary() const { return summary_; }

 private:
  void run() EXCLUDES(mu_);

  const std::shared_ptr<const dataset> data_;
  const pack_options options_;
  std::atomic<bool> stop_{false};
  mutable mutex mu_;
  std::condition_variable ended_;
  bool done_ GUARDED_BY(mu_) = false;
  std::exception_ptr failure_ GUARDED_BY(mu_);
  pack_progress progress_ GUARDED_BY(mu_);
  pack_summary summary_;  // written by the pack's thread until done_
  std::thread thread_;
};

// Packs `data` as a shard_packer does and waits for it.
pack_summary pack_shards(std::shared_ptr<const dataset> data, pack_options options);

}  // namespace vintrel
