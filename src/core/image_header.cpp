// Telling an image's format from its first bytes and reading the size its
// header declares.

#include <array>
#include <cstdint>
#include <cstring>
#include <istream>
#include <optional>
#include <string>

#include "core/image_header.h"
#include "header_reader.h"

using vintrel::big_endian;
using vintrel::header_reader;
using vintrel::little_endian;

namespace {

// Bytes read up front: enough for every signature (the DICOM one lies at
// 128) and for the whole header of PNG, BMP, WebP and Sun raster.
constexpr std::size_t prefix_bytes = 132;
using prefix = std::array<unsigned char, prefix_bytes>;

bool starts_with(const prefix& p, std::size_t offset, const char* text) {
  return std::memcmp(p.data() + offset, text, std::strlen(text)) == 0;
}

std::optional<vintrel::image_dimensions> png_size(const prefix& p) {
  if (!starts_with(p, 12, "IHDR")) return std::nullopt;
  return vintrel::image_dimensions{big_endian(&p[16], 4), big_endian(&p[20], 4)};
}

std::optional<vintrel::image_dimensions> bmp_size(const prefix& p) {
  const std::uint32_t info_size = little_endian(&p[14], 4);
  if (info_size == 12) return vintrel::image_dimensions{little_endian(&p[18], 2), little_endian(&p[20], 2)};
  // Signed 32-bit fields; a negative height marks a top-down image.
  const auto width = static_cast<std::int32_t>(little_endian(&p[18], 4));
  const auto height = static_cast<std::int32_t>(little_endian(&p[22], 4));
  if (width < 0) return std::nullopt;
  const std::int64_t rows = height < 0 ? -static_cast<std::int64_t>(height) : height;
  return vintrel::image_dimensions{width, rows};
}

std::optional<vintrel::image_dimensions> webp_size(const prefix& p) {
  if (starts_with(p, 12, "VP8X")) {
    return vintrel::image_dimensions{std::int64_t{little_endian(&p[24], 3)} + 1, std::int64_t{little_endian(&p[27], 3)} + 1};
  }
  if (starts_with(p, 12, "VP8L") && p[20] == 0x2F) {
    const std::uint32_t bits = little_endian(&p[21], 4);
    return vintrel::image_dimensions{std::int64_t{bits & 0x3FFF} + 1, std::int64_t{(bits >> 14) & 0x3FFF} + 1};
  }
  if (starts_with(p, 12, "VP8 ") && p[23] == 0x9D && p[24] == 0x01 && p[25] == 0x2A) {
    return vintrel::image_dimensions{little_endian(&p[26], 2) & 0x3FFF, little_endian(&p[28], 2) & 0x3FFF};
  }
  return std::nullopt;
}

std::optional<vintrel::image_dimensions> sun_raster_size(const prefix& p) {
  return vintrel::image_dimensions{big_endian(&p[4], 4), big_endian(&p[8], 4)};
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The format whose signature `p` starts with, or "" for none. The
// signatures are exactly those OpenCV's decoders claim a file by, and no two
// overlap, so the decoder that reads an accepted file is the one for the
// format whose header was read. A file with OpenCV's DICOM signature ("DICM"
// at byte 128) is refused whatever it starts with: the DICOM decoder claims
// any file the others do not, and ends the process (a failed assertion) on
// a file it cannot read.
std::string format_of(const prefix& p) {
  if (starts_with(p, 128, "DICM")) return "";
  if (starts_with(p, 0, "\x89PNG\r\n\x1a\n")) return "PNG";
  if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return "JPEG";
  if (starts_with(p, 0, "BM")) return "BMP";
  if (starts_with(p, 0, "RIFF") && starts_with(p, 8, "WEBP")) return "WebP";
  // Classic TIFF in either byte order (the 64-bit BigTIFF is not read).
  const unsigned char little_tiff[] = {'I', 'I', 42, 0}, big_tiff[] = {'M', 'M', 0, 42};
  if (std::memcmp(p.data(), little_tiff, 4) == 0 || std::memcmp(p.data(), big_tiff, 4) == 0) return "TIFF";
  if (p[0] == 'P' && p[1] >= '1' && p[1] <= '6' && is_space(p[2])) return "PNM";
  if (p[0] == 0x59 && p[1] == 0xA6 && p[2] == 0x6A && p[3] == 0x95) return "Sun raster";
  return "";
}

// The size declared by a header of the known `format` other than TIFF; the
// walked formats continue from where the prefix was read.
std::optional<vintrel::image_dimensions> size_of(const std::string& format, const prefix& p, header_reader& reader) {
  if (format == "PNG") return png_size(p);
  if (format == "BMP") return bmp_size(p);
  if (format == "WebP") return webp_size(p);
  if (format == "Sun raster") return sun_raster_size(p);
  // JPEG and PNM: the walk starts after the first two bytes.
  if (!reader.seek(2)) return std::nullopt;
  return format == "JPEG" ? jpeg_size(reader) : pnm_size(reader);
}

// Sets the size (and for TIFF the piece) `header` declares.
void read_declaration(vintrel::image_header& header, const prefix& p, header_reader& reader) {
  if (header.format != "TIFF") {
    header.size = size_of(header.format, p, reader);
    return;
  }
  if (const std::optional<vintrel::tiff_declaration> tiff = vintrel::tiff_header(reader, p.data())) {
    header.size = tiff->size;
    header.piece = tiff->piece;
  }
}

}  // namespace

vintrel::image_header vintrel::read_image_header(std::istream& in) {
  vintrel::image_header header;
  header_reader reader(in);
  // A short file leaves zeros in the rest, which match no signature.
  prefix p{};
  reader.read(p.data(), prefix_bytes);
  header.format = format_of(p);
  if (header.format.empty()) {
    header.refusal =
        "image format not recognised: only PNG, JPEG, BMP, WebP, TIFF, PBM/PGM/PPM and Sun raster "
        "images are read";
    return header;
  }
  read_declaration(header, p, reader);
  if (header.size) return header;
  header.refusal = header.format + (reader.budget_spent()
                                        ? " header does not end within the first " +
                                              std::to_string(vintrel::max_header_bytes) + " bytes"
                                        : " header is cut short or malformed");
  return header;
}

std::string vintrel::decoding_refusal(std::istream& in) {
  const vintrel::image_header header = vintrel::read_image_header(in);
  if (!header.refusal.empty()) return header.refusal;
  if (header.size->more_pixels_than(vintrel::max_image_pixels)) {
    return "image of " + std::to_string(header.size->width) + " x " + std::to_string(header.size->height) +
           " pixels exceeds the limit of " + std::to_string(vintrel::max_image_pixels) + " pixels";
  }
  const std::optional<vintrel::decoding_piece>& piece = header.piece;
  if (!piece || piece->bytes <= vintrel::max_piece_bytes) return "";
  return header.format + " " + piece->kind + " of " + std::to_string(piece->width) + " x " +
         std::to_string(piece->height) + " pixels takes " + std::to_string(piece->bytes) +
         " bytes to decode, more than the limit of " + std::to_string(vintrel::max_piece_bytes) + " bytes";
}
