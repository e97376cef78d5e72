#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

// Image dimensions as declared by a file's header, read without decoding, so
// that the loader can refuse an image whose decoded pixels would not fit in
// memory before any of them are allocated.
//
// The format is told by the file's content (the signatures OpenCV's decoders
// claim files by), never by its name, and only formats whose header is read
// here are decoded: OpenCV reads its own pixel
// limit (OPENCV_IO_MAX_IMAGE_PIXELS) when its image library is loaded, before
// any code of a program or module that links it can set the variable, so that
// limit cannot be lowered from inside the process for the other formats.

namespace vintrel {

// The most pixels (width x height) an image may declare; larger images are
// refused before decoding. 2^26 pixels, e.g. 8192 x 8192: 192 MiB as 8-bit
// BGR and 768 MiB as the float image of the augmentation chain.
constexpr std::int64_t max_image_pixels = std::int64_t{1} << 26;

// The most bytes read to find a header (16 MiB, far more than the metadata
// any camera or editor puts before a JPEG frame header). A header that does
// not end within them is refused: reading on would let a file padded with
// millions of segments hold up the loader or hide its size.
constexpr std::int64_t max_header_bytes = std::int64_t{1} << 24;

// The most bytes one piece of an image that is decoded a piece at a time (a
// TIFF strip or tile) may take: an image at the pixel limit as 8-bit RGBA,
// 256 MiB. The TIFF decoder converts each piece to 8-bit RGBA in a buffer of
// its own, sized by what the header declares for the piece, not by the
// image: a two-row image can declare strips of 65535 rows.
constexpr std::int64_t max_piece_bytes = max_image_pixels * 4;

struct image_dimensions {
  std::int64_t width = 0;   // 0 .. 2^32 - 1
  std::int64_t height = 0;  // 0 .. 2^32 - 1

  // True when width x height > `limit` (>= 0), computed without overflow.
  bool more_pixels_than(std::int64_t limit) const { return width > 0 && height > limit / width; }
};

// The largest piece a decoder fills at a time beside the image, as declared.
struct decoding_piece {
  std::string kind;         // "strip" or "tile"
  std::int64_t width = 0;   // pixels, 0 .. 2^32 - 1
  std::int64_t height = 0;  // rows, 0 .. 2^32 - 1
  // The bytes it takes: as 8-bit RGBA or as stored (samples x bits per
  // sample), whichever is larger; at most INT64_MAX.
  std::int64_t bytes = 0;
};

// What the header of one file declares.
struct image_header {
  // "PNG", "JPEG", "BMP", "WebP", "TIFF", "PNM" (PBM, PGM, PPM) or "Sun
  // raster", from the first bytes; empty when they match none of these.
  std::string format;
  // The declared size; set exactly when `refusal` is empty.
  std::optional<image_dimensions> size;
  // For TIFF, set with `size`: the strip or tile the decoder works on.
  // Empty for the other formats, whose decoders' buffers grow with the
  // image's width or size, which the pixel limit bounds.
  std::optional<decoding_piece> piece;
  // Why the file must not be decoded: an unknown format, or a header that is
  // cut short, malformed (for instance a negative BMP width) or does not end
  // within max_header_bytes.
  std::string refusal;
};

// Reads the header of the image in `in`, from its current position. Reads at
// most max_header_bytes (a TIFF header may first be sought at the offset its
// first bytes give); never throws for any content.
image_header read_image_header(std::istream& in);

// Why the image in `in` must not be decoded ("" when it may): the refusal of
// read_image_header, a declared size of more than max_image_pixels, or a
// piece of more than max_piece_bytes.
std::string decoding_refusal(std::istream& in);

}  // namespace vintrel
