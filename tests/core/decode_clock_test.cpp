// test-labels: threads
// The thread CPU clock and the decode tally that decode_image charges.

#include "core/decode_clock.h"

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/image_file.h"
#include "support/fixtures.h"

namespace {

using fixtures::temp_dir;

// Spins on the calling thread until it has used `ns` of CPU time.
void spin_for(std::int64_t ns) {
  const std::int64_t start = vintrel::thread_cpu_ns();
  volatile std::uint64_t sink = 0;
  while (vintrel::thread_cpu_ns() - start < ns) sink = sink + 1;
}

TEST(DecodeClock, ThreadClockCountsOnlyTheCallingThreadsWork) {
  const std::int64_t main_start = vintrel::thread_cpu_ns();
  std::int64_t busy_spent = 0;
  // The main thread only waits (in join) while the other works 200 ms.
  std::thread busy([&] {
    const std::int64_t start = vintrel::thread_cpu_ns();
    spin_for(200'000'000);
    busy_spent = vintrel::thread_cpu_ns() - start;
  });
  busy.join();
  const std::int64_t main_spent = vintrel::thread_cpu_ns() - main_start;
  EXPECT_GE(busy_spent, 200'000'000);
  EXPECT_LT(main_spent, busy_spent / 4) << "the main thread was charged the other thread's work";
}

TEST(DecodeClock, ChargeAddsOneImageAndItsCpuTimeAlsoWhenTheDecodeThrows) {
  const vintrel::decode_tally before = vintrel::this_thread_decodes();
  {
    const vintrel::decode_charge charge;
    spin_for(20'000'000);
  }
  try {
    const vintrel::decode_charge charge;
    spin_for(20'000'000);
    throw std::runtime_error("undecodable");
  } catch (const std::runtime_error&) {
  }
  const vintrel::decode_tally after = vintrel::this_thread_decodes();
  EXPECT_EQ(after.images - before.images, 2u);
  EXPECT_GE(after.cpu_ns - before.cpu_ns, 40'000'000);
}

TEST(DecodeClock, DecodeImageIntoChargesEveryFileThatReachesTheDecoder) {
  temp_dir dir;
  fixtures::write_image(dir.file("good.png"), fixtures::pattern_image(1, 60, 80));
  fixtures::write_text(dir.file("text.png"), "not an image at all\n");
  // A sound PNG header and nothing after it: the header check admits it,
  // the decoder fails on it.
  std::string png;
  {
    std::vector<unsigned char> bytes;
    cv::imencode(".png", fixtures::pattern_image(2, 60, 80), bytes);
    png.assign(bytes.begin(), bytes.begin() + 33);
  }
  fixtures::write_text(dir.file("cut.png"), png);
  const struct {
    std::string name;
    std::uint64_t images;  // handed to the decoder
    bool decodes;
  } cases[] = {
      {"good.png", 1, true},
      {"cut.png", 1, false},
      {"text.png", 0, false},     // refused by the header check
      {"missing.png", 0, false},  // refused before opening
  };
  for (const auto& c : cases) {
    const vintrel::decode_tally before = vintrel::this_thread_decodes();
    const std::string problem = vintrel::problem_of([&] { vintrel::decode_image(dir.file(c.name)); });
    const vintrel::decode_tally after = vintrel::this_thread_decodes();
    EXPECT_EQ(problem.empty(), c.decodes) << c.name << ": " << problem;
    EXPECT_EQ(after.images - before.images, c.images) << c.name;
    if (c.images == 0) {
      EXPECT_EQ(after.cpu_ns, before.cpu_ns) << c.name;
    }
  }
}

TEST(DecodeClock, AnotherThreadsDecodesLeaveThisThreadsTallyAlone) {
  temp_dir dir;
  fixtures::write_image(dir.file("good.png"), fixtures::pattern_image(3, 60, 80));
  const vintrel::decode_tally before = vintrel::this_thread_decodes();
  std::uint64_t theirs = 0;
  std::thread other([&] {
    vintrel::decode_image(dir.file("good.png"));
    theirs = vintrel::this_thread_decodes().images;
  });
  other.join();
  EXPECT_EQ(theirs, 1u);
  EXPECT_EQ(vintrel::this_thread_decodes().images, before.images);
}

}  // namespace
