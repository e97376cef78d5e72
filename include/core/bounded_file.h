#pragma once

// Reading a small data file (an annotation, a label file) whole, with a
// bound on what one sample may cost.

#include <cstddef>
#include <string>

namespace vintrel {

// The most bytes one annotation or label file may hold: 64 MiB, far above
// any real one (a VOC annotation is a few KB), so a huge or sparse file
// cannot cost a worker hundreds of megabytes.
constexpr std::size_t max_annotation_bytes = std::size_t{64} << 20;

// Reads the file at `path` whole into `text` when it is a regular file of at
// most `max_bytes` bytes; returns "" then, or the problem otherwise, without
// the path: "not a regular file", "cannot be opened: <reason>", "cannot be
// read: <reason>", "is N bytes, more than the bound of M bytes", or "grew
// past the bound of M bytes while being read". Never reads more than
// max_bytes + 1 bytes and never blocks on a FIFO put in the file's place.
// Safe to call concurrently.
std::string read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text);

}  // namespace vintrel
