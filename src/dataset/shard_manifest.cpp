// Reading and writing shard manifests.

#include "dataset/shard_manifest.h"

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include <simdjson.h>

#include "core/errors.h"
#include "dataset/shard_json.h"

namespace vintrel {

namespace {

namespace dom = simdjson::dom;

// Parses one manifest text, throwing std::invalid_argument prefixed with the manifest's name on
// the first problem. name_ is a reference, so the name must outlive the reader;
// parse_shard_manifest keeps it alive for the single read call.
class manifest_reader {
 public:
  explicit manifest_reader(const std::string& name) : name_(name) {}

  // Reads in a fixed order: version, the required label_type, the optional class_names, the
  // required shards, the optional left_out_samples, then the optional "samples" total, which must
  // equal the sum of the shards' counts.
  shard_manifest read(const std::string& text) {
    const simdjson::padded_string padded(text);
    dom::element root;
    if (const simdjson::error_code code = parser_.parse(padded).get(root)) {
      fail(std::string("not JSON: ") + simdjson::error_message(code));
    }
    dom::object object;
    if (root.get_object().get(object)) fail("the manifest is no JSON object");
    check_version(object);
    shard_manifest manifest;
    manifest.label_type = label_type_of(text_of(required(object, "label_type"), "label_type"));
    // at_key reports an error when the key is absent, so the negated test reads class_names only
    // when it is present.
    if (dom::element names; !object.at_key("class_names").get(names)) read_class_names(names, manifest);
    dom::array shards;
    if (required(object, "shards").get_array().get(shards)) fail("\"shards\" is no array");
    std::uint64_t total = 0;
    for (dom::element shard : shards) {
      manifest.shards.push_back(read_shard(shard, manifest.shards.size()));
      total += manifest.shards.back().samples;
    }
    if (dom::element left_out; !object.at_key("left_out_samples").get(left_out)) read_left_out(left_out, manifest);
    // Checked only when "samples" is present; for example, "samples": 10 with shards holding 4 and
    // 5 is refused.
    if (dom::element samples; !object.at_key("samples").get(samples) && count_of(samples, "samples") != total) {
      fail("\"samples\" says " + std::to_string(count_of(samples, "samples")) + ", the shards hold " +
           std::to_string(total));
    }
    return manifest;
  }

 private:
  // Being [[noreturn]] lets label_type_of end on fail() without a return statement.
  [[noreturn]] void fail(const std::string& problem) const {
    throw std::invalid_argument(printable(name_) + ": " + problem);
  }

  // `where` names the enclosing shard or left-out sample in the message, as in "shard 2: "url" is
  // missing".
  dom::element required(dom::object& object, const char* key, const std::string& where = "") {
    dom::element value;
    if (object.at_key(key).get(value)) fail(where + "\"" + key + "\" is missing");
    return value;
  }

  std::string text_of(dom::element value, const std::string& what) {
    std::string_view text;
    if (value.get_string().get(text)) fail(what + " is no string");
    return std::string(text);
  }

  // A whole number from 0 below 2^63, written as an integer.
  std::uint64_t count_of(dom::element value, const std::string& what) {
    std::uint64_t count = 0;
    // get_uint64 refuses negatives, fractions and non-numbers. The bound keeps every count below
    // 2^63.
    if (value.get_uint64().get(count) || count >= (std::uint64_t{1} << 63)) fail(what + " is no whole number");
    return count;
  }

  void check_version(dom::object& object) {
    dom::element version;
    // A manifest without "version" is read as version 1. A present version must be the integer 1,
    // and is quoted back as written when it is not.
    if (object.at_key("version").get(version)) return;
    std::uint64_t number = 0;
    if (version.get_uint64().get(number) || number != 1) {
      fail("manifest version " + simdjson::minify(version) + " is not version 1, the one this vintrel reads");
    }
  }

  LABEL_TYPE label_type_of(const std::string& text) {
    if (text == "detection") return DETECTION;
    if (text == "classification") return CLASSIFICATION;
    fail("label_type must be \"detection\" or \"classification\", not \"" + printable(text) + "\"");
  }

  void read_class_names(dom::element names, shard_manifest& manifest) {
    dom::array array;
    if (names.get_array().get(array)) fail("\"class_names\" is no array");
    for (dom::element name : array) {
      // Class names are numbered from 1 in messages, matching box labels.
      manifest.class_names.push_back(text_of(name, "class name " + std::to_string(manifest.class_names.size() + 1)));
    }
  }

