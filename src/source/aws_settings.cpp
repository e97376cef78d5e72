#include "source/aws_settings.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/errors.h"

namespace vintrel {

namespace {

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lowercase(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A variable that is set and not empty.
std::optional<std::string> setting(const environment& env, const std::string& name) {
  // An empty value counts as unset, so a variable set to "" does not hide the sources after it.
  std::optional<std::string> value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A profile's lines from one file: "[name]" or "[profile name]" (the
// config file's spelling), nullopt when neither is there.
std::optional<std::map<std::string, std::string>> profile_in(const std::string& path, const std::string& profile) {
  const std::optional<std::string> text = file_text(path);
  if (!text) return std::nullopt;
  const ini_sections sections = parse_ini(*text);
  // Tries the bare name first and then the config file's spelling: for profile dev that is [dev],
  // then [profile dev].
  for (const std::string& name : {profile, "profile " + profile}) {
    const auto found = sections.find(name);
    if (found != sections.end()) return found->second;
  }
  return std::nullopt;
}

std::string value_of(const std::optional<std::map<std::string, std::string>>& section, const std::string& key) {
  if (!section) return "";
  const auto found = section->find(key);
  return found == section->end() ? "" : found->second;
}

// An explicit variable wins. Otherwise the path is under HOME, and with HOME unset it becomes "/"
// + relative, for example /.aws/credentials.
std::string home_file(const environment& env, const std::string& variable, const std::string& relative) {
  if (auto path = setting(env, variable)) return *path;
  const std::optional<std::string> home = setting(env, "HOME");
  return (home ? *home : std::string()) + "/" + relative;
}

struct profile_files {
  std::string credentials_path, config_path;
  std::optional<std::map<std::string, std::string>> credentials, config;
  bool found() const { return credentials || config; }
};

profile_files read_profile(const environment& env, const std::string& profile) {
  profile_files files;
  files.credentials_path = home_file(env, "AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials");
  files.config_path = home_file(env, "AWS_CONFIG_FILE", ".aws/config");
  files.credentials = profile_in(files.credentials_path, profile);
  files.config = profile_in(files.config_path, profile);
  return files;
}

// The profile's keys, from the credentials file first, then the config file.
aws_credentials profile_credentials(const profile_files& files, const std::string& profile) {
  aws_credentials out;
  // The first file whose section has a non-empty aws_access_key_id supplies all three keys, so
  // keys from the two files are never mixed. When neither file has one, `out` is returned
  // default-constructed.
  for (const auto* section : {&files.credentials, &files.config}) {
    if (value_of(*section, "aws_access_key_id").empty()) continue;
    out.access_key_id = value_of(*section, "aws_access_key_id");
    out.secret_access_key = value_of(*section, "aws_secret_access_key");
    out.session_token = value_of(*section, "aws_session_token");
    out.origin = "profile '" + printable(profile) + "' in " +
                 printable(section == &files.credentials ? files.credentials_path : files.config_path);
    break;
  }
  return out;
}

aws_credentials credentials_for(const std::string& url, const source_options& options, const environment& env,
                                const profile_files& files, const std::string& profile, bool profile_asked) {
  const std::optional<std::string> key_id = setting(env, "AWS_ACCESS_KEY_ID");
  const std::optional<std::string> secret = setting(env, "AWS_SECRET_ACCESS_KEY");
  // Environment keys win only when no profile option was given; a profile named only through
  // AWS_PROFILE does not stop them. Setting just one of the pair is an error and does not fall
  // through to the files.
  if (options.profile.empty() && (key_id || secret)) {
    if (!key_id || !secret) {
      throw std::invalid_argument(url_for_messages(url) + ": " +
                                  (key_id ? "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"
                                          : "AWS_SECRET_ACCESS_KEY is set but AWS_ACCESS_KEY_ID is not"));
    }
    return {*key_id, *secret, setting(env, "AWS_SESSION_TOKEN").value_or(""), "AWS_ACCESS_KEY_ID"};
  }
  // A profile named explicitly must exist in one of the files. The implicit "default" profile may
  // be absent, and that leads to unsigned requests.
  if (profile_asked && !files.found()) {
    throw std::invalid_argument(url_for_messages(url) + ": AWS profile '" + printable(profile) + "' is in neither " +
                                printable(files.credentials_path) + " nor " + printable(files.config_path));
  }
  aws_credentials out = profile_credentials(files, profile);
  if (out.anonymous() && profile_asked) {
    throw std::invalid_argument(url_for_messages(url) + ": AWS profile '" + printable(profile) +
                                "' has no aws_access_key_id (only keys in the profile are read)");
  }
  if (!out.anonymous() && out.secret_access_key.empty()) {
    throw std::invalid_argument(url_for_messages(url) + ": " + out.origin +
                                " has aws_access_key_id but no aws_secret_access_key");
  }
  if (out.anonymous()) out.origin = "none (unsigned requests)";
  return out;
}

std::string first_set(const std::string& option, const environment& env, const std::initializer_list<const char*>& names,
                      const std::string& fallback) {
  // Takes the option, then each variable in the given order, then the fallback. An empty option or
  // an empty variable counts as not given.
  if (!option.empty()) return option;
  for (const char* name : names) {
    if (auto value = setting(env, name)) return *value;
  }
  return fallback;
}

}  // namespace

// A [section] line opens or reopens that section, and comment lines start with # or ;. Key=value
// lines that come before any section or have no '=' are skipped. Each line is split at the first
// '=', so a value may itself contain '='. A later duplicate key overwrites an earlier one.
ini_sections parse_ini(const std::string& text) {
  ini_sections sections;
  std::map<std::string, std::string>* current = nullptr;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &sections[trimmed(line.substr(1, line.size() - 2))];
      continue;
    }
    const std::size_t equals = line.find('=');
    if (current == nullptr || equals == std::string::npos) continue;
    (*current)[lowercase(trimmed(line.substr(0, equals)))] = trimmed(line.substr(equals + 1));
  }
  return sections;
}

// Keeps letters, digits, '-', '_', '.', '~' (and '/' when keep_slash) and writes every other byte
// as '%' plus two uppercase hex digits, so a space becomes %20.
std::string uri_encoded(const std::string& text, bool keep_slash) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += digits[byte >> 4];
      out += digits[byte & 15];
    }
  }
  return out;
}

