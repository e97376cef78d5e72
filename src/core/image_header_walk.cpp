// The image headers that must be walked to find the size: JPEG marker
// segments and PBM/PGM/PPM text fields (TIFF directories: see
// image_header_tiff.cpp). Each walk stops where the decoder would find the
// size, and reads the fields as the decoder does, so that the size it
// declares is the size the decoder allocates.

#include <climits>
#include <cstdint>
#include <optional>

#include "header_reader.h"

namespace vintrel {

namespace {

// The next marker code (fill bytes and stray bytes skipped, as the JPEG
// decoder skips them), or -1 at the end of the file or the budget.
int next_marker(header_reader& reader) {
  int c = reader.next();
  while (c != -1 && c != 0xFF) c = reader.next();
  while (c == 0xFF) c = reader.next();
  return c;
}

bool is_frame_header(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One decimal field of a PBM/PGM/PPM header as the decoder reads it: blanks
// and '#' comments (to a line feed or carriage return) skipped, then digits
// up to the first other byte, which is consumed. False for any other byte,
// for the end of the file and for a value above INT_MAX.
bool pnm_number(header_reader& reader, std::int64_t& value) {
  int c = reader.next();
  while (!is_digit(c)) {
    if (c == '#') {
      do {
        c = reader.next();
      } while (c != '\n' && c != '\r' && c != -1);
      if (c == -1) return false;
      c = reader.next();
    } else if (is_space(c)) {
      while (is_space(c)) c = reader.next();
    } else {
      return false;  // a stray byte, or the end
    }
  }
  value = 0;
  do {
    value = value * 10 + (c - '0');
    if (value > INT_MAX) return false;
    c = reader.next();
  } while (is_digit(c));
  return true;
}

}  // namespace

std::optional<vintrel::image_dimensions> jpeg_size(header_reader& reader) {
  // Walks the marker segments up to the first frame header, which holds the
  // height and then the width; the budget bounds how many there may be.
  for (;;) {
    const int marker = next_marker(reader);
    if (marker == -1 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length field
    unsigned char field[7] = {};
    if (!reader.read(field, 2)) return std::nullopt;
    const std::uint32_t length = big_endian(field, 2);
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      if (!reader.read(field + 2, 5)) return std::nullopt;
      return vintrel::image_dimensions{big_endian(field + 5, 2), big_endian(field + 3, 2)};
    }
    if (!reader.skip(length - 2)) return std::nullopt;
  }
}

std::optional<vintrel::image_dimensions> pnm_size(header_reader& reader) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (!pnm_number(reader, width) || !pnm_number(reader, height)) return std::nullopt;
  return vintrel::image_dimensions{width, height};
}

}  // namespace vintrel