  void read_left_out(dom::element value, shard_manifest& manifest) {
    dom::array array;
    if (value.get_array().get(array)) fail("\"left_out_samples\" is no array");
    for (dom::element sample : array) {
      const std::string where = "left-out sample " + std::to_string(manifest.left_out.size()) + ": ";
      dom::object object;
      if (sample.get_object().get(object)) fail(where + "no JSON object");
      // Each left-out entry must be an object with string "name" and "problem"; any other keys are
      // ignored.
      manifest.left_out.emplace_back(text_of(required(object, "name", where), where + "\"name\""),
                                     text_of(required(object, "problem", where), where + "\"problem\""));
    }
  }

  shard_listing read_shard(dom::element value, std::size_t index) {
    const std::string where = "shard " + std::to_string(index) + ": ";
    dom::object object;
    if (value.get_object().get(object)) fail(where + "no JSON object");
    shard_listing shard;
    shard.url = text_of(required(object, "url", where), where + "\"url\"");
    // An empty url is refused here, so shard_location, which reads url.front(), never sees one.
    if (shard.url.empty()) fail(where + "\"url\" is empty");
    shard.samples = count_of(required(object, "samples", where), where + "\"samples\"");
    // "bytes" is optional, and when present it follows the same rule as the sample counts.
    if (dom::element bytes; !object.at_key("bytes").get(bytes)) shard.bytes = count_of(bytes, where + "\"bytes\"");
    if (dom::element sha; !object.at_key("sha256").get(sha)) {
      shard.sha256 = text_of(sha, where + "\"sha256\"");
      // Only lower-case hex is accepted: an upper-case digest is refused, not folded.
      if (shard.sha256.size() != 64 || shard.sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        fail(where + "\"sha256\" is not 64 lower-case hex digits");
      }
    }
    return shard;
  }

  const std::string& name_;
  dom::parser parser_;
};

}  // namespace

shard_manifest parse_shard_manifest(const std::string& text, const std::string& name) {
  return manifest_reader(name).read(text);
}

// Writes "samples" as the sum of the shards' counts, so the text passes read's total check. The
// "format" and "left_out" keys are written here but read does not check them.
std::string shard_manifest_text(const shard_manifest& manifest) {
  std::uint64_t total = 0;
  for (const shard_listing& shard : manifest.shards) total += shard.samples;
  std::string out = "{\n  \"format\": \"vintrel shards\",\n  \"version\": 1,\n";
  out += std::string("  \"label_type\": \"") + (manifest.label_type == DETECTION ? "detection" : "classification") +
         "\",\n  \"class_names\": [";
  for (std::size_t k = 0; k < manifest.class_names.size(); ++k) {
    out += (k == 0 ? "" : ", ") + json_string(manifest.class_names[k]);
  }
  out += "],\n  \"samples\": " + std::to_string(total) + ",\n  \"shards\": [";
  for (std::size_t k = 0; k < manifest.shards.size(); ++k) {
    const shard_listing& shard = manifest.shards[k];
    // "bytes" appears only when set and "sha256" only when non-empty, matching what read treats as
    // optional.
    out += std::string(k == 0 ? "\n" : ",\n") + "    {\"url\": " + json_string(shard.url) +
           (shard.bytes ? ", \"bytes\": " + std::to_string(*shard.bytes) : "") +
           ", \"samples\": " + std::to_string(shard.samples) +
           (shard.sha256.empty() ? "" : ", \"sha256\": \"" + shard.sha256 + "\"") + "}";
  }
  // An empty shard list is written as "[]" on one line; otherwise the closing bracket goes on its
  // own line.
  out += std::string(manifest.shards.empty() ? "" : "\n  ") + "],\n  \"left_out\": " +
         std::to_string(manifest.left_out.size()) + ",\n  \"left_out_samples\": [";
  for (std::size_t k = 0; k < manifest.left_out.size(); ++k) {
    // Left-out names and problems pass through printable before json_string; class names and URLs
    // do not, so non-UTF-8 text there makes json_string throw.
    out += std::string(k == 0 ? "\n" : ",\n") + "    {\"name\": " + json_string(printable(manifest.left_out[k].first)) +
           ", \"problem\": " + json_string(printable(manifest.left_out[k].second)) + "}";
  }
  out += std::string(manifest.left_out.empty() ? "" : "\n  ") + "]\n}\n";
  return out;
}

std::string shard_location(const std::string& manifest_url, const std::string& url) {
  if (url.front() == '/' || url.find("://") != std::string::npos) return url;
  const std::size_t slash = manifest_url.rfind('/');
  return slash == std::string::npos ? url : manifest_url.substr(0, slash + 1) + url;
}

}  // namespace vintrel
