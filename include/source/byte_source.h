#pragma once

// Byte sources: a read-only object named by a URL, read by ranges: a local
// file (a plain path or file://), an http:// or https:// object, or an S3
// object (s3://bucket/key). The shard readers see only this interface, so a
// local shard and one in a bucket give the same samples.
//
// Remote sources retry what may pass (timeouts, resets, 5xx, S3's SlowDown)
// with growing, jittered waits, continuing an interrupted transfer from the
// byte it reached, for at most source_options::retry_time without progress;
// they refuse at once what will not pass (403, 404). A remote object
// replaced while it is read (its ETag changed) is an error naming the URL.
// docs/remote-data.md tells the credentials, the endpoint, the cache and the
// retries as a user sets them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace vintrel {

// One object's bytes. Implementations are safe to read concurrently.
class byte_source {
 public:
  virtual ~byte_source() = default;
  // The URL as the user wrote it, for messages (never a secret in it).
  virtual const std::string& url() const = 0;
  // The object's size in bytes, known once it is opened.
  virtual std::uint64_t size() const = 0;
  // A tag that changes when the object is replaced (a file: its size and
  // modification time); reads check it, so a replaced object is an error
  // naming it, never a silent mix of two versions.
  virtual const std::string& version() const = 0;
  // Reads `length` bytes at `offset` into `out` (resized to `length`).
  // Throws data_error "<url>: <problem>" for a range past the end, an
  // object that changed since it was opened, or a read that fails.
  virtual void read(std::uint64_t offset, std::size_t length, std::string& out) const = 0;
};

// A read abandoned because the caller's stop hook (source_options::stop)
// said so: "<url>: the read was stopped". Not a fault of the data.
class source_stopped : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How remote objects are reached; local files ignore all of it. No field
// holds a secret: credentials come from the environment or the shared
// credentials file (docs/remote-data.md), so options can be shown, copied
// and saved.
struct source_options {
  // S3's endpoint, e.g. "http://127.0.0.1:8333": objects are then addressed
  // path-style (<endpoint>/<bucket>/<key>). Empty: AWS_ENDPOINT_URL_S3 or
  // AWS_ENDPOINT_URL, else AWS itself, addressed virtual-hosted style.
  std::string endpoint_url;
  // S3's region. Empty: AWS_REGION, AWS_DEFAULT_REGION, the profile's
  // region, else us-east-1.
  std::string region;
  // The shared-credentials profile. Empty: AWS_PROFILE, else "default".
  std::string profile;
  // How long one open or read keeps retrying a failure without receiving a
  // byte, waits included; then the error names the URL and the last status.
  std::chrono::milliseconds retry_time{60000};
  // The first wait after a failure; each later one may double, up to
  // max_retry_wait, and is drawn at random below that (jitter).
  std::chrono::milliseconds first_retry_wait{100};
  std::chrono::milliseconds max_retry_wait{5000};
  // Connecting longer than this fails the attempt (retried).
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that receives nothing for this long is a stall (retried).
  std::chrono::milliseconds stall_timeout{30000};
  // The local cache of remote objects (cached_source.h): off when
  // cache_bytes is 0. cache_dir empty: $XDG_CACHE_HOME/vintrel, else
  // ~/.cache/vintrel.
  std::string cache_dir;
  std::uint64_t cache_bytes = 0;
  // The stop hook: called often (every 50 ms at least) from a blocking
  // transfer, a wait between retries or a wait for the cache, on the reading
  // thread; true abandons the read with source_stopped. Must be cheap and
  // safe to call from several threads at once (an atomic flag's load).
  std::function<bool()> stop;
};

// `url` as a message may show it: a password in it and the values of its
// query (a presigned URL's signature and token) replaced by "***", bytes
// that would not print escaped.
std::string url_for_messages(const std::string& url);

// Whether `url` names a local file: a plain path or a file:// URL.
bool is_local_url(const std::string& url);

// The local path of a plain path or a file:// URL ("file:///a/b" is "/a/b",
// percent escapes decoded). Throws std::invalid_argument naming `url` for
// another scheme or a file:// URL with a host.
std::string local_path_of(const std::string& url);

// Opens the object `url` names, with the default source_options (below).
// A plain path or a file:// URL: throws file_missing_error
// "<url>: no such file" for a missing file, data_error
// "<url>: not a regular file" for a directory or FIFO, and
// std::invalid_argument "<url>: unsupported URL scheme '<scheme>'" for a
// scheme no source reads.
std::shared_ptr<const byte_source> open_byte_source(const std::string& url);

// As above, and http://, https:// and s3:// URLs, reached as `options` say
// and kept in the local cache when options.cache_bytes is not 0. The
// object's size and version are asked for here (one request, retried as
// reads are). Throws file_missing_error for a 404, data_error naming the URL
// and what to check for a 403 or once retries give up, std::invalid_argument
// for a malformed URL, unknown profile, or a cache too small for the object,
// and source_stopped when options.stop said so.
std::shared_ptr<const byte_source> open_byte_source(const std::string& url, const source_options& options);

}  // namespace vintrel
