// The first directory of a TIFF: the size it declares, and the strip or tile
// the decoder works on, read as the decoder reads them.
//
// The decoder converts one strip or tile at a time to 8-bit RGBA in a buffer
// of the piece's declared size (width x rows per strip, or tile width x tile
// length; rows per strip are not cut to the image's height), and its library
// decodes the piece as stored (samples x bits per sample) before that. Both
// are set by the header alone, whatever the compression and however few
// bytes the file holds, so the piece is bounded here before decoding.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>

#include "header_reader.h"

namespace vintrel {

namespace {

constexpr std::uint32_t tiff_short = 3, tiff_long = 4;

enum : std::uint32_t {
  image_width = 256,
  image_length = 257,
  bits_per_sample = 258,
  samples_per_pixel = 277,
  rows_per_strip = 278,
  tile_width = 322,
  tile_length = 323,
};

// The fields of the first directory that decide the size and the piece;
// each as declared, empty when absent.
struct tiff_fields {
  std::optional<std::uint32_t> width, height, bits, samples, rows, tile_w, tile_l;
};

class directory_reader {
 public:
  directory_reader(header_reader& reader, bool little) : reader_(reader), little_(little) {}

  std::uint32_t field(const unsigned char* p, int size) const {
    return little_ ? little_endian(p, size) : big_endian(p, size);
  }

  // Reads the `entries` entries the reader stands at into `fields`. False
  // for a cut-short directory or a field the decoder would read otherwise.
  bool read_entries(std::uint32_t entries, tiff_fields& fields) {
    for (std::uint32_t k = 0; k < entries; ++k) {
      unsigned char entry[12];
      if (!reader_.read(entry, sizeof entry) || !take(entry, fields)) return false;
    }
    // BitsPerSample is one value per sample; the decoder requires them equal
    // and uses the first, which may lie outside the directory.
    if (bits_elsewhere_) {
      unsigned char first[4];
      if (!reader_.seek(bits_offset_) || !reader_.read(first, bits_size_)) return false;
      fields.bits = field(first, bits_size_);
    }
    return true;
  }

 private:
  std::optional<std::uint32_t>* slot_of(std::uint32_t tag, tiff_fields& f) const {
    switch (tag) {
      case image_width: return &f.width;
      case image_length: return &f.height;
      case bits_per_sample: return &f.bits;
      case samples_per_pixel: return &f.samples;
      case rows_per_strip: return &f.rows;
      case tile_width: return &f.tile_w;
      case tile_length: return &f.tile_l;
      default: return nullptr;
    }
  }

  // Records one 12-byte entry (tag, type, count, value or offset).
  bool take(const unsigned char* entry, tiff_fields& fields) {
    const std::uint32_t tag = field(entry, 2);
    std::optional<std::uint32_t>* slot = slot_of(tag, fields);
    if (slot == nullptr) return true;
    const std::uint32_t type = field(entry + 2, 2);
    const std::uint32_t count = field(entry + 4, 4);
    const bool twice = slot->has_value() || (tag == bits_per_sample && bits_elsewhere_);
    if (twice || (type != tiff_short && type != tiff_long)) return false;
    if (count != 1 && !(tag == bits_per_sample && count > 1)) return false;
    const int size = type == tiff_short ? 2 : 4;
    // Values that fit in the 4-byte value field sit there, from its start.
    if (std::uint64_t{count} * size <= 4) {
      *slot = field(entry + 8, size);
    } else {
      bits_elsewhere_ = true;
      bits_offset_ = field(entry + 8, 4);
      bits_size_ = size;
    }
    return true;
  }

  header_reader& reader_;
  bool little_;
  // Where BitsPerSample's values lie when they do not fit in its entry.
  bool bits_elsewhere_ = false;
  std::uint32_t bits_offset_ = 0;
  int bits_size_ = 2;
};

std::int64_t saturated_product(std::int64_t a, std::int64_t b) {
  std::int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) return std::numeric_limits<std::int64_t>::max();
  return product;
}

// The piece the decoder works on, with its bytes, from the declared fields
// (absent ones take the decoder's defaults).
decoding_piece piece_of(const tiff_fields& f) {
  const std::int64_t width = *f.width, height = *f.height;
  const bool tiled = f.tile_w || f.tile_l;
  decoding_piece piece;
  piece.kind = tiled ? "tile" : "strip";
  piece.width = tiled ? f.tile_w.value_or(0) : width;
  if (piece.width == 0) piece.width = width;
  piece.height = tiled ? f.tile_l.value_or(0) : f.rows.value_or(0);
  // Strips: no RowsPerStrip, 0 and 2^32 - 1 all mean one strip; any other
  // value is the decoder's buffer height even beyond the image's.
  if (piece.height == 0 || (!tiled && piece.height == 0xFFFFFFFF)) piece.height = height;
  const std::int64_t rgba = saturated_product(saturated_product(piece.width, piece.height), 4);
  // Stored rows of a strip stop at the image's last row; a tile is whole.
  const std::int64_t stored_rows = tiled ? piece.height : std::min(piece.height, height);
  const std::int64_t bits_per_pixel = std::int64_t{f.samples.value_or(1)} * f.bits.value_or(1);
  const std::int64_t row_bits = saturated_product(piece.width, bits_per_pixel);
  const std::int64_t row_bytes = row_bits / 8 + (row_bits % 8 != 0);
  piece.bytes = std::max(rgba, saturated_product(row_bytes, stored_rows));
  return piece;
}

}  // namespace

std::optional<tiff_declaration> tiff_header(header_reader& reader, const unsigned char* first) {
  directory_reader directory(reader, first[0] == 'I');
  // The decoder reads the first directory only; it may lie anywhere.
  unsigned char count_bytes[2];
  if (!reader.seek(directory.field(first + 4, 4)) || !reader.read(count_bytes, 2)) return std::nullopt;
  tiff_fields fields;
  if (!directory.read_entries(directory.field(count_bytes, 2), fields)) return std::nullopt;
  if (!fields.width || !fields.height) return std::nullopt;
  return tiff_declaration{image_dimensions{*fields.width, *fields.height}, piece_of(fields)};
}

}  // namespace vintrel
