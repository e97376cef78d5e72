// The seedable draw stream: seed mixing, reproducibility, the unbiased
// bounded draw and scripted draws.

#include <set>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "data/random_source.h"

namespace {

// Returns the next n draws of source in order, advancing it by n, so two streams can be compared
// as whole vectors.
std::vector<int> draws(vintrel::random_source& source, int n) {
  std::vector<int> values;
  for (int i = 0; i < n; ++i) values.push_back(source.draw());
  return values;
}

// Each input differs from (1, 2, 3) by one argument or by a swap of two, so getting six distinct
// seeds shows that mix depends on every argument and on their order.
TEST(RandomSource, MixIsDeterministicAndSensitiveToEveryInput) {
  EXPECT_EQ(vintrel::random_source::mix(1, 2, 3), vintrel::random_source::mix(1, 2, 3));
  std::set<std::uint64_t> seeds = {
      vintrel::random_source::mix(1, 2, 3), vintrel::random_source::mix(2, 2, 3), vintrel::random_source::mix(1, 3, 3),
      vintrel::random_source::mix(1, 2, 4), vintrel::random_source::mix(3, 2, 1), vintrel::random_source::mix(2, 1, 3),
  };
  EXPECT_EQ(seeds.size(), 6u);
  // One changed input bit flips about half of the output bits.
  const std::uint64_t flipped = vintrel::random_source::mix(0, 0, 0) ^ vintrel::random_source::mix(0, 0, 1);
  const int bits = __builtin_popcountll(flipped);
  EXPECT_GT(bits, 16);
  EXPECT_LT(bits, 48);
}

TEST(RandomSource, SameSeedSameStreamAndCopiesRepeat) {
  vintrel::random_source a(77);
  vintrel::random_source b(77);
  EXPECT_EQ(draws(a, 20), draws(b, 20));
  // The copy takes the state of a after its 20 draws and then advances on its own, so both must
  // yield the same next five values.
  vintrel::random_source copy = a;
  EXPECT_EQ(draws(copy, 5), draws(a, 5));
  vintrel::random_source other(78);
  EXPECT_NE(draws(other, 5), draws(b, 5));
  // By now b has drawn 25 values. reseed must bring it back to exactly the state of a newly built
  // source with the same seed.
  b.reseed(77);
  vintrel::random_source fresh(77);
  EXPECT_EQ(draws(b, 3), draws(fresh, 3));
}

TEST(RandomSource, DrawsAreNonNegative31BitValuesOfBothParities) {
  vintrel::random_source source(3);
  int odd = 0;
  for (int value : draws(source, 10000)) {
    ASSERT_GE(value, 0);
    odd += value & 1;
  }
  // About 5000 of the 10000 draws should be odd. The window of 300 either side is six standard
  // deviations of 50, so only a broken low bit fails it.
  EXPECT_GT(odd, 4700);
  EXPECT_LT(odd, 5300);
}

TEST(RandomSource, BelowIsUniformOverItsRange) {
  vintrel::random_source source(9);
  const int n = 6;
  const int per_value = 10000;
  std::vector<int> counts(n, 0);
  for (int i = 0; i < n * per_value; ++i) {
    const int value = source.below(n);
    ASSERT_GE(value, 0);
    ASSERT_LT(value, n);
    ++counts[value];
  }
  double chi_square = 0;
  for (int count : counts) chi_square += double(count - per_value) * (count - per_value) / per_value;
  EXPECT_LT(chi_square, 20.5);  // p = 0.001 with 5 degrees of freedom; fixed seed
  EXPECT_EQ(source.below(1), 0);
  EXPECT_THROW(source.below(0), std::invalid_argument);
}

TEST(RandomSource, ScriptedDrawsComeFirstThenTheStreamContinues) {
  vintrel::random_source scripted(5);
  vintrel::random_source plain(5);
  // Both sources spend their first draw before the script is set, so afterwards scripted must
  // resume at the second value of the seed-5 stream. That shows scripted values use up nothing of
  // the stream.
  plain.draw();
  scripted.draw();
  scripted.script({4, 1});
  EXPECT_EQ(scripted.draw(), 4);
  EXPECT_EQ(scripted.draw(), 1);
  EXPECT_EQ(draws(scripted, 3), draws(plain, 3));
  scripted.script({8});
  // The pending scripted 8 must be discarded by reseed, because the next draw equals the first
  // draw of a fresh seed-5 source.
  scripted.reseed(5);
  EXPECT_EQ(scripted.draw(), vintrel::random_source(5).draw());
  EXPECT_THROW(scripted.script({-1}), std::invalid_argument);
}

}  // namespace
