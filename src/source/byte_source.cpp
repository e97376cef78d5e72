// Byte sources by URL: local files here, the remote schemes through
// http_source.cpp, the cache through cached_source.cpp.

#include "source/byte_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "core/errors.h"
#include "source/cached_source.h"
#include "source/environment.h"
#include "source/http_source.h"

namespace vintrel {

namespace {

// The size and modification time of an open file, as its version.
std::string version_of(const struct stat& status) {
  return std::to_string(status.st_size) + "@" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec);
}

// Reads a local regular file through one descriptor opened at construction. The size and version
// are fixed at that point, and each read checks that the file still has that version.
class file_source final : public byte_source {
 public:
  file_source(std::string url, const std::string& path) : url_(std::move(url)) {
    // O_NONBLOCK: a FIFO put in the file's place must not block the open;
    // the status check below refuses it.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) {
      // A missing file gets its own error type, so callers can tell it apart from other open
      // failures.
      if (errno == ENOENT) throw file_missing_error(printable(url_) + ": no such file");
      throw data_error(printable(url_) + ": cannot be opened: " + std::strerror(errno));
    }
    struct stat status {};
    // Directories, FIFOs, sockets and devices fail this check.
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
      ::close(fd_);
      throw data_error(printable(url_) + ": not a regular file");
    }
    size_ = static_cast<std::uint64_t>(status.st_size);
    version_ = version_of(status);
  }
  ~file_source() override { ::close(fd_); }
  file_source(const file_source&) = delete;
  file_source& operator=(const file_source&) = delete;

  const std::string& url() const override { return url_; }
  std::uint64_t size() const override { return size_; }
  const std::string& version() const override { return version_; }

  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    // Written so that offset + length cannot overflow. With size 100, offset 90 and length 20, the
    // read fails because 20 > 10. A zero-length read at offset 100 passes.
    if (offset > size_ || length > size_ - offset) {
      throw data_error(printable(url_) + ": range " + std::to_string(offset) + " + " + std::to_string(length) +
                       " is past its end (" + std::to_string(size_) + " bytes)");
    }
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
      // pread may return fewer bytes than asked, so the loop goes on from where it stopped and
      // retries after EINTR. A return of 0, meaning the file ended before size_, is an error.
      const ssize_t got = ::pread(fd_, &out[done], length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        const std::string why = got < 0 ? std::strerror(errno) : "it ended early";
        throw data_error(printable(url_) + ": cannot be read at " + std::to_string(offset + done) + ": " + why);
      }
      done += static_cast<std::size_t>(got);
    }
    // A file replaced or rewritten since it was opened is not read as one.
    struct stat status {};
    if (::fstat(fd_, &status) != 0 || version_of(status) != version_) {
      throw data_error(printable(url_) + ": changed while it was being read");
    }
  }

 private:
  std::string url_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string version_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decoded(const std::string& text, const std::string& url) {
  std::string out;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (text[k] != '%') {
      out += text[k];
      continue;
    }
    // Needs two hex digits after '%': "%2F" becomes '/', while a "%2" at the end or "%G1" throws.
    const int high = k + 2 < text.size() ? hex_digit(text[k + 1]) : -1;
    const int low = high >= 0 ? hex_digit(text[k + 2]) : -1;
    if (low < 0) throw std::invalid_argument(printable(url) + ": malformed percent escape");
    out += static_cast<char>(high * 16 + low);
    k += 2;
  }
  return out;
}

// The scheme of `url` ("" for a plain path): letters before "://".
std::string scheme_of(const std::string& url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  for (std::size_t k = 0; k < colon; ++k) {
    const char c = url[k];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return url.substr(0, colon);
}

}  // namespace

bool is_local_url(const std::string& url) {
  const std::string scheme = scheme_of(url);
  return scheme.empty() || scheme == "file";
}

std::string local_path_of(const std::string& url) {
  const std::string scheme = scheme_of(url);
  if (scheme.empty()) return url;
  if (scheme != "file") throw std::invalid_argument(printable(url) + ": not a local file URL");
  const std::string rest = url.substr(7);
  // file:///path or file://localhost/path; any other host is not this machine.
  const std::size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  if (slash == std::string::npos || (!host.empty() && host != "localhost")) {
    throw std::invalid_argument(printable(url) + ": a file URL must name a path on this machine");
  }
  return percent_decoded(rest.substr(slash), url);
}

std::string url_for_messages(const std::string& url) {
  std::string shown = url;
  const std::size_t authority = scheme_of(url).empty() ? std::string::npos : url.find("://") + 3;
  if (authority != std::string::npos) {
    const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
    const std::size_t at = url.rfind('@', end - 1);
    const std::size_t colon = url.find(':', authority);
    // A user name without ':' stays visible; only what follows the colon is masked.
    if (at != std::string::npos && at >= authority && colon < at) {
      shown = url.substr(0, colon + 1) + "***" + url.substr(at);
    }
  }
  const std::size_t query = shown.find('?');
  if (query != std::string::npos) {
    std::string kept = shown.substr(0, query + 1);
    const std::string rest = shown.substr(query + 1);
    for (std::size_t start = 0; start <= rest.size();) {
      const std::size_t amp = std::min(rest.find('&', start), rest.size());
      const std::string pair = rest.substr(start, amp - start);
      const std::size_t equals = pair.find('=');
      kept += (equals == std::string::npos ? pair : pair.substr(0, equals + 1) + "***");
      if (amp < rest.size()) kept += '&';
      start = amp + 1;
    }
    shown = kept;
  }
  return printable(shown);
}

std::shared_ptr<const byte_source> open_byte_source(const std::string& url) {
  return open_byte_source(url, source_options{});
}

std::shared_ptr<const byte_source> open_byte_source(const std::string& url, const source_options& options) {
  std::string scheme = scheme_of(url);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Local files are read in place: never copied into the cache.
  if (scheme.empty() || scheme == "file") return std::make_shared<const file_source>(url, local_path_of(url));
  std::shared_ptr<const byte_source> remote;
  if (scheme == "http" || scheme == "https") {
    remote = open_http_source(http_target_of(url), options);
  } else if (scheme == "s3") {
    remote = open_http_source(s3_target_of(url, options), options);
  } else {
    throw std::invalid_argument(url_for_messages(url) + ": unsupported URL scheme '" + printable(scheme_of(url)) + "'");
  }
  // A cache_bytes of 0 returns the remote source unwrapped. Otherwise the source is wrapped in the
  // cache, with the directory from the options or the environment's default, and the stop hook is
  // passed on.
  if (options.cache_bytes == 0) return remote;
  const std::string dir = options.cache_dir.empty() ? default_cache_dir(process_environment()) : options.cache_dir;
  return cached_source(std::move(remote), cache_settings{dir, options.cache_bytes, options.stop});
}

}  // namespace vintrel
