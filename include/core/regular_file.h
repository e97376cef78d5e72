#pragma once

// Whether a path names a regular file, decided before the file is opened.

#include <string>

namespace vintrel {

// What a path names, symbolic links followed.
enum class file_kind {
  missing,  // nothing, or a path whose status cannot be read
  regular,  // a regular file
  other,    // a directory, a FIFO, a device, a socket
};

// The kind of `path`. Readers open only a regular file: opening a FIFO blocks
// until a writer comes, a device such as /dev/zero never ends, and a
// directory opens on Linux and then reads as empty. Safe to call
// concurrently.
file_kind kind_of_file(const std::string& path);

// "" when `path` names a regular file; otherwise `missing_words` when it
// names nothing and `other_words` when it names anything else. Each caller
// words the two problems its own messages use.
std::string regular_file_problem(const std::string& path, const std::string& missing_words,
                                 const std::string& other_words);

}  // namespace vintrel
