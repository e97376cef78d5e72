// HTTP(S) and S3 objects as byte sources.

#include "source/http_source.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "curl_transfer.h"
#include "source/retry_schedule.h"

namespace vintrel {

namespace {

// SHA-256 of an empty payload: S3 wants the payload's hash signed, and
// every request here is a GET or HEAD without a body.
constexpr const char* empty_payload_hash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Returns the named header's value, or an empty string when the response lacks it, so callers test
// for emptiness rather than presence.
std::string header_of(const http_response& response, const std::string& name) {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? "" : found->second;
}

// The text between <tag> and </tag> in an S3 error body ("" without one).
std::string xml_field(const std::string& body, const std::string& tag) {
  // Finds the first opening tag; start skips its '<', the tag and '>', so for tag "Code" found at
  // position 10 the text starts at 16.
  const std::size_t open = body.find("<" + tag + ">");
  if (open == std::string::npos) return "";
  const std::size_t start = open + tag.size() + 2;
  const std::size_t close = body.find("</" + tag + ">", start);
  if (close == std::string::npos) return "";
  // Caps the extracted text at 200 bytes so a long server message stays short inside an error.
  return body.substr(start, std::min<std::size_t>(close - start, 200));
}

// "bytes a-b/total" (or "bytes */total"): the first byte and the total.
struct content_range {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> total;
};

// Parses the decimal digits starting at `at` and stops at the first non-digit; gives nullopt when
// no digit starts there or the value would overflow.
std::optional<std::uint64_t> number_at(const std::string& text, std::size_t at) {
  if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
  std::uint64_t value = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    // Rejects before multiplying whenever value*10+9 could pass UINT64_MAX, so the check itself
    // never overflows.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[at] - '0');
  }
  return value;
}

// For "bytes 100-199/5000", first becomes 100 (the digits right after the six-character prefix)
// and total 5000 (the digits after the slash); text not starting with "bytes " leaves both empty.
content_range parse_content_range(const std::string& text) {
  content_range out;
  if (text.rfind("bytes ", 0) != 0) return out;
  out.first = number_at(text, 6);
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) out.total = number_at(text, slash + 1);
  return out;
}

// Timeouts (408), throttling (429) and every 5xx are retried; refusal_or_reason decides the other
// statuses.
bool retryable_status(long status) { return status == 408 || status == 429 || status >= 500; }

// Formats a duration in seconds with one decimal, so 1500 ms becomes "1.5 s".
std::string seconds_text(std::chrono::steady_clock::duration spent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(spent).count());
  return text;
}

class http_source final : public byte_source {
 public:
  // The constructor runs the probe, so a constructed source already knows its size and version,
  // and a failed probe throws out of construction.
  http_source(http_target target, const source_options& options)
      : target_(std::move(target)), shown_url_(url_for_messages(target_.url)), options_(options) {
    probe();
  }

  const std::string& url() const override { return target_.url; }
  std::uint64_t size() const override { return size_; }
  const std::string& version() const override { return version_; }

  // Fills out with exactly length bytes from offset. Each attempt asks only for the bytes still
  // missing, so a response that ends early resumes from where it stopped instead of starting over.
  void read(std::uint64_t offset, std::size_t length, std::string& out) const override {
    // Written as length > size_ - offset once offset <= size_ holds, so offset + length is never
    // computed and cannot overflow.
    if (offset > size_ || length > size_ - offset) {
      throw data_error(message("range " + std::to_string(offset) + " + " + std::to_string(length) +
                               " is past its end (" + std::to_string(size_) + " bytes)"));
    }
    out.resize(length);
    std::size_t done = 0;
    with_retries([&](retry_schedule& schedule) -> std::optional<std::string> {
      if (done == length) return std::nullopt;
      const std::uint64_t first = offset + done;
      // The last byte stays at offset+length-1 and If-Match is sent, so every retry targets the
      // same bytes of the version seen when the source was opened.
      http_request request = request_for(first, offset + length - 1, true);
      // The sink points into out at index done, with room only for the length-done bytes still
      // missing.
      body_sink sink{&out[done], length - done, first};
      const http_response response = perform(request, sink, options_.stop);
      if (response.stopped) throw source_stopped(message("the read was stopped"));
      if (!is_success(response)) return refusal_or_reason(response);
      check_body(response, first);
      done += response.delivered;
      // Any delivered bytes reset the retry schedule, so the budget measures time spent without
      // progress, not the read's total time.
      if (response.delivered > 0) schedule.progressed();
      if (done == length) return std::nullopt;
      // A short transfer whose failure the transport marks as not retryable ends the read here;
      // otherwise the reason goes back to with_retries.
      if (!response.transferred && !response.retryable_failure) throw data_error(message(response.failure));
      // A body that finished cleanly but short reports where it stopped: asking 1000 bytes at
      // offset 0 and getting 600 gives "ended at byte 600", and the next attempt asks from 600.
      return response.transferred ? "the response ended at byte " + std::to_string(offset + done) : response.failure;
    });
  }

