// SHA-256 as FIPS 180-4 defines it.

#include "core/sha256.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vintrel {

namespace {

constexpr std::uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Callers pass n from 2 to 25; n must stay between 1 and 31, since n = 0 would make x << (32 - n)
// shift by the full 32-bit width.
std::uint32_t rotate_right(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

}  // namespace

sha256::sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

// Folds one 64-byte block into state_, so block must point to at least 64 readable bytes; update
// calls it once per full block, in input order.
void sha256::compress(const unsigned char* block) {
  std::uint32_t w[64];
  // Words are read big-endian: the bytes 0x01 0x02 0x03 0x04 give 0x01020304.
  for (int t = 0; t < 16; ++t) {
    w[t] = (std::uint32_t{block[4 * t]} << 24) | (std::uint32_t{block[4 * t + 1]} << 16) |
           (std::uint32_t{block[4 * t + 2]} << 8) | std::uint32_t{block[4 * t + 3]};
  }
  // Expands the 16 message words to 64, each built from the four earlier words at distances 2, 7,
  // 15 and 16.
  for (int t = 16; t < 64; ++t) {
    const std::uint32_t s0 = rotate_right(w[t - 15], 7) ^ rotate_right(w[t - 15], 18) ^ (w[t - 15] >> 3);
    const std::uint32_t s1 = rotate_right(w[t - 2], 17) ^ rotate_right(w[t - 2], 19) ^ (w[t - 2] >> 10);
    w[t] = w[t - 16] + s0 + w[t - 7] + s1;
  }
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
  // All sums wrap modulo 2^32 through uint32 arithmetic, as the standard requires.
  for (int t = 0; t < 64; ++t) {
    const std::uint32_t t1 = h + (rotate_right(e, 6) ^ rotate_right(e, 11) ^ rotate_right(e, 25)) +
                             ((e & f) ^ (~e & g)) + round_constants[t] + w[t];
    const std::uint32_t t2 = (rotate_right(a, 2) ^ rotate_right(a, 13) ^ rotate_right(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adds the round results onto the previous state rather than replacing it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  state_[5] += f;
  state_[6] += g;
  state_[7] += h;
}

void sha256::update(std::string_view bytes) {
  if (spent_) throw std::logic_error("sha256: update after hex_digest");
  length_ += bytes.size();
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t left = bytes.size();
  // Leftover bytes from an earlier call are topped up first, so blocks are compressed in input
  // order.
  if (pending_size_ > 0) {
    const std::size_t take = std::min(left, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    left -= take;
    // The input was too short to fill the block; every byte is already buffered.
    if (pending_size_ < pending_.size()) return;
    compress(pending_.data());
    pending_size_ = 0;
  }
  // Full blocks are compressed straight from the input, with no copy into pending_.
  for (; left >= 64; p += 64, left -= 64) compress(p);
  std::memcpy(pending_.data(), p, left);
  pending_size_ = left;
}

// Works only once: spent_ makes any later update or hex_digest throw.
std::string sha256::hex_digest() {
  if (spent_) throw std::logic_error("sha256: hex_digest called twice");
  // Taken before the padding goes through update, which adds the padding to length_ as well.
  const std::uint64_t bits = length_ * 8;
  // A one bit, zeros up to 56 bytes of the last block, the length in bits.
  std::string padding(1, '\x80');
  // Pads to a whole number of blocks: with 3 bytes pending, 52 zeros give 3 + 1 + 52 + 8 = 64,
  // while with 60 pending, 59 zeros give 60 + 1 + 59 + 8 = 128, which is two blocks.
  padding += std::string((pending_size_ < 56 ? 55 : 119) - pending_size_, '\0');
  for (int k = 7; k >= 0; --k) padding += static_cast<char>((bits >> (8 * k)) & 0xff);
  // Must run before spent_ is set, or update would throw.
  update(padding);
  spent_ = true;
  std::string out;
  char word[9];
  for (const std::uint32_t value : state_) {
    // "%08x" keeps leading zeros so each word gives 8 characters and the digest 64; the ninth byte
    // of word holds the terminator.
    std::snprintf(word, sizeof word, "%08x", value);
    out += word;
  }
  return out;
}

}  // namespace vintrel
