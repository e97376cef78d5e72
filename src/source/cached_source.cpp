// Remote objects kept in a local cache folder (cached_source.h).

#include "source/cached_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "cache_folder.h"
#include "core/errors.h"

namespace vintrel {

namespace {

// How much of an object one step of a fetch holds in memory.
constexpr std::size_t fetch_chunk = 8 << 20;

// Owns a POSIX descriptor and closes it on destruction. It is movable, so reserve can return one
// inside an optional.
class file_descriptor {
 public:
  explicit file_descriptor(int fd) : fd_(fd) {}
  ~file_descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor(file_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The expected .meta content. Because it holds size and version, a copy of another version of the
// same URL fails the check in read_cached and is fetched again.
std::string meta_text(const byte_source& remote) {
  return "vintrel cache 1\n" + remote.url() + "\n" + std::to_string(remote.size()) + "\n" + remote.version() + "\n";
}

// Reads a file of at most 4096 bytes in one pread. The buffer is one byte larger, so a read that
// fills it means the file is too big and gives nullopt, as a missing file does.
std::optional<std::string> small_file(const std::string& path) {
  const file_descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text(4096 + 1, '\0');
  const ssize_t got = ::pread(fd.get(), &text[0], text.size(), 0);
  if (got < 0 || static_cast<std::size_t>(got) == text.size()) return std::nullopt;
  text.resize(static_cast<std::size_t>(got));
  return text;
}

// Loops because pwrite may write fewer bytes than asked. EINTR retries, while zero or an error
// throws with `what` naming the object.
void write_all(int fd, const char* data, std::size_t length, std::uint64_t offset, const std::string& what) {
  std::size_t done = 0;
  while (done < length) {
    const ssize_t wrote = ::pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) throw data_error(what + ": cannot write to the cache: " + std::strerror(errno));
    done += static_cast<std::size_t>(wrote);
  }
}

// Serves reads of `remote` from the cached copy. On the first miss it fetches the whole object
// into the cache under the object's exclusive lock.
class cached final : public byte_source {
 public:
  cached(std::shared_ptr<const byte_source> remote, cache_settings settings)
      : remote_(std::move(remote)),
        settings_(std::move(settings)),
        paths_(cache_paths_of(settings_.dir, remote_->url())),
        shown_url_(url_for_messages(remote_->url())),
        meta_(meta_text(*remote_)) {}

  const std::string& url() const override { return remote_->url(); }
  std::uint64_t size() const override { return remote_->size(); }
  const std::string& version() const override { return remote_->version(); }

  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    // Written as length > size - offset so that offset + length cannot overflow: with size 100,
    // offset 90 and length 20, 20 > 10 throws.
    if (offset > size() || length > size() - offset) {
      throw data_error(shown_url_ + ": range " + std::to_string(offset) + " + " + std::to_string(length) +
                       " is past its end (" + std::to_string(size()) + " bytes)");
    }
    {
      // The shared lock lives in its own scope and is released before the exclusive one is taken.
      // flock locks belong to each open file, so asking for an exclusive lock on a second
      // descriptor while holding a shared one would wait on itself forever.
      const file_lock reading = file_lock::take(paths_.lock, false, settings_.stop, url());
      if (read_cached(offset, length, out)) return;
    }
    const file_lock fetching = file_lock::take(paths_.lock, true, settings_.stop, url());
    // Another reader may have fetched it while this one waited.
    if (read_cached(offset, length, out)) return;
    // With no room in the budget, this read goes straight to the remote and nothing is cached.
    if (!fetch()) {
      remote_->read(offset, length, out);
      return;
    }
    // A successful fetch whose copy still cannot be read is an error, not a retry.
    if (!read_cached(offset, length, out)) {
      throw data_error(shown_url_ + ": the cached copy in " + printable(settings_.dir) + " cannot be read");
    }
  }

