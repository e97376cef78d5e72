#pragma once

// Where an s3://bucket/key object is fetched from and with which
// credentials, as the AWS tools decide it: the environment, the shared
// credentials and config files, and the options (docs/remote-data.md).
//
// The secret access key and the session token live only in aws_credentials
// and go only to the request signer; no message, repr or saved state shows
// them.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "source/byte_source.h"
#include "source/environment.h"

namespace vintrel {

// Sections of an INI file ("[name]" lines) and their "key = value" lines,
// names and keys trimmed, keys lowercased; "#" and ";" lines are comments.
// Lines before the first section are dropped.
using ini_sections = std::map<std::string, std::map<std::string, std::string>>;
ini_sections parse_ini(const std::string& text);

// `text` with every byte but A-Z a-z 0-9 - _ . ~ (and "/" when
// `keep_slash`) as %XX, as S3's signature expects an object key.
std::string uri_encoded(const std::string& text, bool keep_slash);

struct aws_credentials {
  std::string access_key_id;
  std::string secret_access_key;  // never shown
  std::string session_token;      // never shown
  // Where they came from, for messages: "AWS_ACCESS_KEY_ID" or
  // "profile 'x' in <file>"; "none (unsigned requests)" when anonymous.
  std::string origin;
  bool anonymous() const { return access_key_id.empty(); }
};

struct s3_target {
  std::string bucket;
  std::string key;
  std::string http_url;  // the object's address over HTTP(S)
  std::string region;
  std::string endpoint;  // the custom endpoint, or "" for AWS itself
  aws_credentials credentials;
  // What to check when the server refuses, without a secret:
  // "credentials (...), region 'r', endpoint e".
  std::string what_to_check() const;
};

// Resolves `url` (s3://bucket/key). Credentials: options.profile's keys when
// it is set, else AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (with
// AWS_SESSION_TOKEN), else the profile AWS_PROFILE names (or "default")
// from AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials) or
// AWS_CONFIG_FILE (default ~/.aws/config), else none: requests go unsigned.
// Throws std::invalid_argument naming the URL for a malformed one, a key ID
// without a secret, or a profile that was asked for and is not there.
s3_target resolve_s3(const std::string& url, const source_options& options, const environment& env);

}  // namespace vintrel
