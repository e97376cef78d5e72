#include "data/random_source.h"

#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// The splitmix64 finaliser: a bijection that spreads every input bit over the
// whole word.
std::uint64_t finalise(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

constexpr std::uint64_t golden_gamma = 0x9e3779b97f4a7c15ULL;

// Names the shuffle's draw stream ("shuffle" in ASCII), so that it never
// coincides with a sample's stream mix(seed, pass, index).
constexpr std::uint64_t shuffle_stream_tag = 0x73687566666c65ULL;

}  // namespace

std::uint64_t vintrel::random_source::mix(std::uint64_t seed, std::uint64_t pass, std::uint64_t index) {
  // Chain the three values through the finaliser so that (a, b, c) and
  // permutations of it give unrelated seeds.
  std::uint64_t h = finalise(seed + golden_gamma);
  h = finalise(h ^ (pass + 2 * golden_gamma));
  return finalise(h ^ (index + 3 * golden_gamma));
}

std::uint64_t vintrel::random_source::entropy_seed() {
  std::random_device device;
  const std::uint64_t high = device();
  const std::uint64_t low = device();
  return (high << 32) ^ low;
}

void vintrel::random_source::reseed(std::uint64_t seed) {
  state_ = seed;
  scripted_.clear();
}

std::uint64_t vintrel::random_source::next64() {
  state_ += golden_gamma;
  return finalise(state_);
}

int vintrel::random_source::draw() {
  if (!scripted_.empty()) {
    int value = scripted_.front();
    scripted_.pop_front();
    return value;
  }
  return static_cast<int>(next64() >> 33);
}

int vintrel::random_source::below(int n) {
  if (n < 1) throw std::invalid_argument("random_source::below: n must be >= 1, got " + std::to_string(n));
  // Reject the top partial block of the 31-bit range so that every value of
  // 0..n-1 is equally likely.
  const long long range = 1LL << 31;
  const long long limit = range - range % n;
  for (;;) {
    long long value = draw();
    if (value < limit) return static_cast<int>(value % n);
  }
}

void vintrel::random_source::script(std::vector<int> values) {
  for (int value : values) {
    if (value < 0) throw std::invalid_argument("random_source::script: draws are non-negative, got " + std::to_string(value));
    scripted_.push_back(value);
  }
}

std::vector<std::size_t> vintrel::shuffled_order(std::size_t size, std::uint64_t seed, std::uint64_t pass) {
  std::vector<std::size_t> order(size);
  std::iota(order.begin(), order.end(), std::size_t{0});
  random_source source(random_source::mix(seed, shuffle_stream_tag, pass));
  // Fisher-Yates with j drawn from 0..i: every order is equally likely,
  // the identity included.
  for (std::size_t i = size; i-- > 1;) {
    const std::size_t j = static_cast<std::size_t>(source.below(static_cast<int>(i + 1)));
    std::swap(order[i], order[j]);
  }
  return order;
}