 private:
  // Each error message starts with the displayed URL and passes through scrubbed.
  std::string message(const std::string& what) const { return scrubbed(shown_url_ + ": " + what); }

  // No message ever carries a secret, even one a server echoed back.
  std::string scrubbed(std::string text) const {
    // Replaces every occurrence of the secret key and of the session token with "***". Empty ones
    // are skipped, because finding an empty string would match at the same position forever.
    for (const std::string* secret : {&target_.credentials.secret_access_key, &target_.credentials.session_token}) {
      if (secret->empty()) continue;
      for (std::size_t at = text.find(*secret); at != std::string::npos; at = text.find(*secret, at)) {
        text.replace(at, secret->size(), "***");
      }
    }
    return text;
  }

  // Builds a ranged request for bytes first..last inclusive; this_version adds If-Match with the
  // ETag taken at probe time, and the probe itself passes false because no ETag is known yet.
  http_request request_for(std::uint64_t first, std::uint64_t last, bool this_version) const {
    http_request request;
    request.url = target_.http_url;
    request.ranged = true;
    request.first = first;
    request.last = last;
    request.follow_redirects = target_.follow_redirects;
    request.connect_timeout = options_.connect_timeout;
    request.stall_timeout = options_.stall_timeout;
    // A weak ETag never matches If-Match; the response's own tag is still
    // compared below.
    if (this_version && !etag_.empty() && etag_.rfind("W/", 0) != 0) request.headers.push_back("If-Match: " + etag_);
    // S3 requests carry the payload-hash header even when anonymous; with credentials, sigv4 names
    // the region and service, the key pair signs, and a session token travels as its own header.
    if (target_.s3) {
      request.headers.push_back(std::string("x-amz-content-sha256: ") + empty_payload_hash);
      if (!target_.credentials.anonymous()) {
        request.sigv4 = "aws:amz:" + target_.region + ":s3";
        request.key_id = target_.credentials.access_key_id;
        request.secret = target_.credentials.secret_access_key;
        if (!target_.credentials.session_token.empty()) {
          request.headers.push_back("x-amz-security-token: " + target_.credentials.session_token);
        }
      }
    }
    return request;
  }

  // Any 2xx counts as success here; check_body and probe then tell 206 from 200.
  static bool is_success(const http_response& response) { return response.status >= 200 && response.status < 300; }

  // Runs `attempt` until it returns nullopt; a reason to try again waits
  // (stoppable) and tries again, within the schedule's budget.
  template <typename Attempt>
  void with_retries(Attempt&& attempt) const {
    // The seed mixes the start time with the thread id, so readers that fail together draw
    // different jitter and do not retry in lockstep.
    const auto started = std::chrono::steady_clock::now();
    const auto seed = static_cast<std::uint64_t>(started.time_since_epoch().count()) ^
                      std::hash<std::thread::id>{}(std::this_thread::get_id());
    retry_schedule schedule(options_.retry_time, options_.first_retry_wait, options_.max_retry_wait, seed, started);
    for (;;) {
      schedule.attempting();
      const std::optional<std::string> why = attempt(schedule);
      if (!why) return;
      // after_failure returns nullopt once the next wait would end past the budget counted from
      // the last progress; the last reason then becomes the final error.
      const std::optional<std::chrono::milliseconds> wait = schedule.after_failure();
      if (!wait) {
        throw data_error(message("gave up after " + std::to_string(schedule.attempts()) + " attempts in " +
                                 seconds_text(std::chrono::steady_clock::now() - started) +
                                 " (retry_time " + seconds_text(options_.retry_time) + "); the last: " + *why));
      }
      sleep_unless_stopped(*wait);
    }
  }

