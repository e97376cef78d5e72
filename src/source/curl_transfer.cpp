#include "curl_transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/mutex.h"

namespace vintrel {

namespace {

constexpr std::size_t error_body_limit = 16 * 1024;
constexpr int poll_slice_ms = 50;
constexpr std::size_t idle_connections_kept = 16;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("libcurl cannot start");
  });
}

// An easy handle and the multi handle that drives it (and keeps its
// connections alive between requests).
struct connection {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  pid_t owner = 0;
  connection() : easy(curl_easy_init()), multi(curl_multi_init()), owner(::getpid()) {
    if (easy == nullptr || multi == nullptr) throw std::runtime_error("libcurl cannot make a transfer handle");
  }
  ~connection() {
    // A child after fork() must not close (or say goodbye on) its parent's
    // sockets: its inherited handles are left alone.
    if (owner != ::getpid()) return;
    curl_multi_cleanup(multi);
    curl_easy_cleanup(easy);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
};

// Idle connections, for any host; made on demand, at most a few kept.
class connection_pool {
 public:
  std::unique_ptr<connection> take() {
    {
      mutex_lock hold(mu_);
      while (!idle_.empty()) {
        std::unique_ptr<connection> one = std::move(idle_.back());
        idle_.pop_back();
        if (one->owner == ::getpid()) return one;
        one.release();  // a parent's, after fork(): deliberately leaked
      }
    }
    return std::make_unique<connection>();
  }
  void give_back(std::unique_ptr<connection> one) {
    mutex_lock hold(mu_);
    if (idle_.size() < idle_connections_kept) idle_.push_back(std::move(one));
  }

 private:
  mutex mu_;
  std::vector<std::unique_ptr<connection>> idle_ GUARDED_BY(mu_);
};

// Never destroyed: a thread may still return a connection while statics go.
connection_pool& pool() {
  static connection_pool* const shared = new connection_pool;
  return *shared;
}

struct transfer_state {
  const body_sink* sink;
  http_response* response;
  bool sink_full = false;
  std::uint64_t seen = 0;  // 2xx body bytes seen (skipped or kept)
};

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<transfer_state*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue): its own headers.
    state.response->headers.clear();
    const std::size_t space = line.find(' ');
    state.response->status = space == std::string::npos ? 0 : std::atol(line.c_str() + space + 1);
    return size * count;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::size_t value = colon + 1;
    while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
    state.response->headers[lowercase(line.substr(0, colon))] = line.substr(value);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& state = *static_cast<transfer_state*>(user);
  const std::size_t bytes = size * count;
  http_response& response = *state.response;
  if (response.status < 200 || response.status >= 300) {
    const std::size_t room = error_body_limit - std::min(error_body_limit, response.error_body.size());
    response.error_body.append(data, std::min(room, bytes));
    return bytes;
  }
  const body_sink& sink = *state.sink;
  const std::uint64_t skip = response.status == 200 ? sink.skip_if_whole : 0;
  // The part of this piece at or past `skip`, up to the sink's room.
  const std::uint64_t start = state.seen < skip ? std::min<std::uint64_t>(skip - state.seen, bytes) : 0;
  state.seen += bytes;
  const std::size_t keep = std::min<std::size_t>(bytes - start, sink.capacity - response.delivered);
  if (keep > 0) std::memcpy(sink.dest + response.delivered, data + start, keep);
  response.delivered += keep;
  if (response.delivered == sink.capacity && sink.capacity > 0) {
    // Everything wanted is here: a server that sends more (one that
    // ignored the range) is cut off.
    state.sink_full = true;
    return keep + start == bytes ? bytes : 0;
  }
  return bytes;
}

bool retryable(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

struct header_list {
  curl_slist* list = nullptr;
  ~header_list() { curl_slist_free_all(list); }
  void add(const std::string& header) {
    curl_slist* grown = curl_slist_append(list, header.c_str());
    if (grown == nullptr) throw std::bad_alloc();
    list = grown;
  }
};

void set_options(CURL* easy, const http_request& request, header_list& headers, transfer_state& state,
                 char* error_text) {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "vintrel");
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  // The object's own bytes: no content coding, no dot segments removed
  // from a key that has them.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  // A stall: under one byte a second for the stall time.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>((request.stall_timeout.count() + 999) / 1000)));
  if (request.head) curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  if (request.ranged) {
    headers.add("Range: bytes=" + std::to_string(request.first) + "-" + std::to_string(request.last));
  }
  for (const std::string& header : request.headers) headers.add(header);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
  if (!request.sigv4.empty()) {
    curl_easy_setopt(easy, CURLOPT_AWS_SIGV4, request.sigv4.c_str());
    curl_easy_setopt(easy, CURLOPT_USERNAME, request.key_id.c_str());
    curl_easy_setopt(easy, CURLOPT_PASSWORD, request.secret.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
}

// Drives the transfer in slices of at most 50 ms, asking `stop` between
// them. The result of the transfer, or nullopt-like CURLE_ABORTED_BY_CALLBACK
// when stopped.
CURLcode drive(connection& one, const std::function<bool()>& stop, bool& stopped) {
  curl_multi_add_handle(one.multi, one.easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(one.multi, &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      result = CURLE_GOT_NOTHING;
      while (CURLMsg* message = curl_multi_info_read(one.multi, &left)) {
        if (message->msg == CURLMSG_DONE) result = message->data.result;
      }
      break;
    }
    if (stop && stop()) {
      stopped = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(one.multi, nullptr, 0, poll_slice_ms, nullptr);
  }
  curl_multi_remove_handle(one.multi, one.easy);
  return result;
}

}  // namespace

http_response perform(const http_request& request, const body_sink& sink, const std::function<bool()>& stop) {
  global_init();
  http_response response;
  if (stop && stop()) {
    response.stopped = true;
    return response;
  }
  transfer_state state{&sink, &response};
  std::unique_ptr<connection> one = pool().take();
  header_list headers;
  char error_text[CURL_ERROR_SIZE] = {0};
  set_options(one->easy, request, headers, state, error_text);
  bool stopped = false;
  const CURLcode code = drive(*one, stop, stopped);
  response.stopped = stopped;
  response.transferred = code == CURLE_OK || (code == CURLE_WRITE_ERROR && state.sink_full);
  if (!response.transferred && !stopped) {
    response.retryable_failure = retryable(code);
    response.failure = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  }
  // The credentials do not stay in a handle that waits in the pool.
  curl_easy_reset(one->easy);
  pool().give_back(std::move(one));
  return response;
}

}  // namespace vintrel
