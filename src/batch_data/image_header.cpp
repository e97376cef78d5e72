// Reading the declared dimensions of an image from its header.

#include <array>
#include <cstdint>
#include <cstring>
#include <istream>
#include <optional>

#include "batch_data/image_header.h"

namespace {

// Bytes of the header read up front: enough for PNG, BMP and every WebP form.
constexpr std::size_t header_bytes = 30;
using header = std::array<unsigned char, header_bytes>;

// More segments than any real JPEG has before its frame header; a file that
// goes on longer is left to the decoder.
constexpr int max_jpeg_segments = 4096;

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

bool starts_with(const header& h, std::size_t offset, const char* text) {
  return std::memcmp(h.data() + offset, text, std::strlen(text)) == 0;
}

std::optional<image_dimensions> png_size(const header& h) {
  if (!starts_with(h, 0, "\x89PNG\r\n\x1a\n") || !starts_with(h, 12, "IHDR")) return std::nullopt;
  return image_dimensions{big_endian(&h[16], 4), big_endian(&h[20], 4)};
}

std::optional<image_dimensions> bmp_size(const header& h) {
  if (!starts_with(h, 0, "BM")) return std::nullopt;
  const std::uint32_t info_size = little_endian(&h[14], 4);
  if (info_size == 12) return image_dimensions{little_endian(&h[18], 2), little_endian(&h[20], 2)};
  // Signed 32-bit fields; a negative height marks a top-down image.
  const auto width = static_cast<std::int32_t>(little_endian(&h[18], 4));
  const auto height = static_cast<std::int32_t>(little_endian(&h[22], 4));
  if (width < 0) return std::nullopt;
  const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  return image_dimensions{width, rows};
}

std::optional<image_dimensions> webp_size(const header& h) {
  if (!starts_with(h, 0, "RIFF") || !starts_with(h, 8, "WEBP")) return std::nullopt;
  if (starts_with(h, 12, "VP8X")) {
    return image_dimensions{std::int64_t{little_endian(&h[24], 3)} + 1, std::int64_t{little_endian(&h[27], 3)} + 1};
  }
  if (starts_with(h, 12, "VP8L") && h[20] == 0x2F) {
    const std::uint32_t bits = little_endian(&h[21], 4);
    return image_dimensions{std::int64_t{bits & 0x3FFF} + 1, std::int64_t{(bits >> 14) & 0x3FFF} + 1};
  }
  if (starts_with(h, 12, "VP8 ") && h[23] == 0x9D && h[24] == 0x01 && h[25] == 0x2A) {
    return image_dimensions{little_endian(&h[26], 2) & 0x3FFF, little_endian(&h[28], 2) & 0x3FFF};
  }
  return std::nullopt;
}

int next_byte(std::istream& in) {
  const std::istream::int_type c = in.get();
  return c == std::istream::traits_type::eof() ? -1 : static_cast<int>(c);
}

// The next marker code after the current position (fill bytes skipped), or
// -1 at the end of the stream.
int next_marker(std::istream& in) {
  int c = next_byte(in);
  while (c != -1 && c != 0xFF) c = next_byte(in);
  while (c == 0xFF) c = next_byte(in);
  return c;
}

bool is_frame_header(int marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the marker segments after the start-of-image marker up to the first
// frame header, which holds the height and then the width.
std::optional<image_dimensions> jpeg_size(std::istream& in) {
  for (int segment = 0; segment < max_jpeg_segments; ++segment) {
    const int marker = next_marker(in);
    if (marker == -1 || marker == 0xD9 || marker == 0xDA) return std::nullopt;
    if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // no length field
    unsigned char field[7] = {};
    if (!in.read(reinterpret_cast<char*>(field), 2)) return std::nullopt;
    const std::uint32_t length = big_endian(field, 2);
    if (length < 2) return std::nullopt;
    if (is_frame_header(marker)) {
      if (!in.read(reinterpret_cast<char*>(field + 2), 5)) return std::nullopt;
      return image_dimensions{big_endian(field + 5, 2), big_endian(field + 3, 2)};
    }
    if (!in.ignore(length - 2)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<image_dimensions> declared_image_size(std::istream& in) {
  header h{};
  if (!in.read(reinterpret_cast<char*>(h.data()), 2)) return std::nullopt;
  if (h[0] == 0xFF && h[1] == 0xD8) return jpeg_size(in);
  // A short file leaves zeros in the rest, which match no signature.
  in.read(reinterpret_cast<char*>(h.data() + 2), header_bytes - 2);
  if (auto size = png_size(h)) return size;
  if (auto size = bmp_size(h)) return size;
  return webp_size(h);
}
