#pragma once

// The cache folder's files and locks (cached_source.h tells the contract).
//
// An object cached under key K (a hash of its URL) is K.data (its bytes),
// K.meta (its URL, size and version) and K.lock (locked shared by readers,
// exclusive by the one fetching or deleting it); K.part is K.data being
// fetched. .budget.lock serialises the budget's accounting: whoever makes
// room holds it while it counts, deletes and reserves.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vintrel {

// An flock held on a lock file, let go by the destructor. Move-only.
class file_lock {
 public:
  // Waits for the lock, asking `stop` every 20 ms (true: source_stopped
  // naming `url`). Throws data_error when the lock file cannot be opened.
  static file_lock take(const std::string& path, bool exclusive, const std::function<bool()>& stop,
                        const std::string& url);
  // The lock when it is free now, else nullopt.
  static std::optional<file_lock> try_take(const std::string& path, bool exclusive);
  file_lock(file_lock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  file_lock& operator=(file_lock&&) = delete;
  file_lock(const file_lock&) = delete;
  ~file_lock();

 private:
  explicit file_lock(int fd) : fd_(fd) {}
  int fd_;
};

struct cache_paths {
  std::string data, meta, lock, part;
};

// The files of `url`'s object in `dir`.
cache_paths cache_paths_of(const std::string& dir, const std::string& url);

// The lock that serialises the accounting of `dir`.
std::string budget_lock_path(const std::string& dir);

// Holding the budget lock: deletes stale K.part files (no one holds K.lock)
// and least recently used objects nobody holds, until `needed` more bytes
// fit in `budget`, never touching `own` (the caller's object). False when
// they cannot be made to fit.
bool make_room(const std::string& dir, std::uint64_t needed, std::uint64_t budget, const cache_paths& own);

}  // namespace vintrel
