// The messages of the COCO reader for text that is not JSON, with the byte
// where the problem is.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "coco_document.h"

namespace vintrel::coco {

namespace {

struct text_problem {
  std::size_t offset = 0;
  std::string what;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The scan for what simdjson reports without a position, fed one character
// (the first byte of a well-formed UTF-8 sequence) at a time.
class text_scan {
 public:
  // Reads the character `c` whose last byte is at `offset`; returns the
  // problem it makes, if any.
  std::optional<text_problem> read(char c, std::size_t offset) {
    return in_string_ ? read_in_string(c, offset) : read_outside_string(c, offset);
  }
  // The problem of a text of `size` bytes that ends after what was read.
  std::optional<text_problem> at_end(std::size_t size) const;

 private:
  std::optional<text_problem> read_in_string(char c, std::size_t offset);
  std::optional<text_problem> read_outside_string(char c, std::size_t offset);

  bool in_string_ = false;
  bool escaped_ = false;
  bool root_closed_ = false;
  bool any_token_ = false;
  std::size_t string_start_ = 0;
  std::size_t depth_ = 0;  // open objects and arrays
};

std::optional<text_problem> text_scan::read_in_string(char c, std::size_t offset) {
  if (static_cast<unsigned char>(c) < 0x20) return text_problem{offset, "control character inside a string"};
  if (escaped_) {
    escaped_ = false;
  } else if (c == '\\') {
    escaped_ = true;
  } else if (c == '"') {
    in_string_ = false;
  }
  return std::nullopt;
}

std::optional<text_problem> text_scan::read_outside_string(char c, std::size_t offset) {
  if (json_space(c)) return std::nullopt;
  if (root_closed_) return text_problem{offset, "content after the end of the JSON value"};
  // simdjson pairs quotes after escapes everywhere: outside a string a
  // backslash would turn the next quote into no string start.
  if (c == '\\') return text_problem{offset, "backslash outside a string"};
  any_token_ = true;
  if (c == '"') {
    in_string_ = true;
    string_start_ = offset;
  } else if (c == '{' || c == '[') {
    ++depth_;
  } else if (c == '}' || c == ']') {
    if (depth_ == 0) return text_problem{offset, "closing bracket without an opening one"};
    root_closed_ = --depth_ == 0;
  }
  return std::nullopt;
}

std::optional<text_problem> text_scan::at_end(std::size_t size) const {
  if (!any_token_) return text_problem{0, "no JSON value"};
  if (in_string_) return text_problem{string_start_, "string never closed"};
  if (depth_ > 0) return text_problem{size, "the text ends inside an object or array"};
  return std::nullopt;
}

// The first problem, in one scan, of the kinds simdjson's indexing pass
// reports without a position.
std::optional<text_problem> locate_text_problem(std::string_view text) {
  text_scan scan;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return text_problem{i, "byte that is not UTF-8"};
    const char c = text[i];
    i += length;
    if (std::optional<text_problem> problem = scan.read(c, i - 1)) return problem;
  }
  return scan.at_end(text.size());
}

const char* describe(simdjson::error_code code) {
  switch (code) {
    case simdjson::TAPE_ERROR:
      return "unexpected character (a comma, colon, bracket or brace is missing or extra)";
    case simdjson::INCORRECT_TYPE:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "malformed value";
    case simdjson::NUMBER_ERROR:
      return "malformed number, or one beyond the range of a double";
    case simdjson::STRING_ERROR:
      return "malformed escape in a string";
    case simdjson::DEPTH_ERROR:
      return "nested too deeply";
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      return "the text ends inside an object or array";
    case simdjson::EMPTY:
      return "no JSON value";
    default:
      return simdjson::error_message(code);
  }
}

}  // namespace

void content_error(const std::string& problem) { throw std::invalid_argument(problem); }

void syntax_error_at(std::size_t offset, const std::string& what) {
  content_error("JSON syntax error at byte " + std::to_string(offset) + ": " + what);
}

void syntax_error(std::string_view text, simdjson::error_code code, std::size_t offset) {
  if (const std::optional<text_problem> found = locate_text_problem(text)) syntax_error_at(found->offset, found->what);
  syntax_error_at(offset, describe(code));
}

}  // namespace vintrel::coco
