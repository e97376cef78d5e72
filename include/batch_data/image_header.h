#pragma once

#include <cstdint>
#include <istream>
#include <optional>

// Image dimensions as declared by a file's header, read without decoding, so
// that the loader can refuse an image whose decoded pixels would not fit in
// memory before any of them are allocated.

// The most pixels (width x height) an image may declare; larger images are
// refused before decoding. 2^26 pixels, e.g. 8192 x 8192: 192 MiB as 8-bit
// BGR and 768 MiB as the float image of the augmentation chain. Formats whose
// header is not read here are bounded by OpenCV's own limit of 2^30 pixels.
constexpr std::int64_t max_image_pixels = std::int64_t{1} << 26;

struct image_dimensions {
  std::int64_t width = 0;   // 0 .. 2^32 - 1
  std::int64_t height = 0;  // 0 .. 2^32 - 1

  // True when width x height > `limit` (>= 0), computed without overflow.
  bool more_pixels_than(std::int64_t limit) const { return width > 0 && height > limit / width; }
};

// The width and height declared by the header of the PNG, JPEG, BMP or WebP
// file read from `in` (from its current position). std::nullopt for any other
// format and for a header too short or too broken to tell (a negative BMP
// width, for instance): the decoder then decides. Reads at most the header (for JPEG the marker segments before the
// first frame header); never throws for any content.
std::optional<image_dimensions> declared_image_size(std::istream& in);
