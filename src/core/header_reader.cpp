// Bounded reading of an image header.

#include "header_reader.h"

namespace vintrel {

// Reads one image header from the stream position held at construction, charging each byte read or
// skipped against max_header_bytes. A request that would pass that budget is refused whole and
// marks it spent, which tells an overlong header from a cut-short file. seek is relative to that
// start and charges nothing.
header_reader::header_reader(std::istream& in) : in_(in), start_(in.tellg()) {
  // A stream that cannot tell its position cannot go back either.
  seekable_ = start_ != std::streampos(-1);
}

bool header_reader::take(std::size_t count) {
  if (used_ + count > static_cast<std::uint64_t>(vintrel::max_header_bytes)) {
    spent_ = true;
    return false;
  }
  used_ += count;
  return true;
}

int header_reader::next() {
  if (!take(1)) return -1;
  const std::istream::int_type c = in_.get();
  return c == std::istream::traits_type::eof() ? -1 : static_cast<int>(c);
}

bool header_reader::read(unsigned char* out, std::size_t count) {
  if (!take(count)) return false;
  in_.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(in_.gcount()) == count;
}

bool header_reader::skip(std::size_t count) {
  if (!take(count)) return false;
  in_.ignore(static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(in_.gcount()) == count;
}

bool header_reader::seek(std::uint64_t offset) {
  if (!seekable_) return false;
  // An earlier short read leaves failbit set, which would make seekg fail.
  in_.clear();
  in_.seekg(start_ + static_cast<std::streamoff>(offset));
  return static_cast<bool>(in_);
}

std::uint32_t big_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  // Bytes 0x01 0x02 give 0x0102; little_endian gives 0x0201.
  for (int i = 0; i < bytes; ++i) value = (value << 8) | p[i];
  return value;
}

std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace vintrel
