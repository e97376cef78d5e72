#pragma once

// A local cache of remote objects on disk, as a byte_source decorator: the
// first read of an object fetches it whole into the cache folder (written
// to a temporary file, then renamed), later reads are local. Local files
// are never wrapped: open_byte_source reads them in place.
//
// Contract:
// - Several processes (and threads) on one machine share a folder safely
//   through file locks (flock): one object is fetched by one of them while
//   the others wait for it, never twice at once.
// - The folder's cached bytes (objects and objects being fetched) never
//   exceed `bytes`; room is made by deleting the least recently used
//   objects that nobody is reading or fetching. When no room can be made
//   (everything else in use), the read goes to the remote object directly,
//   uncached: the cache never makes a reader wait for another to finish.
// - An object whose size or version differs from the remote's (a corrupted
//   or outdated file) is fetched again before it is used.
// - Every wait for a lock asks `stop` every 50 ms at most; true abandons
//   the read with source_stopped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "source/byte_source.h"
#include "source/environment.h"

namespace vintrel {

struct cache_settings {
  std::string dir;             // the cache folder (made when missing)
  std::uint64_t bytes = 0;     // the budget of cached bytes
  std::function<bool()> stop;  // see above; may be empty
};

// $XDG_CACHE_HOME/vintrel, else $HOME/.cache/vintrel. Throws
// std::invalid_argument when neither variable is set.
std::string default_cache_dir(const environment& env);

// Wraps `remote`. Throws std::invalid_argument naming the URL when the
// budget is smaller than the object (it must hold one whole object), or
// when the folder cannot be made.
std::shared_ptr<const byte_source> cached_source(std::shared_ptr<const byte_source> remote,
                                                 const cache_settings& settings);

// The cached bytes in `dir` (objects and objects being fetched) and the
// number of whole objects.
struct cache_usage {
  std::uint64_t bytes = 0;
  std::size_t objects = 0;
};
cache_usage cache_usage_of(const std::string& dir);

}  // namespace vintrel
