#pragma once

// Objects over HTTP(S), read by range requests: http:// and https:// URLs,
// and S3 objects through their HTTP address (aws_settings.h), signed with
// SigV4 when there are credentials.
//
// Contract: open_http_source asks for the object's size and version (its
// ETag, else its Last-Modified date) with one ranged request of its first
// byte; every later read asks for exactly that version (If-Match) and
// checks the version and size each response names, so an object replaced
// while it is read is an error naming the URL, never a mix. Reads are safe
// from several threads at once. Failures are retried as byte_source.h
// says; what the caller should check after a 403 (`refusal_hint`) is part
// of the message, and no message holds a secret.

#include <memory>
#include <string>

#include "source/aws_settings.h"
#include "source/byte_source.h"

namespace vintrel {

struct http_target {
  std::string url;           // as the user wrote it; messages show url_for_messages(url)
  std::string http_url;      // where it is fetched
  bool follow_redirects = true;
  // S3: the signing keys and region (anonymous: unsigned requests).
  bool s3 = false;
  aws_credentials credentials;
  std::string region;
  // Said after a 403 or another refusal: "check ...".
  std::string refusal_hint;
  // Said after a 404.
  std::string missing_hint;
};

// Opens `target` as byte_source.h's open_byte_source says.
std::shared_ptr<const byte_source> open_http_source(const http_target& target, const source_options& options);

// The target an http:// or https:// URL names.
http_target http_target_of(const std::string& url);

// The target an s3:// URL names (resolve_s3, from the process environment).
http_target s3_target_of(const std::string& url, const source_options& options);

}  // namespace vintrel
