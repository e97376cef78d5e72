// Tar headers: reading ustar, GNU and pax, writing plain ustar.

#include "source/tar_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vintrel::tar {

namespace {

// Where the ustar fields lie in a header block: offset and width.
struct field {
  std::size_t at;
  std::size_t width;
};
constexpr field name_field{0, 100};
constexpr field mode_field{100, 8};
constexpr field uid_field{108, 8};
constexpr field gid_field{116, 8};
constexpr field size_field{124, 12};
constexpr field mtime_field{136, 12};
constexpr field checksum_field{148, 8};
constexpr std::size_t type_at = 156;
constexpr field magic_field{257, 8};  // magic (6) and version (2)
constexpr field devmajor_field{329, 8};
constexpr field devminor_field{337, 8};
constexpr field prefix_field{345, 155};

constexpr std::uint64_t below_2_63 = std::uint64_t{1} << 63;

// The text of a field up to its first NUL.
std::string text_of(const unsigned char* block, field f) {
  const char* begin = reinterpret_cast<const char*>(block + f.at);
  return std::string(begin, std::find(begin, begin + f.width, '\0'));
}

// A number field: octal text (leading spaces, then digits, then spaces or
// NULs only), or GNU's base-256 form (first byte 0x80, then big-endian; 0xFF
// marks a negative number). Returns "" or the problem.
std::string read_number(const unsigned char* block, field f, const char* what, std::uint64_t& out) {
  const unsigned char* p = block + f.at;
  out = 0;
  if (p[0] & 0x80) {
    if (p[0] == 0xFF) return std::string(what) + " is negative";
    if (p[0] != 0x80) return std::string(what) + " field is malformed";
    for (std::size_t k = 1; k < f.width; ++k) {
      if (out >= (below_2_63 >> 8)) return std::string(what) + " is past 2^63";
      out = (out << 8) | p[k];
    }
    return "";
  }
  std::size_t k = 0;
  while (k < f.width && p[k] == ' ') ++k;
  if (k < f.width && p[k] == '-') return std::string(what) + " is negative";
  for (; k < f.width && p[k] >= '0' && p[k] <= '7'; ++k) {
    if (out >= (below_2_63 >> 3)) return std::string(what) + " is past 2^63";
    out = (out << 3) | static_cast<std::uint64_t>(p[k] - '0');
  }
  for (; k < f.width; ++k) {
    if (p[k] != ' ' && p[k] != '\0') return std::string(what) + " field is malformed";
  }
  return "";
}

// The header's byte sum with its checksum field read as spaces, as unsigned
// bytes (POSIX) and as signed ones (some old archivers).
void checksums(const unsigned char* block, std::uint64_t& unsigned_sum, std::int64_t& signed_sum) {
  unsigned_sum = 0;
  signed_sum = 0;
  for (std::size_t k = 0; k < block_bytes; ++k) {
    const bool in_field = k >= checksum_field.at && k < checksum_field.at + checksum_field.width;
    const unsigned char byte = in_field ? ' ' : block[k];
    unsigned_sum += byte;
    signed_sum += static_cast<signed char>(byte);
  }
}

member_kind kind_of(char type) {
  switch (type) {
    case '0': case '\0': case '7': return member_kind::file;
    case 'L': return member_kind::long_name;
    case 'x': return member_kind::pax;
    case '1': case '2': case '3': case '4': case '5': case '6': return member_kind::no_data;
    default: return member_kind::skipped;
  }
}

// The decimal number `text` (digits only, below 2^63), or nothing.
std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || value > (below_2_63 - 1 - static_cast<std::uint64_t>(c - '0')) / 10) {
      return std::nullopt;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Writes `value` as `width - 1` octal digits and a NUL into `block`.
void put_octal(std::string& block, field f, std::uint64_t value) {
  char text[32];
  std::snprintf(text, sizeof text, "%0*llo", static_cast<int>(f.width - 1), static_cast<unsigned long long>(value));
  std::memcpy(&block[f.at], text, f.width - 1);
  block[f.at + f.width - 1] = '\0';
}

}  // namespace

bool is_zero_block(const unsigned char* block) {
  return std::all_of(block, block + block_bytes, [](unsigned char b) { return b == 0; });
}

