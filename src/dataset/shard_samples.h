#pragma once

// The samples of one shard, grouped from its members as the WebDataset
// layout groups them (dataset/shards.h), kept compact: per sample where its
// image and its label lie, and its key.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "data/box.h"
#include "source/tar_index.h"

namespace vintrel {

// The image extensions a sample's image member may have, in the order
// sample_members::image_extension counts them.
inline constexpr std::array<const char*, 4> shard_image_extensions = {"jpg", "jpeg", "png", "webp"};

// Where one sample's members lie in its shard.
struct sample_members {
  std::uint64_t key_begin = 0;  // in shard_samples::keys
  std::uint64_t key_length = 0;
  std::uint64_t image_offset = 0;
  std::uint64_t image_size = 0;
  std::uint64_t label_offset = 0;
  std::uint64_t label_size = 0;
  int image_extension = -1;  // index into shard_image_extensions; -1: no image member
  bool has_label = false;
};

struct shard_samples {
  std::string keys;  // every key, one after the other
  std::vector<sample_members> samples;

  std::string key(std::size_t sample) const {
    const sample_members& m = samples[sample];
    return keys.substr(static_cast<std::size_t>(m.key_begin), static_cast<std::size_t>(m.key_length));
  }
};

// The label member's extension for `label_type`: "cls" or "json".
const char* label_extension(LABEL_TYPE label_type);

// Groups `members` (in archive order) into samples: consecutive members of
// one key. A member's key is its path up to the first dot of its base name,
// its extension the rest, lower-cased; members whose base name is empty or
// starts with a dot are left out. Each sample keeps its first image member
// and its first label member (label_extension(label_type)).
shard_samples group_samples(const std::vector<tar_member>& members, LABEL_TYPE label_type);

// A member's key and extension (lower-cased) as group_samples splits them;
// false for a member it leaves out.
bool split_member_name(const std::string& name, std::string& key, std::string& extension);

}  // namespace vintrel
