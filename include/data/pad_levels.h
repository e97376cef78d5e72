#pragma once

#include <array>

#include <opencv2/core.hpp>

namespace vintrel {

// The 8-bit level per channel that fills what no picture covers (a
// letterbox's pad, an affine warp's border, a mosaic's canvas), in the
// picture's channel order: B, G, R.
using pad_levels = std::array<int, 3>;

// The same levels in every channel.
constexpr pad_levels uniform_pad(int level) { return {level, level, level}; }

inline cv::Scalar pad_scalar(const pad_levels& pad) { return cv::Scalar(pad[0], pad[1], pad[2]); }

}  // namespace vintrel
