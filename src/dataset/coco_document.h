#pragma once

// What the units of the COCO reader share (private to src/dataset/):
//
// - coco_errors.cpp turns what simdjson refuses into "JSON syntax error at
//   byte N: ..." messages, finding by a scan of the text the position that
//   simdjson does not give;
// - coco_document.cpp walks the text once and collects the images,
//   annotations and categories as records, refusing members that are not
//   what a COCO detection file holds;
// - coco.cpp turns the records into the index and opens the dataset.
//
// Every problem is thrown as std::invalid_argument without the file name;
// parse_coco_json puts the file name in front.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace vintrel::coco {

// Throws std::invalid_argument(problem): a content problem of the text.
[[noreturn]] void content_error(const std::string& problem);

// Throws content_error "JSON syntax error at byte <offset>: <what>"; the
// offset counts bytes from the start of the text, from 0.
[[noreturn]] void syntax_error_at(std::size_t offset, const std::string& what);

// Throws the syntax error for the simdjson `code` met while reading `text`.
// simdjson reports some problems at a position that is not theirs, or at
// none: bytes that are not UTF-8, a control character in a string, a
// string never closed, a backslash outside a string, brackets that do not
// balance, content after the root value, no value at all. When a scan of
// `text` finds one of those, the first one is reported; otherwise `code`
// is described at `offset`.
[[noreturn]] void syntax_error(std::string_view text, simdjson::error_code code, std::size_t offset);

// An image (text: its "file_name") or a category (text: its "name").
struct named_record {
  std::int64_t id = 0;
  std::uint32_t index = 0;  // position in its array
  std::string text;
};

// An annotation with its box as corners in pixels (x, y, x + width,
// y + height, each truncated toward zero).
struct annotation_record {
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  std::int64_t id = 0;  // meaningful when has_id
  std::int32_t corners[4] = {0, 0, 0, 0};
  std::uint32_t index = 0;  // position in "annotations"
  bool has_id = false;
  bool crowd = false;
};

// "images[3] (id 12)" or, without a usable id, "images[3]": how messages
// name the member `index` of the array `array`.
std::string member_name(const char* array, std::uint32_t index, std::optional<std::int64_t> id);

// The members of a COCO annotation text, each array in file order;
// "annotations" is empty when the text has none.
struct document {
  std::vector<named_record> images;
  std::vector<named_record> categories;
  std::vector<annotation_record> annotations;
};

// Reads `json` in one pass and checks every value in it as JSON. Throws
// std::invalid_argument (no file name) for a syntax error and for each
// content problem that one member shows by itself, as parse_coco_json lists
// them; what needs several members (repeated ids, unknown image or
// category ids) is left to the caller.
document read_document(const simdjson::padded_string& json);

}  // namespace vintrel::coco
