// Grouping a shard's members into samples.

#include "shard_samples.h"

#include <algorithm>
#include <cstring>

namespace vintrel {

const char* label_extension(LABEL_TYPE label_type) { return label_type == DETECTION ? "json" : "cls"; }

bool split_member_name(const std::string& name, std::string& key, std::string& extension) {
  // When the name has no '/', rfind gives npos and npos + 1 wraps to 0, so the base name starts
  // the string; for "a/b.JPG", base is 2.
  const std::size_t base = name.rfind('/') + 1;  // 0 when there is no '/'
  // A name ending in '/' (empty base) or a base name starting with a dot makes no sample member.
  if (base == name.size() || name[base] == '.') return false;
  const std::size_t dot = name.find('.', base);
  // Without a dot, substr keeps the whole name as key and the extension stays empty; "a/b.tar.JPG"
  // gives key "a/b" and extension "tar.jpg".
  key = name.substr(0, dot);
  extension = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  // Lower-cases ASCII letters only, whatever the locale.
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return true;
}

shard_samples group_samples(const std::vector<tar_member>& members, LABEL_TYPE label_type) {
  shard_samples out;
  const char* const label = label_extension(label_type);
  std::string key, extension, current;
  for (const tar_member& member : members) {
    if (!split_member_name(member.name, key, extension)) continue;
    // Only consecutive members share a sample: a key that comes back after another key opens a
    // second sample.
    if (out.samples.empty() || key != current) {
      sample_members fresh;
      fresh.key_begin = out.keys.size();
      fresh.key_length = key.size();
      out.keys += key;
      out.samples.push_back(fresh);
      current = key;
    }
    sample_members& sample = out.samples.back();
    const auto image = std::find_if(shard_image_extensions.begin(), shard_image_extensions.end(),
                                    [&](const char* known) { return extension == known; });
    // Only the first image member counts; later image members match no label extension and are
    // dropped.
    if (image != shard_image_extensions.end() && sample.image_extension < 0) {
      sample.image_extension = static_cast<int>(image - shard_image_extensions.begin());
      sample.image_offset = member.offset;
      sample.image_size = member.size;
    } else if (extension == label && !sample.has_label) {
      sample.has_label = true;
      sample.label_offset = member.offset;
      sample.label_size = member.size;
    }
  }
  return out;
}

}  // namespace vintrel
