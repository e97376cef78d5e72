#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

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

// A value of the wrong type: a bool or float where an integer belongs, None
// or text for a number (TypeError in Python). The message names the value.
class wrong_type_error : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Memory ran out (std::bad_alloc, or OpenCV's out-of-memory error), with the
// message of the failure. A machine out of memory is no bad file: it is
// never recorded as a bad sample and reaches Python as MemoryError.
class memory_exhausted : public std::bad_alloc {
 public:
  explicit memory_exhausted(const std::string& message)
      : message_(std::make_shared<const std::string>(message)) {}
  const char* what() const noexcept override { return message_->c_str(); }

 private:
  std::shared_ptr<const std::string> message_;  // shared: copies cannot throw
};

// What a caught exception says and whether it is memory exhaustion.
struct caught_error {
  std::string message;  // what(), or "unknown error" for a non-standard exception
  bool out_of_memory = false;
};

// Describes `error` (not null): std::bad_alloc and a cv::Exception with the
// code StsNoMem (OpenCV's "Failed to allocate") are memory exhaustion.
caught_error describe_error(const std::exception_ptr& error);

// The one policy of every collector of sample problems: runs `step` and
// returns "" when it returns, otherwise the problem as one line: a
// data_error's own message (it names its file), any other message after
// "<file>: " when `file` is not empty. Memory exhaustion is no problem of
// the sample: it leaves as memory_exhausted and is never returned.
std::string problem_of(const std::function<void()>& step, const std::string& file = std::string());

// The length in bytes of the well-formed UTF-8 sequence that starts at
// text[i] (i < text.size()): 1 for an ASCII byte, 2 to 4 for a multi-byte
// sequence, 0 when the bytes there are no well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a value past U+10FFFF,
// or a sequence cut short by the end of `text`). The one UTF-8 check of the
// library: messages and the JSON syntax scan both use it.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// `text` as a message shows it: every byte that would not print as itself is
// escaped, so a file name from a list file appears exactly, on one line, and
// the message is valid UTF-8. Control characters become \t, \n, \r or \xNN,
// a byte-order mark \ufeff, a backslash \\, and each byte that is not part of
// valid UTF-8 \xNN. Other text, non-ASCII letters included, is unchanged.
std::string printable(const std::string& text);

}  // namespace vintrel
