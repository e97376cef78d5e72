#pragma once

// SHA-256 (FIPS 180-4) over bytes given in pieces: what a shard manifest
// records of each shard, so a copy can be checked against it.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace vintrel {

class sha256 {
 public:
  sha256();
  // Adds `bytes` to what is hashed.
  void update(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hex digits. The hasher
  // is spent afterwards: a further update or digest is a std::logic_error.
  std::string hex_digest();

 private:
  void compress(const unsigned char* block);

  std::array<std::uint32_t, 8> state_;
  std::array<unsigned char, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t length_ = 0;  // bytes added
  bool spent_ = false;
};

}  // namespace vintrel
