#pragma once

// What an image decoder reads: a file named by its path, or encoded bytes
// already in memory (a member of a tar shard) with a name for messages. The
// decoders take either the same way and refuse and decode them alike.

#include <string>
#include <string_view>

namespace vintrel {

struct image_input {
  // A file: the decoder opens and reads `path`. Implicit, so that a path
  // stays what every decoder is called with.
  image_input(const std::string& path) : name(path) {}  // NOLINT(google-explicit-constructor)
  image_input(const char* path) : name(path) {}         // NOLINT(google-explicit-constructor)

  // Encoded bytes in memory, shown as `name` in messages. Only a view:
  // `bytes` must outlive every decode of this input.
  static image_input in_memory(std::string name, std::string_view bytes) {
    image_input input(std::move(name));
    input.bytes = bytes;
    input.from_memory = true;
    return input;
  }

  // The path of a file, or the name of bytes in memory.
  std::string name;
  // The encoded image when from_memory; empty otherwise.
  std::string_view bytes;
  bool from_memory = false;
};

}  // namespace vintrel