std::string read_header(const unsigned char* block, header& out) {
  std::uint64_t stored = 0;
  std::string problem = read_number(block, checksum_field, "checksum", stored);
  if (!problem.empty()) return problem;
  std::uint64_t unsigned_sum = 0;
  std::int64_t signed_sum = 0;
  checksums(block, unsigned_sum, signed_sum);
  if (stored != unsigned_sum && static_cast<std::int64_t>(stored) != signed_sum) {
    return "checksum " + std::to_string(stored) + " does not match the header's bytes (" +
           std::to_string(unsigned_sum) + ")";
  }
  problem = read_number(block, size_field, "size", out.size);
  if (!problem.empty()) return problem;
  out.type = static_cast<char>(block[type_at]);
  out.kind = kind_of(out.type);
  out.name = text_of(block, name_field);
  // POSIX ustar splits a long path into prefix and name; GNU's magic
  // ("ustar  ") uses those bytes for other fields.
  if (std::memcmp(block + magic_field.at, "ustar\0" "00", magic_field.width) == 0) {
    const std::string prefix = text_of(block, prefix_field);
    if (!prefix.empty()) out.name = prefix + "/" + out.name;
  }
  return "";
}

std::string read_pax_records(std::string_view records, std::optional<std::string>& path,
                             std::optional<std::uint64_t>& size) {
  std::size_t at = 0;
  while (at < records.size()) {
    // Padding after the last record.
    if (records.find_first_not_of('\0', at) == std::string_view::npos) break;
    const std::size_t space = records.find(' ', at);
    const std::optional<std::uint64_t> length =
        space == std::string_view::npos || space - at > 20 ? std::nullopt : decimal(records.substr(at, space - at));
    if (!length || *length <= space - at + 1 || *length > records.size() - at) {
      return "pax record at byte " + std::to_string(at) + " has a malformed length";
    }
    const std::string_view record = records.substr(space + 1, *length - (space - at) - 1);
    const std::size_t equals = record.find('=');
    if (record.back() != '\n' || equals == std::string_view::npos) {
      return "pax record at byte " + std::to_string(at) + " is not \"<key>=<value>\" and a line feed";
    }
    const std::string_view key = record.substr(0, equals);
    const std::string_view value = record.substr(equals + 1, record.size() - equals - 2);
    if (key == "path") path = std::string(value);
    if (key == "size") {
      size = decimal(value);
      if (!size) return "pax size \"" + std::string(value.substr(0, 24)) + "\" is no decimal number below 2^63";
    }
    at += static_cast<std::size_t>(*length);
  }
  return "";
}

std::uint64_t padded(std::uint64_t size) { return (size + block_bytes - 1) / block_bytes * block_bytes; }

std::string file_header(const std::string& name, std::uint64_t size) {
  if (name.empty() || name.size() > name_field.width) {
    throw std::invalid_argument("tar member name \"" + name + "\" must have 1 to 100 bytes");
  }
  if (size >= (std::uint64_t{1} << 33)) {
    throw std::invalid_argument("tar member " + name + " of " + std::to_string(size) + " bytes: 8 GiB or more");
  }
  std::string block(block_bytes, '\0');
  std::memcpy(&block[name_field.at], name.data(), name.size());
  put_octal(block, mode_field, 0644);
  put_octal(block, uid_field, 0);
  put_octal(block, gid_field, 0);
  put_octal(block, size_field, size);
  put_octal(block, mtime_field, 0);
  block[type_at] = '0';
  std::memcpy(&block[magic_field.at], "ustar\0" "00", magic_field.width);
  put_octal(block, devmajor_field, 0);
  put_octal(block, devminor_field, 0);
  std::uint64_t sum = 0;
  std::int64_t signed_sum = 0;
  checksums(reinterpret_cast<const unsigned char*>(block.data()), sum, signed_sum);
  // Six digits, a NUL and a space, as archivers write it.
  char text[16];
  std::snprintf(text, sizeof text, "%06llo", static_cast<unsigned long long>(sum));
  std::memcpy(&block[checksum_field.at], text, 6);
  block[checksum_field.at + 6] = '\0';
  block[checksum_field.at + 7] = ' ';
  return block;
}

std::string end_of_archive() { return std::string(2 * block_bytes, '\0'); }

}  // namespace vintrel::tar
