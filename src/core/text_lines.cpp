// Reading a text file line by line.

#include "core/text_lines.h"

#include <fstream>

#include "core/regular_file.h"

namespace vintrel {

// Appends to lines only on success, because lines are gathered in a local vector first, so any
// failure leaves the caller's vector as it was; binary mode keeps a '\r' before '\n' at the end of
// its line.
lines_outcome read_text_lines(const std::string& path, std::vector<std::string>& lines) {
  const file_kind kind = kind_of_file(path);
  if (kind == file_kind::missing) return lines_outcome::missing;
  if (kind == file_kind::other) return lines_outcome::not_regular;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return lines_outcome::cannot_open;
  std::vector<std::string> read;
  std::string line;
  while (std::getline(in, line)) read.push_back(line);
  // At end of file getline sets only failbit and eofbit, so bad() singles out a real read error.
  if (in.bad()) return lines_outcome::cannot_read;
  lines.insert(lines.end(), read.begin(), read.end());
  return lines_outcome::read;
}

}  // namespace vintrel
