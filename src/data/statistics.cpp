/*
 * Checks per-channel mean and std lists before they are used: each list needs at least `channels`
 * entries, every mean must be finite, and every std must be a normal float. Failures throw
 * invalid_argument with `caller` as the prefix of the message.
 */
#include "data/statistics.h"

#include <cmath>
#include <cstddef>
#include <stdexcept>

#include "values.h"

namespace vintrel {

void check_statistics(const std::vector<float>& mean, const std::vector<float>& std_dev, int channels,
                      const std::string& caller) {
  const auto needed = static_cast<std::size_t>(channels);
  if (mean.size() < needed || std_dev.size() < needed) {
    throw std::invalid_argument(caller + "the image has " + std::to_string(channels) + " channels but mean has " +
                                std::to_string(mean.size()) + " and std " + std::to_string(std_dev.size()) +
                                " entries");
  }
  // Only the first `channels` entries are checked, and any extra entries are ignored.
  for (std::size_t c = 0; c < needed; ++c) {
    const std::string entry = "[" + std::to_string(c) + "] ";
    if (!std::isfinite(mean[c])) {
      throw std::invalid_argument(caller + "mean" + entry + shown_number(mean[c]) + " is not finite");
    }
    // Zero is tested before isnormal only to give it its own message, since isnormal also rejects
    // zero, subnormals, infinities and NaN.
    if (std_dev[c] == 0.0f) {
      throw std::invalid_argument(caller + "std[" + std::to_string(c) + "] is 0");
    }
    if (!std::isnormal(std_dev[c])) {
      throw std::invalid_argument(caller + "std" + entry + shown_number(std_dev[c]) +
                                  " is not a finite, normal number");
    }
  }
}

}  // namespace vintrel
