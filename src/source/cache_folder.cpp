/*
 * Keeps a cache folder's accounting. Each object's files are named by a 64-bit hash of its URL,
 * and an flock on the object's .lock file tells whether anyone is reading, fetching or deleting
 * it. make_room lists the .data and .part files with their sizes and modification times. It
 * deletes abandoned .part files, then deletes the least recently used objects whose locks are free
 * until the requested bytes fit. cached_source's reserve holds the exclusive budget lock around
 * make_room and the creation of its .part file, so two processes never count the same free space.
 */
#include "cache_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "core/errors.h"
#include "source/byte_source.h"
#include "source/cached_source.h"

namespace vintrel {

namespace {

// FNV-1a, 64 bits, as 16 hex digits: a file name for a URL.
std::string key_of(const std::string& url) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : url) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  char text[17];
  // The low nibble goes into the last digit first, so the text is the hash in big-endian hex,
  // always 16 digits with leading zeros.
  for (int k = 15; k >= 0; --k, hash >>= 4) text[k] = "0123456789abcdef"[hash & 15];
  text[16] = '\0';
  return text;
}

// O_CREAT makes the lock file on first use, and nothing here deletes it, so every process keeps
// locking the same file.
int open_lock_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

struct cached_file {
  std::string key;
  std::uint64_t bytes = 0;
  std::int64_t used_ns = 0;  // modification time: when it was last read
  // True for a .part file, which is a fetch in progress or an abandoned one; false for a .data
  // file.
  bool part = false;
};

std::vector<cached_file> cached_files(const std::string& dir) {
  std::vector<cached_file> files;
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return files;
  while (const dirent* entry = ::readdir(folder)) {
    const std::string name = entry->d_name;
    const bool part = ends_with(name, ".part");
    if (!part && !ends_with(name, ".data")) continue;
    struct stat status {};
    // Skips non-regular entries and names that vanished between readdir and stat.
    if (::stat((dir + "/" + name).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    // Both suffixes are five characters, so dropping five leaves the key. The time is folded into
    // nanoseconds: 12 s and 5 ns give 12000000005.
    files.push_back({name.substr(0, name.size() - 5), static_cast<std::uint64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec, part});
  }
  ::closedir(folder);
  return files;
}

// Deletes `file` when nobody holds its object's lock; true when deleted.
bool delete_if_unused(const std::string& dir, const cached_file& file) {
  // A non-blocking exclusive lock succeeds only when no reader holds it shared and no fetcher
  // holds it. It stays held until return, so nobody can open the object between this check and the
  // unlink.
  const std::optional<file_lock> held = file_lock::try_take(dir + "/" + file.key + ".lock", true);
  if (!held) return false;
  if (file.part) return ::unlink((dir + "/" + file.key + ".part").c_str()) == 0;
  ::unlink((dir + "/" + file.key + ".meta").c_str());
  return ::unlink((dir + "/" + file.key + ".data").c_str()) == 0;
}

}  // namespace

file_lock file_lock::take(const std::string& path, bool exclusive, const std::function<bool()>& stop,
                          const std::string& url) {
  const int fd = open_lock_file(path);
  if (fd < 0) throw data_error(url_for_messages(url) + ": cache lock " + printable(path) + ": " + std::strerror(errno));
  // Wrapped before locking, so any throw below closes the descriptor.
  file_lock held(fd);
  const int how = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Non-blocking attempts repeated every 20 ms, rather than one blocking flock, let `stop` be
  // asked while waiting. EINTR is retried like a busy lock.
  while (::flock(fd, how) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      throw data_error(url_for_messages(url) + ": cache lock " + printable(path) + ": " + std::strerror(errno));
    }
    if (stop && stop()) throw source_stopped(url_for_messages(url) + ": the read was stopped");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return held;
}

std::optional<file_lock> file_lock::try_take(const std::string& path, bool exclusive) {
  const int fd = open_lock_file(path);
  if (fd < 0) return std::nullopt;
  file_lock held(fd);
  // On failure `held` is destroyed, which closes the descriptor.
  if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) return std::nullopt;
  return held;
}

file_lock::~file_lock() {
  if (fd_ >= 0) ::close(fd_);  // closing lets the flock go
}

cache_paths cache_paths_of(const std::string& dir, const std::string& url) {
  const std::string base = dir + "/" + key_of(url);
  return {base + ".data", base + ".meta", base + ".lock", base + ".part"};
}

std::string budget_lock_path(const std::string& dir) { return dir + "/.budget.lock"; }

bool make_room(const std::string& dir, std::uint64_t needed, std::uint64_t budget, const cache_paths& own) {
  std::vector<cached_file> files = cached_files(dir);
  // Strips dir, the slash and the five-character .data suffix. For example, dir "/c" with data
  // "/c/0123456789abcdef.data" (24 characters) gives substr(3, 16).
  const std::string own_key = own.data.substr(dir.size() + 1, own.data.size() - dir.size() - 6);
  std::uint64_t used = 0;
  // Only .data and .part bytes count; .meta and .lock files are never listed.
  for (const cached_file& file : files) used += file.bytes;
  // A .part nobody fetches is a fetch that died with its process.
  for (const cached_file& file : files) {
    if (file.part && file.key != own_key && delete_if_unused(dir, file)) used -= file.bytes;
  }
  // Oldest modification time first; read_cached refreshes that time on every hit.
  std::sort(files.begin(), files.end(),
            [](const cached_file& a, const cached_file& b) { return a.used_ns < b.used_ns; });
  for (const cached_file& file : files) {
    if (used + needed <= budget) break;
    // Locked objects are skipped and the next oldest is tried. The caller's own object is never
    // deleted.
    if (!file.part && file.key != own_key && delete_if_unused(dir, file)) used -= file.bytes;
  }
  // False when every deletable file is gone and the bytes still do not fit.
  return used + needed <= budget;
}

cache_usage cache_usage_of(const std::string& dir) {
  cache_usage usage;
  for (const cached_file& file : cached_files(dir)) {
    usage.bytes += file.bytes;
    // A .part adds its bytes but is not counted as an object.
    if (!file.part) ++usage.objects;
  }
  return usage;
}

}  // namespace vintrel
