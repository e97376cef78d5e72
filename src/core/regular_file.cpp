// Whether a path names a regular file.

#include "core/regular_file.h"

#include <filesystem>

namespace vintrel {

file_kind kind_of_file(const std::string& path) {
  std::error_code ec;
  // Status follows symbolic links, so a link to a regular file counts as regular; the error_code
  // overload reports failures without throwing.
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  // A status that could not be read (a denied permission, say) does not exist for exists(), so it
  // is reported as missing.
  if (!std::filesystem::exists(status)) return file_kind::missing;
  return std::filesystem::is_regular_file(status) ? file_kind::regular : file_kind::other;
}

std::string regular_file_problem(const std::string& path, const std::string& missing_words,
                                 const std::string& other_words) {
  switch (kind_of_file(path)) {
    case file_kind::regular:
      return "";
    case file_kind::missing:
      return missing_words;
    case file_kind::other:
      break;
  }
  // Empty string means no problem; anything else is the caller's wording.
  return other_words;
}

}  // namespace vintrel
