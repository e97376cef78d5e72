// Brace patterns of shard URLs: "train-{000000..000127}.tar".

#include <stdexcept>
#include <string>
#include <vector>

#include "core/errors.h"
#include "dataset/shards.h"

namespace vintrel {

namespace {

// Caps both a single range and the whole expansion, bounding memory for patterns such as
// "{0..999999999}".
constexpr std::size_t max_pattern_urls = 1000000;

[[noreturn]] void refuse(const std::string& pattern, const std::string& why) {
  throw std::invalid_argument("shard pattern \"" + printable(pattern) + "\": " + why);
}

// A whole number of at most 18 digits, or -1.
long long whole_number(const std::string& text) {
  // At most 18 digits stays below 10^18, inside long long, so stoll cannot overflow.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoll(text);
}

// The alternatives one brace group `body` (between the braces) stands for.
std::vector<std::string> alternatives(const std::string& body, const std::string& pattern) {
  // Without "..", the body is a comma list taken literally: "{a,,b}" gives "a", "" and "b", and
  // "{}" gives one empty string.
  const std::size_t dots = body.find("..");
  if (dots == std::string::npos) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t comma; (comma = body.find(',', at)) != std::string::npos; at = comma + 1) {
      out.push_back(body.substr(at, comma - at));
    }
    out.push_back(body.substr(at));
    return out;
  }
  const std::string low_text = body.substr(0, dots), high_text = body.substr(dots + 2);
  const long long low = whole_number(low_text), high = whole_number(high_text);
  // Both ends must be plain digits and in order: "{5..3}" and "{a..z}" are refused.
  if (low < 0 || high < low) refuse(pattern, "{" + body + "} is not a range of whole numbers from low to high");
  // high - low + 1 numbers are produced, so a range of more than max_pattern_urls is refused.
  if (static_cast<unsigned long long>(high - low) >= max_pattern_urls) {
    refuse(pattern, "it names more than " + std::to_string(max_pattern_urls) + " URLs");
  }
  // Leading zeros set the width of every number of the range.
  const std::size_t width = low_text.size() > 1 && low_text[0] == '0' ? low_text.size() : 0;
  std::vector<std::string> out;
  for (long long n = low; n <= high; ++n) {
    std::string text = std::to_string(n);
    if (text.size() < width) text.insert(0, width - text.size(), '0');
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// Expands groups left to right as a cross product: "a{1,2}b{x,y}" gives a1bx, a1by, a2bx, a2by.
// Braces cannot nest. A pattern with no group, including "", yields itself as the single URL.
std::vector<std::string> expand_brace_pattern(const std::string& pattern) {
  std::vector<std::string> urls = {""};
  std::size_t at = 0;
  while (at < pattern.size()) {
    const std::size_t open = pattern.find_first_of("{}", at);
    const std::string plain = pattern.substr(at, open == std::string::npos ? std::string::npos : open - at);
    for (std::string& url : urls) url += plain;
    if (open == std::string::npos) break;
    if (pattern[open] == '}') refuse(pattern, "a '}' closes no '{'");
    const std::size_t close = pattern.find_first_of("{}", open + 1);
    if (close == std::string::npos || pattern[close] == '{') refuse(pattern, "a '{' is not closed before the next");
    const std::vector<std::string> choices = alternatives(pattern.substr(open + 1, close - open - 1), pattern);
    // Checked before the grown list is built, so the list never holds more than max_pattern_urls
    // URLs.
    if (urls.size() * choices.size() > max_pattern_urls) {
      refuse(pattern, "it names more than " + std::to_string(max_pattern_urls) + " URLs");
    }
    std::vector<std::string> grown;
    for (const std::string& url : urls) {
      for (const std::string& choice : choices) grown.push_back(url + choice);
    }
    urls = std::move(grown);
    at = close + 1;
  }
  return urls;
}

}  // namespace vintrel
