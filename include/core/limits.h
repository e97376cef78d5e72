#pragma once

#include <string>

// Limits on the configuration values every loader accepts and on the boxes
// every dataset format reads.

namespace vintrel {

// The largest side of the output size: 2^15 pixels.
constexpr int max_output_side = 1 << 15;
// The most pixels (out_h x out_w) of the output size: 2^26, the most a
// decoded image may have (max_image_pixels).
constexpr long long max_output_pixels = 1LL << 26;

// The largest coordinate magnitude a box may have: OpenCV decodes no image
// wider or higher than 2^20 pixels, so a larger value describes no box of
// any image; refusing it keeps the box arithmetic of the augmentation steps
// far from int overflow.
constexpr int max_box_coordinate = 1 << 20;

// Refuses an output size no batch can be made at: throws
// std::invalid_argument when a side is below 1 or above max_output_side, or
// when out_h x out_w exceeds max_output_pixels. The message starts with
// `named`, the size as the caller's user gave it (e.g. "size (0, 5)"), and
// says which limit it breaks.
void check_output_size(int out_h, int out_w, const std::string& named);
// As above, the size named "output size H x W (out_h x out_w)", as the
// module functions' arguments call it.
void check_output_size(int out_h, int out_w);

}  // namespace vintrel
