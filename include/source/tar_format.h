#pragma once

// The tar format, one 512-byte header at a time: reading POSIX ustar, GNU
// and pax headers as archivers write them, and writing the plain ustar
// headers of vintrel's own shards. Pure functions over bytes: where the
// bytes come from is the caller's (source/tar_index.h).
//
// Reading is bounded and refuses what it cannot trust: a header whose
// checksum does not add up, a number field that is malformed, negative or
// past 2^63, a long name or pax record set beyond its bound. Nothing here
// allocates more than a header or a bounded record set asks for.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vintrel::tar {

constexpr std::size_t block_bytes = 512;
// The most bytes a GNU long name ('L') or a pax header ('x') may hold: far
// above any real path, far below what would hurt to read.
constexpr std::uint64_t max_long_name_bytes = std::uint64_t{1} << 16;
constexpr std::uint64_t max_pax_bytes = std::uint64_t{1} << 20;

// What a member's type flag says of the bytes after its header.
enum class member_kind {
  file,        // '0', '\0', '7': a regular file, its data follows
  long_name,   // 'L': the data is the next member's name (GNU)
  pax,         // 'x': the data is pax records for the next member
  skipped,     // 'g', 'K' and unknown types: data follows, read by no one
  no_data,     // '1' to '6': links, devices, folders, FIFOs: no data
};

// One header block as read.
struct header {
  std::string name;  // ustar: prefix "/" name; otherwise the name field
  std::uint64_t size = 0;
  char type = '0';
  member_kind kind = member_kind::file;
};

// True when the 512 bytes at `block` are all zero (an end-of-archive block).
bool is_zero_block(const unsigned char* block);

// Reads the header block at `block` (512 bytes) into `out`. Returns "" or
// the problem: "checksum ... does not match", "<field> field is malformed",
// "<field> is negative", "<field> is past 2^63".
std::string read_header(const unsigned char* block, header& out);

// Reads pax records ("<length> <key>=<value>\n"...) and keeps "path" and
// "size" (the others are not needed here). Returns "" or the problem: a
// record whose length is malformed, runs past the end or lacks its "=" or
// final line feed, a size that is no decimal number below 2^63.
std::string read_pax_records(std::string_view records, std::optional<std::string>& path,
                             std::optional<std::uint64_t>& size);

// The bytes a member of `size` bytes takes after its header: size rounded up
// to whole blocks. `size` must be below 2^63.
std::uint64_t padded(std::uint64_t size);

// The ustar header of a regular file `name` of `size` bytes as vintrel's
// shards hold it: mode 0644, owner and group 0 without names, time 0, so
// that the same members give the same bytes. Throws std::invalid_argument
// for a name of more than 100 bytes, an empty one, or a size of 8 GiB or
// more (the octal field's reach).
std::string file_header(const std::string& name, std::uint64_t size);

// The end of an archive: two zero blocks.
std::string end_of_archive();

}  // namespace vintrel::tar