 private:
  // Reads from the cached copy when it is there and is this version of the
  // object; false otherwise. The caller holds the object's lock.
  bool read_cached(std::uint64_t offset, std::size_t length, std::string& out) const {
    const file_descriptor fd(::open(paths_.data.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    // A size other than the remote's means the copy is missing, partial or for other bytes.
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_size) != size()) {
      return false;
    }
    // A missing, oversized or different .meta is a miss; that covers another URL with the same key
    // and another version of this one.
    if (small_file(paths_.meta) != meta_) return false;
    out.resize(length);
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ::pread(fd.get(), &out[done], length - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // A short file or a read error is a miss, and `out` may then hold partial content.
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    // Its time of use, for the least-recently-used order.
    ::futimens(fd.get(), nullptr);
    return true;
  }

  // Fetches the whole object into the cache; false when no room can be
  // made for it. The caller holds the object's lock exclusively.
  bool fetch() const {
    ::unlink(paths_.data.c_str());
    ::unlink(paths_.meta.c_str());
    ::unlink(paths_.part.c_str());
    // The old files were unlinked just above, so make_room does not count their bytes against this
    // object's reservation.
    std::optional<file_descriptor> part = reserve();
    if (!part) return false;
    try {
      std::string chunk;
      // Chunks of at most 8 MiB bound memory: a 20 MiB object is read as 8, 8 and 4 MiB.
      for (std::uint64_t offset = 0; offset < size(); offset += chunk.size()) {
        remote_->read(offset, static_cast<std::size_t>(std::min<std::uint64_t>(fetch_chunk, size() - offset)), chunk);
        write_all(part->get(), chunk.data(), chunk.size(), offset, shown_url_);
      }
      // The data is synced and .meta written before the rename, so a .data name appears only for a
      // complete copy that read_cached can check.
      if (::fdatasync(part->get()) != 0) throw data_error(shown_url_ + ": cannot write to the cache: " + std::strerror(errno));
      write_meta();
      if (::rename(paths_.part.c_str(), paths_.data.c_str()) != 0) {
        throw data_error(shown_url_ + ": cannot write to the cache: " + std::strerror(errno));
      }
    } catch (...) {
      ::unlink(paths_.part.c_str());
      ::unlink(paths_.meta.c_str());
      // The partial files are removed before the error propagates, so no half-written object stays
      // counted against the budget.
      throw;
    }
    return true;
  }

  // Under the budget's lock: room for the object, and its .part file at
  // full size, so that others count it from now on.
  std::optional<file_descriptor> reserve() const {
    // The budget lock is held only while room is made and the .part file is sized. It is released
    // on return, before the download starts.
    const file_lock budget = file_lock::take(budget_lock_path(settings_.dir), true, settings_.stop, url());
    if (!make_room(settings_.dir, size(), settings_.bytes, paths_)) return std::nullopt;
    file_descriptor part(::open(paths_.part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // Sizing the .part to the full object makes other processes' make_room count its whole size
    // from now on.
    if (part.get() < 0 || ::ftruncate(part.get(), static_cast<off_t>(size())) != 0) {
      throw data_error(shown_url_ + ": cannot write to the cache " + printable(settings_.dir) + ": " + std::strerror(errno));
    }
    return part;
  }

  // Writes to a temporary name and renames it over .meta, so a reader sees either the old file or
  // the complete new one.
  void write_meta() const {
    const std::string temporary = paths_.meta + ".part";
    {
      const file_descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd.get() < 0) throw data_error(shown_url_ + ": cannot write to the cache: " + std::strerror(errno));
      write_all(fd.get(), meta_.data(), meta_.size(), 0, shown_url_);
    }
    if (::rename(temporary.c_str(), paths_.meta.c_str()) != 0) {
      throw data_error(shown_url_ + ": cannot write to the cache: " + std::strerror(errno));
    }
  }

  std::shared_ptr<const byte_source> remote_;
  cache_settings settings_;
  cache_paths paths_;
  std::string shown_url_;
  // Computed once at construction and compared byte for byte with the .meta file on each cached
  // read.
  std::string meta_;
};

}  // namespace

// XDG_CACHE_HOME is used only when it is an absolute path; HOME is used as given. With
// HOME=/home/u and no XDG_CACHE_HOME, the result is /home/u/.cache/vintrel.
std::string default_cache_dir(const environment& env) {
  const std::optional<std::string> xdg = env("XDG_CACHE_HOME");
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') return *xdg + "/vintrel";
  const std::optional<std::string> home = env("HOME");
  if (home && !home->empty()) return *home + "/.cache/vintrel";
  throw std::invalid_argument("cache_dir: neither XDG_CACHE_HOME nor HOME is set; name a cache_dir");
}

std::shared_ptr<const byte_source> cached_source(std::shared_ptr<const byte_source> remote,
                                                 const cache_settings& settings) {
  const std::string shown = url_for_messages(remote->url());
  // make_room could never fit an object larger than the whole budget, so it is refused here
  // instead of on every read.
  if (remote->size() > settings.bytes) {
    throw std::invalid_argument(shown + ": cache_bytes " + std::to_string(settings.bytes) +
                                " is smaller than the object (" + std::to_string(remote->size()) +
                                " bytes); the cache holds whole objects: raise cache_bytes or turn the cache off");
  }
  std::error_code failed;
  // The error_code overload reports failure instead of throwing. is_directory also checks the
  // outcome, so a path that did not become a directory is refused.
  std::filesystem::create_directories(settings.dir, failed);
  if (failed || !std::filesystem::is_directory(settings.dir)) {
    throw std::invalid_argument(shown + ": cache_dir " + printable(settings.dir) + " cannot be made" +
                                (failed ? ": " + failed.message() : std::string()));
  }
  return std::make_shared<const cached>(std::move(remote), settings);
}

}  // namespace vintrel
