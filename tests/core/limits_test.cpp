// The output size every loader accepts.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "core/limits.h"

TEST(CheckOutputSize, AcceptsSidesOfOneTo32768UpTo2To26Pixels) {
  // Each pair is out_h, out_w; both ends of the side range appear, and 8192 x 8192 and 2048 x
  // 32768 each come to exactly 67108864 pixels, the most accepted.
  const int accepted[][2] = {{1, 1}, {1, 32768}, {32768, 1}, {8192, 8192}, {2048, 32768}, {640, 480}};
  for (const auto& size : accepted) {
    EXPECT_NO_THROW(vintrel::check_output_size(size[0], size[1])) << size[0] << " x " << size[1];
  }
}

// Sides are checked before the pixel count: 1 x 2147483647 gets the side message, 32768 x 32768
// has both sides in range and is refused only for its 2^30 pixels, and 8192 x 8193 is 67117056
// pixels.
TEST(CheckOutputSize, RefusesOtherSizesNamingThem) {
  const struct {
    int out_h, out_w;
    const char* message;
  } cases[] = {
      {0, 5, "output size 0 x 5 (out_h x out_w): each side must be 1 .. 32768"},
      {5, -1, "output size 5 x -1 (out_h x out_w): each side must be 1 .. 32768"},
      {-2147483647 - 1, 5, "output size -2147483648 x 5 (out_h x out_w): each side must be 1 .. 32768"},
      {32769, 1, "output size 32769 x 1 (out_h x out_w): each side must be 1 .. 32768"},
      {1, 2147483647, "output size 1 x 2147483647 (out_h x out_w): each side must be 1 .. 32768"},
      {8192, 8193, "output size 8192 x 8193 (out_h x out_w) has more than 67108864 pixels"},
      {32768, 32768, "output size 32768 x 32768 (out_h x out_w) has more than 67108864 pixels"},
  };
  for (const auto& c : cases) {
    try {
      vintrel::check_output_size(c.out_h, c.out_w);
      ADD_FAILURE() << "accepted " << c.out_h << " x " << c.out_w;
    } catch (const std::invalid_argument& error) {
      // The whole message must match, so its wording and the numbers printed in it are tested too.
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}
