#pragma once

// Bounded reading of an image header (internal to the header check).

#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>

#include "core/image_header.h"

namespace vintrel {

// Reads bytes of one file's header, from the stream position it was made at,
// and refuses to read more than max_header_bytes in all. Never throws.
class header_reader {
 public:
  explicit header_reader(std::istream& in);

  // The next byte (0 .. 255), or -1 at the end of the file or of the budget.
  int next();
  // Reads `count` bytes into `out`; false when the file or the budget ends
  // first.
  bool read(unsigned char* out, std::size_t count);
  // Passes over `count` bytes; false when the file or the budget ends first.
  bool skip(std::size_t count);
  // Continues at `offset` bytes from where the header starts; false when the
  // stream cannot go there.
  bool seek(std::uint64_t offset);
  // True once a read was cut short by the budget rather than by the file.
  bool budget_spent() const { return spent_; }

 private:
  // Counts `count` more bytes; false (and spent) when that passes the budget.
  bool take(std::size_t count);

  std::istream& in_;
  std::streampos start_;
  bool seekable_ = true;
  std::uint64_t used_ = 0;
  bool spent_ = false;
};

// Big- and little-endian unsigned fields of 1 to 4 bytes.
std::uint32_t big_endian(const unsigned char* p, int bytes);
std::uint32_t little_endian(const unsigned char* p, int bytes);

// The headers that are walked rather than read at fixed places
// (image_header_walk.cpp). Each returns the declared size, or std::nullopt
// when the header is cut short, malformed or (reader.budget_spent()) does not
// end within the budget.
// JPEG: `reader` stands after the start-of-image marker.
std::optional<vintrel::image_dimensions> jpeg_size(header_reader& reader);
// PBM, PGM, PPM: `reader` stands after the two-byte magic number.
std::optional<vintrel::image_dimensions> pnm_size(header_reader& reader);

// What the first directory of a TIFF declares (image_header_tiff.cpp).
struct tiff_declaration {
  vintrel::image_dimensions size;
  vintrel::decoding_piece piece;
};
// `first` holds the first 8 bytes (byte order, 42, first directory offset).
// std::nullopt as for the walks above, and for a field the decoder would
// read differently: a size, sample or piece field that is not one SHORT or
// LONG (BitsPerSample: SHORTs), or that comes twice.
std::optional<tiff_declaration> tiff_header(header_reader& reader, const unsigned char* first);

}  // namespace vintrel
