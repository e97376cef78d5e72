#pragma once

#include <stdexcept>
#include <string>

// Error kinds of the loader. Besides these, std::invalid_argument marks a bad
// argument value (ValueError in Python) and std::out_of_range a batch that
// reaches outside the list (IndexError).

namespace vintrel {

// A list or class-name file that cannot be opened (FileNotFoundError).
class file_missing_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One or more samples of a batch could not be loaded: missing or undecodable
// images, unreadable or malformed annotations, unknown class names. The
// message names every file and its problem, one per line (vintrel.DataError).
class data_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` as a message shows it: every byte that would not print as itself is
// escaped, so a file name from a list file appears exactly, on one line, and
// the message is valid UTF-8. Control characters become \t, \n, \r or \xNN,
// a byte-order mark \ufeff, a backslash \\, and each byte that is not part of
// valid UTF-8 \xNN. Other text, non-ASCII letters included, is unchanged.
std::string printable(const std::string& text);

}  // namespace vintrel
