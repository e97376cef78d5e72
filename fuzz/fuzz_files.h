#pragma once

// A private temporary folder for one fuzzing process, removed at exit, and
// byte-exact file writing.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

// Ends the run as a crash (libFuzzer saves the input) when `condition` fails.
#define FUZZ_CHECK(condition)                                                 \
  do {                                                                        \
    if (!(condition)) {                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
                   #condition);                                               \
      std::abort();                                                           \
    }                                                                         \
  } while (false)

namespace fuzz_files {

// The folder, created on first use.
inline const std::filesystem::path& folder() {
  static const std::filesystem::path made = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vintrel-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder(), ec);
    });
    return std::filesystem::path(pattern);
  }();
  return made;
}

inline std::string path_of(const std::string& name) { return (folder() / name).string(); }

// Replaces the file `name` in the folder with `size` bytes of `data`.
inline std::string write(const std::string& name, const char* data, std::size_t size) {
  const std::string path = path_of(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  out.close();
  if (!out) std::abort();
  return path;
}

// True when every byte of `text` is printable or a line feed: what a message
// built with printable() must look like.
inline bool has_no_control_bytes_but_line_feeds(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\n') || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace fuzz_files
