#pragma once

// One HTTP request through libcurl, interruptible, on a connection kept
// from earlier requests. The remote sources' only contact with libcurl.
//
// Contract: perform() may be called from any thread; each call takes an
// idle connection from a process-wide pool (or makes one) and gives it back
// afterwards, so requests to one host reuse its connections and TLS
// sessions. A forked child never uses its parent's connections.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vintrel {

struct http_request {
  std::string url;
  bool head = false;         // HEAD instead of GET
  bool ranged = false;       // sends "Range: bytes=first-last"
  std::uint64_t first = 0;   // the range's first byte
  std::uint64_t last = 0;    // and its last, included
  std::vector<std::string> headers;  // "Name: value"
  bool follow_redirects = false;
  // SigV4 signing ("aws:amz:<region>:s3") with these keys; empty: unsigned.
  std::string sigv4;
  std::string key_id;
  std::string secret;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds stall_timeout{30000};
};

// Where a 2xx body goes: its first `capacity` bytes are copied to dest;
// once they are there the transfer ends, as complete. A 200 answer to a
// range request (a server that ignores ranges) is the whole object: its
// first `skip_if_whole` bytes are passed over.
struct body_sink {
  char* dest = nullptr;
  std::size_t capacity = 0;
  std::uint64_t skip_if_whole = 0;
};

struct http_response {
  bool transferred = false;    // the request completed (or the sink filled)
  bool stopped = false;        // the stop hook ended it
  bool retryable_failure = false;  // a timeout, reset or refused connection
  std::string failure;         // libcurl's words when it did not complete
  long status = 0;             // the last response's status
  std::map<std::string, std::string> headers;  // its headers, names lowercased
  std::string error_body;      // a non-2xx body, its first 16 KiB
  std::size_t delivered = 0;   // bytes copied to the sink
};

// Sends `request`, calling `stop` every 50 ms at most; true ends the
// transfer at once (response.stopped). Never throws for a network failure
// (it is described in the response); throws std::runtime_error only when
// libcurl cannot be set up at all.
http_response perform(const http_request& request, const body_sink& sink, const std::function<bool()>& stop);

}  // namespace vintrel
