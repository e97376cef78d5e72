/*
 * Folds a list of names into a 16-hex-digit digest. Each name's length goes in as eight bytes,
 * lowest first, and then its bytes follow; every byte is xored into a 64-bit hash that is then
 * multiplied.
 */
#include <cstdint>
#include <cstdio>

#include "dataset/dataset.h"

namespace vintrel {

std::string digest_of_names(const std::vector<std::string>& names) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  auto feed = [&hash](unsigned char byte) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  };
  for (const std::string& name : names) {
    // The length first, so that ["ab", "c"] and ["a", "bc"] differ.
    const std::uint64_t length = name.size();
    for (int shift = 0; shift < 64; shift += 8) feed(static_cast<unsigned char>(length >> shift));
    for (char c : name) feed(static_cast<unsigned char>(c));
  }
  char text[17];
  // 16 zero-padded hex digits plus the terminator fill the 17-byte buffer exactly, so a small hash
  // such as 0x1f prints as "000000000000001f".
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace vintrel
