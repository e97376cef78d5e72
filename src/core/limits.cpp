// Limits on the configuration values every loader accepts.

#include "core/limits.h"

#include <stdexcept>
#include <string>

namespace vintrel {

void check_output_size(int out_h, int out_w, const std::string& named) {
  if (out_h < 1 || out_w < 1 || out_h > max_output_side || out_w > max_output_side) {
    throw std::invalid_argument(named + ": each side must be 1 .. " + std::to_string(max_output_side));
  }
  // Both sides are at most 2^15 here, so the product fits in 64 bits.
  if (static_cast<long long>(out_h) * out_w > max_output_pixels) {
    throw std::invalid_argument(named + " has more than " + std::to_string(max_output_pixels) + " pixels");
  }
}

void check_output_size(int out_h, int out_w) {
  check_output_size(out_h, out_w,
                    "output size " + std::to_string(out_h) + " x " + std::to_string(out_w) + " (out_h x out_w)");
}

}  // namespace vintrel