std::string s3_target::what_to_check() const {
  return "credentials (" + credentials.origin + "), region '" + printable(region) + "', endpoint " +
         (endpoint.empty() ? std::string("AWS") : url_for_messages(endpoint));
}

s3_target resolve_s3(const std::string& url, const source_options& options, const environment& env) {
  const std::string rest = url.rfind("s3://", 0) == 0 ? url.substr(5) : "";
  const std::size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
    throw std::invalid_argument(url_for_messages(url) + ": an S3 URL is s3://bucket/key");
  }
  s3_target target;
  target.bucket = rest.substr(0, slash);
  target.key = rest.substr(slash + 1);

  // The profile counts as asked for only when set by the option or by AWS_PROFILE. Only then are a
  // missing profile or a profile without keys errors.
  const bool profile_asked = !options.profile.empty() || setting(env, "AWS_PROFILE").has_value();
  const std::string profile = first_set(options.profile, env, {"AWS_PROFILE"}, "default");
  const profile_files files = read_profile(env, profile);
  target.credentials = credentials_for(url, options, env, files, profile, profile_asked);

  // The profile's region, config file first; used only when neither the option nor AWS_REGION nor
  // AWS_DEFAULT_REGION is set.
  std::string profile_region = value_of(files.config, "region");
  if (profile_region.empty()) profile_region = value_of(files.credentials, "region");
  target.region = first_set(options.region, env, {"AWS_REGION", "AWS_DEFAULT_REGION"},
                            profile_region.empty() ? "us-east-1" : profile_region);
  // Trailing slashes are then stripped, so joining with "/" never doubles one.
  target.endpoint = first_set(options.endpoint_url, env, {"AWS_ENDPOINT_URL_S3", "AWS_ENDPOINT_URL"}, "");
  while (!target.endpoint.empty() && target.endpoint.back() == '/') target.endpoint.pop_back();

  // The key keeps its slashes so the object path stays as it is. The bucket, for a custom
  // endpoint, is encoded with '/' escaped.
  const std::string key = uri_encoded(target.key, true);
  if (!target.endpoint.empty()) {
    // A custom endpoint (a local or private store) rarely resolves
    // bucket.host names: path-style addressing.
    target.http_url = target.endpoint + "/" + uri_encoded(target.bucket, false) + "/" + key;
  } else if (target.bucket.find('.') != std::string::npos) {
    // A dotted bucket name breaks the wildcard TLS certificate of
    // virtual-hosted names.
    target.http_url = "https://s3." + target.region + ".amazonaws.com/" + target.bucket + "/" + key;
  } else {
    target.http_url = "https://" + target.bucket + ".s3." + target.region + ".amazonaws.com/" + key;
  }
  return target;
}

}  // namespace vintrel
