#pragma once

// Writing packed samples into shards, in order, and the manifest last
// (internal to the pack, pipeline/shard_pack.h).

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/sha256.h"
#include "dataset/shard_manifest.h"
#include "source/tar_index.h"

namespace vintrel {

// One sample as it goes into a shard.
struct packed_sample {
  std::string image_extension;  // jpg, png or webp
  std::string image;            // the member's bytes
  std::string label;            // the cls or json member's bytes
};

class shard_writer {
 public:
  // Shards go into `out_dir` (an existing folder), each closed before it
  // would pass `shard_bytes`.
  shard_writer(std::string out_dir, std::uint64_t shard_bytes, LABEL_TYPE label_type);

  // Appends `sample` as the next sample; throws std::runtime_error naming
  // a file that cannot be written.
  void add(const packed_sample& sample);
  // Closes the last shard and writes the manifest (with `class_names` and
  // `left_out`); returns its path.
  std::string finish(std::vector<std::string> class_names, std::vector<std::pair<std::string, std::string>> left_out);

  std::uint64_t samples() const { return samples_; }
  std::uint64_t bytes() const { return bytes_; }
  const std::vector<std::string>& shard_paths() const { return paths_; }

 private:
  void open_next();
  void close_current();
  // Writes one member and records it for the shard's index.
  void write_member(const std::string& name, const std::string& extension, const std::string& data);
  void write(const std::string& bytes);

  const std::string out_dir_;
  const std::uint64_t shard_bytes_;
  const LABEL_TYPE label_type_;
  std::uint64_t samples_ = 0;  // in all shards
  std::uint64_t bytes_ = 0;    // in all closed shards and the open one
  std::vector<std::string> paths_;
  std::vector<shard_listing> listed_;
  // The open shard, if any.
  std::unique_ptr<std::ofstream> file_;
  std::string path_;
  std::unique_ptr<sha256> hash_;
  std::uint64_t shard_size_ = 0;
  std::uint64_t shard_samples_ = 0;
  std::vector<std::vector<std::pair<std::string, tar_member>>> index_;
};

// The file name of shard `number`: "shard-000042.tar" (and ".idx").
std::string shard_file_name(std::uint64_t number, const char* ending);

}  // namespace vintrel
