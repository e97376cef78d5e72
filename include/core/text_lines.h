#pragma once

// Reading a text file line by line: the list files and class-name files of
// every dataset format.

#include <string>
#include <vector>

namespace vintrel {

// What became of reading a line file.
enum class lines_outcome { read, missing, not_regular, cannot_open, cannot_read };

// Appends every line of `path` to `lines` exactly as read: split at line
// feeds only (a carriage return stays in its line), empty lines kept, and
// nothing after a final line feed. Appends nothing unless the outcome is
// `read`; a path that is not a regular file (see kind_of_file) is never
// opened. Safe to call concurrently.
lines_outcome read_text_lines(const std::string& path, std::vector<std::string>& lines);

}  // namespace vintrel
