#pragma once

// Byte sources: a read-only object named by a URL (a local file today; the
// remote schemes plug in behind the same interface), read by ranges. The
// shard readers see only this interface, so a local shard and one in a
// bucket give the same samples.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vintrel {

// One object's bytes. Implementations are safe to read concurrently.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // The URL as the user wrote it, for messages (never a secret in it).
  virtual const std::string& url() const = 0;
  // The object's size in bytes, known once it is opened.
  virtual std::uint64_t size() const = 0;
  // A tag that changes when the object is replaced (a file: its size and
  // modification time); reads check it, so a replaced object is an error
  // naming it, never a silent mix of two versions.
  virtual const std::string& version() const = 0;
  // Reads `length` bytes at `offset` into `out` (resized to `length`).
  // Throws data_error "<url>: <problem>" for a range past the end, an
  // object that changed since it was opened, or a read that fails.
  virtual void read(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
};

// Whether `url` names a local file: a plain path or a file:// URL.
bool is_local_url(const std::string& url);

// The local path of a plain path or a file:// URL ("file:///a/b" is "/a/b",
// percent escapes decoded). Throws std::invalid_argument naming `url` for
// another scheme or a file:// URL with a host.
std::string local_path_of(const std::string& url);

// Opens the object `url` names: a plain path or a file:// URL. Throws
// file_missing_error "<url>: no such file" for a missing file,
// data_error "<url>: not a regular file" for a directory or FIFO, and
// std::invalid_argument "<url>: unsupported URL scheme '<scheme>'" for a
// scheme no source reads.
std::shared_ptr<const byte_source> open_byte_source(const std::string& url);

}  // namespace vintrel