  // Sleeps in slices of at most 50 ms and polls the stop callback between them, so a stop is
  // noticed within about 50 ms rather than after the whole wait.
  void sleep_unless_stopped(std::chrono::milliseconds wait) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (options_.stop && options_.stop()) throw source_stopped(message("the read was stopped"));
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
    }
  }

  // "HTTP 503 SlowDown: Please reduce your request rate."
  static std::string status_words(const http_response& response) {
    // Without an XML error body only "HTTP <status>" remains; Code and Message are appended only
    // when found.
    std::string words = "HTTP " + std::to_string(response.status);
    const std::string code = xml_field(response.error_body, "Code");
    const std::string said = xml_field(response.error_body, "Message");
    if (!code.empty()) words += " " + printable(code);
    if (!said.empty()) words += ": " + printable(said);
    return words;
  }

  // A failed attempt: the reason to try again, or the error to stop with.
  std::string refusal_or_reason(const http_response& response) const {
    // Status 0 means no HTTP answer arrived, and the transport's retryable flag decides between
    // another attempt and an error.
    if (response.status == 0) {
      if (!response.retryable_failure) throw data_error(message("cannot be read: " + response.failure));
      return response.failure;
    }
    const std::string words = status_words(response);
    // Retryable statuses return their words as the reason; every other status throws, and a 404 is
    // thrown as file_missing_error rather than data_error.
    if (retryable_status(response.status)) return words;
    if (response.status == 404) throw file_missing_error(message("no such object (" + words + "); " + target_.missing_hint));
    if (response.status == 401 || response.status == 403) {
      throw data_error(message("access denied (" + words + "); " + target_.refusal_hint));
    }
    // A 412 answers the If-Match header: the object's ETag no longer equals the one from the
    // probe.
    if (response.status == 412) {
      throw data_error(message("changed while it was being read: the server no longer has version " +
                               printable(version_) + " (" + words + ")"));
    }
    throw data_error(message("refused (" + words + "); " + target_.refusal_hint));
  }

  [[noreturn]] void changed(const std::string& how) const {
    throw data_error(message("changed while it was being read (" + how + ")"));
  }

  // A read's 2xx: the range, size and version it names are the ones asked.
  void check_body(const http_response& response, std::uint64_t first) const {
    // A 206 must name both the requested first byte and the probed total in its Content-Range; a
    // different total is reported as the object having changed.
    if (response.status == 206) {
      const content_range range = parse_content_range(header_of(response, "content-range"));
      if (!range.first || !range.total) {
        throw data_error(message("answered a range request without a usable Content-Range"));
      }
      if (*range.total != size_) changed("its size was " + std::to_string(size_) + ", now " + std::to_string(*range.total));
      if (*range.first != first) {
        throw data_error(message("answered bytes from " + std::to_string(*range.first) + " when asked from " +
                                 std::to_string(first)));
      }
    } else if (response.status == 200) {
      // A 200 has no Content-Range, so only its Content-Length, when present, is compared with the
      // probed size.
      const std::optional<std::uint64_t> length = number_at(header_of(response, "content-length"), 0);
      if (length && *length != size_) changed("its size was " + std::to_string(size_) + ", now " + std::to_string(*length));
    } else {
      throw data_error(message("answered a range request with HTTP " + std::to_string(response.status)));
    }
    const std::string etag = header_of(response, "etag");
    const std::string modified = header_of(response, "last-modified");
    // The ETag is compared whenever both are known, even a weak one that If-Match could not cover;
    // Last-Modified is consulted only when the probe saw no ETag.
    if (!etag_.empty() && !etag.empty() && etag != etag_) {
      changed("ETag " + printable(etag_) + " when opened, " + printable(etag) + " now");
    }
    if (etag_.empty() && !last_modified_.empty() && !modified.empty() && modified != last_modified_) {
      changed("Last-Modified " + printable(last_modified_) + " when opened, " + printable(modified) + " now");
    }
  }

  // The size and version, from a request for the first byte (which works
  // where HEAD is not allowed, as with a presigned URL); an empty object
  // answers 416, and then HEAD tells its size.
  void probe() {
    // The probe asks for byte 0 into a one-byte buffer and learns the total from Content-Range
    // (206) or Content-Length (200).
    char first_byte = 0;
    with_retries([&](retry_schedule&) -> std::optional<std::string> {
      http_request request = request_for(0, 0, false);
      const http_response response = perform(request, body_sink{&first_byte, 1, 0}, options_.stop);
      if (response.stopped) throw source_stopped(message("the read was stopped"));
      // A 416 for the one-byte range marks an empty object, so HEAD supplies the size within this
      // same attempt.
      if (response.status == 416) return probe_with_head();
      if (!is_success(response)) return refusal_or_reason(response);
      // A failure with nothing received is retried or thrown according to the transport's flag;
      // any received body is enough to read the headers.
      if (!response.transferred && response.delivered == 0) {
        if (!response.retryable_failure) throw data_error(message("cannot be read: " + response.failure));
        return response.failure;
      }
      std::optional<std::uint64_t> total;
      if (response.status == 206) total = parse_content_range(header_of(response, "content-range")).total;
      if (response.status == 200) total = number_at(header_of(response, "content-length"), 0);
      // No read range can be checked without a size, so a missing total fails at once without a
      // retry.
      if (!total) throw data_error(message("the server does not tell the object's size"));
      take_version(response, *total);
      return std::nullopt;
    });
  }

  // A HEAD without a range, so Content-Length gives the full size.
  std::optional<std::string> probe_with_head() {
    http_request request = request_for(0, 0, false);
    request.ranged = false;
    request.head = true;
    const http_response response = perform(request, body_sink{}, options_.stop);
    if (response.stopped) throw source_stopped(message("the read was stopped"));
    if (!is_success(response)) return refusal_or_reason(response);
    const std::optional<std::uint64_t> total = number_at(header_of(response, "content-length"), 0);
    if (!total) throw data_error(message("the server does not tell the object's size"));
    take_version(response, *total);
    return std::nullopt;
  }

  // Takes the size and validators from one response. version_ prefers the ETag, otherwise
  // "Last-Modified " plus the date, otherwise empty; check_body compares every read against these.
  void take_version(const http_response& response, std::uint64_t total) {
    size_ = total;
    etag_ = header_of(response, "etag");
    last_modified_ = header_of(response, "last-modified");
    version_ = !etag_.empty() ? etag_ : last_modified_.empty() ? "" : "Last-Modified " + last_modified_;
  }

  http_target target_;
  std::string shown_url_;
  source_options options_;
  // Set by take_version during construction and unchanged afterwards, since reads are const.
  std::uint64_t size_ = 0;
  std::string etag_;
  std::string last_modified_;
  std::string version_;
};

}  // namespace

