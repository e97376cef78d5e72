// The checks of a loader's settings: unusable normalisation statistics are
// refused with the same words the module functions' normalize uses, each
// naming the entry (in the output's channel order) and its value as it is.

#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/loader_settings.h"

using namespace vintrel;  // the unit under test

namespace {

// The message check_settings throws, "" when it accepts the settings.
std::string refusal(const loader_settings& s) {
  try {
    check_settings(s, DETECTION);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(LoaderSettings, UnusableStatisticsAreRefusedNamingTheEntryAndItsValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float denormal = std::numeric_limits<float>::denorm_min();
  const struct {
    std::array<float, 3> mean;
    std::array<float, 3> std;
    image_channels channels;
    const char* message;
  } cases[] = {
      // A denormal std's reciprocal overflows; its value is shown, not 0.000000.
      {default_mean, {0.2f, 0.2f, denormal}, image_channels::bgr,
       "std[2] 1.40129846e-45 is not a finite, normal number"},
      {default_mean, {-denormal, 0.2f, 0.2f}, image_channels::bgr,
       "std[0] -1.40129846e-45 is not a finite, normal number"},
      {default_mean, {0.2f, 0.0f, 0.2f}, image_channels::bgr, "std[1] is 0"},
      {default_mean, {inf, 0.2f, 0.2f}, image_channels::bgr, "std[0] inf is not a finite, normal number"},
      {{0.4f, nan, 0.4f}, default_std, image_channels::bgr, "mean[1] nan is not finite"},
      {{0.4f, 0.4f, -inf}, default_std, image_channels::bgr, "mean[2] -inf is not finite"},
      // Named as given: under RGB, mean[0] is the output's first channel
      // (red), kept inside as the chain's third (B, G, R).
      {{0.4f, 0.4f, nan}, default_std, image_channels::rgb, "mean[0] nan is not finite"},
      {default_mean, {denormal, 0.2f, 0.2f}, image_channels::rgb,
       "std[2] 1.40129846e-45 is not a finite, normal number"},
      // A negative std is a mirror, not a division by 0.
      {default_mean, {-0.2f, 0.2f, 0.2f}, image_channels::bgr, ""},
  };
  for (const auto& c : cases) {
    loader_settings s;
    s.chain.out_h = s.chain.out_w = 8;
    s.chain.mean = c.mean;
    s.chain.std = c.std;
    s.channels = c.channels;
    EXPECT_EQ(refusal(s), c.message);
  }
}

}  // namespace
