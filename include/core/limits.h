#pragma once

// Limits on the configuration values every loader accepts.

namespace vintrel {

// The largest side of the output size: 2^15 pixels.
constexpr int max_output_side = 1 << 15;
// The most pixels (out_h x out_w) of the output size: 2^26, the most a
// decoded image may have (max_image_pixels).
constexpr long long max_output_pixels = 1LL << 26;

// Refuses an output size no batch can be made at: throws
// std::invalid_argument naming both values when a side is below 1 or above
// max_output_side, or when out_h x out_w exceeds max_output_pixels.
void check_output_size(int out_h, int out_w);

}  // namespace vintrel
