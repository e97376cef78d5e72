#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

// A small, fast, seedable source of the random draws that augmentation makes.
//
// Every sample owns one, seeded when the sample is loaded from (loader seed,
// pass number, list index), so samples of one batch choose independently and
// results do not depend on which thread processes which sample.
//
// `draw()` returns non-negative 31-bit integers, like the C library's rand(),
// so the augmentation formulas (`draw() % 6`, odd fires, ...) keep their
// probabilities. Tests can script the next draws with `script()`.
//
// A value type: copying duplicates the state, so a copy repeats the draws of
// the original. Not thread-safe; one sample is used by one thread at a time.
namespace vintrel {

class random_source {
 public:
  random_source() = default;
  explicit random_source(std::uint64_t seed) { reseed(seed); }

  // Derives a well-spread seed from the three identifiers of a sample draw
  // stream. Equal inputs give equal seeds; any change in one input changes
  // about half the bits of the result.
  static std::uint64_t mix(std::uint64_t seed, std::uint64_t pass, std::uint64_t index);

  // A seed from the operating system's entropy source, for a loader whose
  // user chose none: different in every call and every process.
  static std::uint64_t entropy_seed();

  // Restarts the stream; drops scripted draws.
  void reseed(std::uint64_t seed);

  // Next draw in [0, 2^31 - 1]. Scripted values come first, in order.
  int draw();

  // A yes-or-no choice: true on an odd draw, an even chance.
  bool fires() { return draw() % 2 == 1; }

  // An unbiased draw in [0, n - 1]; n must be at least 1.
  int below(int n);

  // The next draws return `values` in order (each must be >= 0), then the
  // generated stream continues where it was.
  void script(std::vector<int> values);

 private:
  std::uint64_t next64();

  std::uint64_t state_ = 0x853c49e6748fea9bULL;
  std::deque<int> scripted_;
};

// The seeded shuffle every loader uses: a uniform permutation of
// 0 .. size - 1 (Fisher-Yates; every order equally likely, the identity
// included), drawn from its own stream for (seed, pass) that never
// coincides with a sample's stream mix(seed, pass, index). Equal arguments
// give equal orders on every platform; the module functions' loader and the
// Loader's epoch plan both order their lists with it, so they agree bit for
// bit.
std::vector<std::size_t> shuffled_order(std::size_t size, std::uint64_t seed, std::uint64_t pass);

}  // namespace vintrel
