// Reading small data files whole, with a bound on their size.

#include "core/bounded_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vintrel {

namespace {

// Closes the descriptor when the read is over, whichever way it ends.
class descriptor {
 public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string bound_text(std::size_t max_bytes) {
  return "the bound of " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

std::string read_bounded_file(const std::string& path, std::size_t max_bytes, std::string& text) {
  text.clear();
  // O_NONBLOCK: a FIFO swapped in after the caller's check must not block
  // the open; fstat below refuses it.
  const descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return std::string("cannot be opened: ") + std::strerror(errno);
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return std::string("cannot be read: ") + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  const auto declared = static_cast<unsigned long long>(status.st_size);
  // The size the file system declares refuses a large file before any byte
  // of it is read, a sparse one included.
  if (declared > max_bytes) return "is " + std::to_string(declared) + " bytes, more than " + bound_text(max_bytes);
  text.resize(static_cast<std::size_t>(declared) + 1);
  std::size_t filled = 0;
  // One byte more than the bound tells a file that grew past it.
  while (filled <= max_bytes) {
    if (filled == text.size()) text.resize(std::min(max_bytes + 1, 2 * text.size()));
    const ssize_t got = ::read(file.get(), &text[filled], text.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int error = errno;
      text.clear();
      return std::string("cannot be read: ") + std::strerror(error);
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > max_bytes) {
    text.clear();
    return "grew past " + bound_text(max_bytes) + " while being read";
  }
  text.resize(filled);
  return "";
}

}  // namespace vintrel
