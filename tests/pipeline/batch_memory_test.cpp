// The bound on the memory a loader's batches take: the figure, the check
// against a given allowance and its message, and the machine's allowance.

#include "pipeline/batch_memory.h"

#include <climits>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vintrel;  // the unit under test

namespace {

// The fields settings_of copies into loader_settings. Layout defaults to nhwc, so most cases leave
// it out, and the nchw cases check that layout changes neither the figure nor the message.
struct batch_shape {
  int out_h, out_w, batch_size, prefetch;
  image_dtype dtype;
  bool heatmap;
  image_layout layout = image_layout::nhwc;
};

// Output height, output width and the heatmap switch go into the chain settings; the rest go on
// the loader settings themselves. Every other field keeps loader_settings' default.
loader_settings settings_of(const batch_shape& shape) {
  loader_settings s;
  s.chain.out_h = shape.out_h;
  s.chain.out_w = shape.out_w;
  s.batch_size = shape.batch_size;
  s.prefetch = shape.prefetch;
  s.dtype = shape.dtype;
  s.chain.heatmap = shape.heatmap;
  s.layout = shape.layout;
  return s;
}

// The message check_batch_memory throws, "" when it accepts.
std::string refusal(const batch_shape& shape, std::uint64_t allowed) {
  // Only std::invalid_argument is caught, so any other exception escapes and fails the test rather
  // than reading as a refusal.
  try {
    check_batch_memory(settings_of(shape), allowed);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  // Returning normally means the shape was accepted, which the message table's "" entries compare
  // against.
  return "";
}

constexpr image_dtype f32 = image_dtype::float32, f16 = image_dtype::float16, u8 = image_dtype::uint8;
// The shared middle of every refusal: the allowance in GB comes right before it and the remedies
// right after it.
const std::string share = " GB a loader's batches may take (half of this machine's memory, or of its cgroup's "
                          "limit when lower): ";

// Each figure is (prefetch + 2) x batch_size x the bytes of one image plus its heatmaps. For 640 x
// 640 uint8 with heatmaps that is 7 x 16 x (640 x 640 x 3 + 160 x 160 x 5 x 4) = 7 x 16 x
// 1,740,800.
TEST(BatchMemory, TheFigureIsPrefetchPlusTwoBatchesOfImagesAndHeatmaps) {
  const struct {
    batch_shape shape;
    // A double, so the last case's product past 2^64 can be written as a literal expression and
    // compared.
    double bytes;
  } cases[] = {
      // 8192 x 8192 x 3 float32 values: 805,306,368 bytes an image.
      {{8192, 8192, 32, 5, f32, false}, 7.0 * 32 * 805306368},
      {{8192, 8192, 32, 5, f32, false, image_layout::nchw}, 7.0 * 32 * 805306368},
      {{8192, 8192, 32, 5, f16, false}, 7.0 * 32 * 402653184},
      {{8192, 8192, 32, 5, u8, false}, 7.0 * 32 * 201326592},
      // Heatmaps: 5 float maps of 10 / 4 = 2 cells a side, 80 bytes.
      {{10, 10, 1, 1, f32, true}, 3.0 * (1200 + 80)},
      {{640, 640, 16, 5, u8, true}, 7.0 * 16 * (1228800 + 512000)},
      // Past 2^64 bytes: no wrap-around.
      {{8192, 8192, INT_MAX, 64, f32, false}, 66.0 * INT_MAX * 805306368},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loader_batch_bytes(settings_of(c.shape)), c.bytes)
        << c.shape.out_h << " x " << c.shape.out_w << " batch " << c.shape.batch_size;
  }
}

TEST(BatchMemory, RefusesBatchesBeyondTheAllowanceNamingTheFiguresAndKeywords) {
  // Exactly the first shape's need, so it is accepted with nothing to spare, while one byte less
  // is refused.
  const std::uint64_t exact = 180388626432;  // 7 x 32 x 805,306,368
  // 180,388,626,432 bytes is 180.39 GB of 10^9 bytes, shown rounded up as 180.4; the allowance of
  // exact - 1 rounds down to 180.3.
  const std::string big = "prefetch + 2 = 7 batches of batch_size 32 at size (8192, 8192), float32, need 180.4 GB, "
                          "more than the ";
  // The dtype remedy names only dtypes smaller than the one chosen: float16 offers just "uint8"
  // and uint8 offers none. The heatmap remedy appears only when heatmaps are on.
  const std::string wider = "lower batch_size, size or prefetch, or choose dtype \"float16\" or \"uint8\"";
  // For 2 x 2 uint8 at batch 1 and prefetch 1, the need is 3 x 12 = 36 bytes: accepted at 36,
  // refused at 35. There the need shows as 0.1 GB and the allowance as 0.0 GB because of the up
  // and down rounding.
  const struct {
    batch_shape shape;
    std::uint64_t allowed;
    std::string message;
  } cases[] = {
      {{8192, 8192, 32, 5, f32, false}, 200000000000, ""},
      {{8192, 8192, 32, 5, f32, false}, exact, ""},
      // The need rounds up, the allowance down: the two never look alike.
      {{8192, 8192, 32, 5, f32, false}, exact - 1, big + "180.3" + share + wider},
      {{8192, 8192, 32, 5, f32, false, image_layout::nchw}, 180000000000, big + "180.0" + share + wider},
      {{8192, 8192, 32, 5, f32, false}, 12400000000, big + "12.4" + share + wider},
      {{4096, 4096, 16, 5, f16, false}, 11000000000,
       "prefetch + 2 = 7 batches of batch_size 16 at size (4096, 4096), float16, need 11.3 GB, more than the 11.0" +
           share + "lower batch_size, size or prefetch, or choose dtype \"uint8\""},
      {{4096, 4096, 16, 5, u8, true}, 4000000000,
       "prefetch + 2 = 7 batches of batch_size 16 at size (4096, 4096), uint8 with heatmaps, need 8.0 GB, more than "
       "the 4.0" + share + "lower batch_size, size or prefetch, or leave out heatmaps (heatmap=False)"},
      {{640, 640, 16, 5, f32, true}, 500000000,
       "prefetch + 2 = 7 batches of batch_size 16 at size (640, 640), float32 with heatmaps, need 0.7 GB, more than "
       "the 0.5" + share + "lower batch_size, size or prefetch, choose dtype \"float16\" or \"uint8\", or leave out "
       "heatmaps (heatmap=False)"},
      {{2, 2, 1, 1, u8, false}, 36, ""},
      {{2, 2, 1, 1, u8, false}, 35,
       "prefetch + 2 = 3 batches of batch_size 1 at size (2, 2), uint8, need 0.1 GB, more than the 0.0" + share +
           "lower batch_size, size or prefetch"},
      {{8192, 8192, INT_MAX, 64, f32, false}, UINT64_MAX,
       "prefetch + 2 = 66 batches of batch_size 2147483647 at size (8192, 8192), float32, need 114139228903.0 GB, "
       "more than the 18446744073.7" + share + wider},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.shape, c.allowed), c.message) << c.shape.out_h << " x " << c.shape.out_w << " batch "
                                                      << c.shape.batch_size << ", " << c.allowed << " bytes";
  }
}

TEST(BatchMemory, TheMachinesAllowanceIsAtMostHalfItsPhysicalMemory) {
  // Physical memory as pages times page size from sysconf, the bound the allowance is checked
  // against.
  const std::uint64_t physical =
      static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  const std::uint64_t allowed = memory_for_batches();
  EXPECT_GT(allowed, 0u);
  EXPECT_LE(allowed, physical / 2);
  // A batch of 2^30 images of 8192 x 8192 floats fits no machine; a pixel does.
  loader_settings s;
  s.chain.out_h = s.chain.out_w = 8192;
  s.batch_size = 1 << 30;
  // With one argument, check_batch_memory measures against this machine's allowance. Even at one
  // byte a value, an 8192 x 8192 x 3 image is about 2 x 10^8 bytes, and 2^30 of them exceed any
  // machine.
  EXPECT_THROW(check_batch_memory(s), std::invalid_argument);
  s.chain.out_h = s.chain.out_w = 1;
  s.batch_size = 1;
  // A 1 x 1 image at batch 1 needs only a few bytes a batch, so it stays under the positive
  // allowance checked above.
  EXPECT_NO_THROW(check_batch_memory(s));
}

}  // namespace