// Building the source runs the probe, so this call does network I/O and throws when the object
// cannot be sized.
std::shared_ptr<const byte_source> open_http_source(const http_target& target, const source_options& options) {
  return std::make_shared<const http_source>(target, options);
}

// Plain HTTP(S): the request goes to the given URL, and redirects keep the http_target default.
http_target http_target_of(const std::string& url) {
  http_target target;
  target.url = url;
  target.http_url = url;
  target.refusal_hint = "check the URL and that the server lets it be read";
  target.missing_hint = "check the URL";
  return target;
}

http_target s3_target_of(const std::string& url, const source_options& options) {
  // resolve_s3 works out the bucket, key, endpoint, region and credentials, reading the process
  // environment.
  const s3_target s3 = resolve_s3(url, options, process_environment());
  http_target target;
  target.url = url;
  target.http_url = s3.http_url;
  // A signed request must not be sent on to another host.
  target.follow_redirects = false;
  target.s3 = true;
  target.credentials = s3.credentials;
  target.region = s3.region;
  target.refusal_hint = "check the " + s3.what_to_check();
  // An empty endpoint is named as AWS in the hint.
  target.missing_hint = "check the bucket '" + printable(s3.bucket) + "' and the key '" + printable(s3.key) +
                        "' (endpoint " + (s3.endpoint.empty() ? std::string("AWS") : url_for_messages(s3.endpoint)) + ")";
  return target;
}

}  // namespace vintrel
