#pragma once

// The manifest of a dataset packed into tar shards: one JSON file that lists
// the shards with their bytes, sample counts and SHA-256, the label type and
// the class names, so that the number of samples, their order, a rank's
// share and a resumed position are known without reading a shard.
//
// {"format": "vintrel shards", "version": 1,
//  "label_type": "detection" | "classification",
//  "class_names": ["cat", ...],
//  "samples": <total>,
//  "shards": [{"url": "shard-000000.tar", "bytes": n, "samples": n,
//              "sha256": "<64 hex digits>"}, ...],
//  "left_out": <bad samples not packed>,
//  "left_out_samples": [{"name": ..., "problem": ...}, ...]}
//
// A shard's url is relative to the manifest's folder unless it has a scheme
// or starts with "/". Reading needs "label_type" and, per shard, "url" and
// "samples"; "bytes" and "sha256" are checked where given; other keys are
// left to their writers.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "data/box.h"

namespace vintrel {

struct shard_listing {
  std::string url;  // as the manifest writes it
  std::uint64_t samples = 0;
  std::optional<std::uint64_t> bytes;
  std::string sha256;  // lower-case hex, or "" when not given
};

struct shard_manifest {
  LABEL_TYPE label_type = DETECTION;
  std::vector<std::string> class_names;  // class k (from 1) is class_names[k - 1]
  std::vector<shard_listing> shards;
  // Samples of the source left out when it was packed, with their problems.
  std::vector<std::pair<std::string, std::string>> left_out;
};

// The bound on a manifest's size (256 MiB: millions of shards).
constexpr std::uint64_t max_manifest_bytes = std::uint64_t{1} << 28;

// Parses manifest text; `name` names it in errors. Throws
// std::invalid_argument "<name>: <problem>" for text that is not JSON, a
// version other than 1, a missing or mistyped key, a label type other than
// the two, a count that is not a whole number, a sha256 that is not 64 hex
// digits, or a "samples" total that differs from the shards' sum.
shard_manifest parse_shard_manifest(const std::string& text, const std::string& name);

// The manifest's text: keys in the order above, two-space indents, one shard
// a line, so that the same manifest gives the same bytes.
std::string shard_manifest_text(const shard_manifest& manifest);

// Where `url` (from the manifest at `manifest_url`) is: itself when it has a
// scheme ("s3://", "file://") or starts with "/", otherwise joined to the
// manifest's folder.
std::string shard_location(const std::string& manifest_url, const std::string& url);

}  // namespace vintrel
