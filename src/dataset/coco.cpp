// Reading a COCO annotation file into a compact index, and the dataset that
// loads its images.
//
// The file is read with simdjson's On-Demand front end in one pass over the
// text: no document tree is built, and only what the index keeps (file
// names, ids and box corners) is copied out. Values the index does not use
// are still walked, so that text which is not JSON is refused wherever it is.

#include "dataset/coco.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include <simdjson.h>

#include "batch_data/errors.h"
#include "batch_data/limits.h"
#include "dataset_files.h"

namespace vintrel {

namespace {

namespace od = simdjson::ondemand;

// Deeper nesting than any COCO file has; bounds the recursion of the walk.
constexpr int max_json_depth = 256;

// A content problem of the file; parse_coco_json adds the file name.
[[noreturn]] void content_error(const std::string& problem) { throw std::invalid_argument(problem); }

// ---- locating problems that simdjson reports without a position ----------

struct text_problem {
  std::size_t offset = 0;
  std::string what;
};

// Length of the well-formed UTF-8 sequence at text[i] (1 for ASCII), or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
  const auto at = [&text](std::size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned lead = at(i);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Finds, in one scan, the first problem of the kinds simdjson's indexing pass
// reports without a position: bytes that are not UTF-8, control characters
// in a string, a string never closed, a backslash outside a string, brackets
// that do not balance, content after the root object or array, no value.
std::optional<text_problem> locate_text_problem(std::string_view text) {
  bool in_string = false, escaped = false, root_closed = false, any_token = false;
  std::size_t string_start = 0, depth = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_length(text, i);
    if (length == 0) return text_problem{i, "byte that is not UTF-8"};
    const char c = text[i];
    i += length;
    if (in_string) {
      if (static_cast<unsigned char>(c) < 0x20) return text_problem{i - 1, "control character inside a string"};
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (json_space(c)) continue;
    if (root_closed) return text_problem{i - 1, "content after the end of the JSON value"};
    // simdjson pairs quotes after escapes everywhere: outside a string a
    // backslash would turn the next quote into no string start.
    if (c == '\\') return text_problem{i - 1, "backslash outside a string"};
    any_token = true;
    if (c == '"') {
      in_string = true;
      string_start = i - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return text_problem{i - 1, "closing bracket without an opening one"};
      root_closed = --depth == 0;
    }
  }
  if (!any_token) return text_problem{0, "no JSON value"};
  if (in_string) return text_problem{string_start, "string never closed"};
  if (depth > 0) return text_problem{text.size(), "the text ends inside an object or array"};
  return std::nullopt;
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

// ---- what the walk collects ------------------------------------------------

// An image (text: its "file_name") or a category (text: its "name").
struct named_record {
  std::int64_t id = 0;
  std::uint32_t index = 0;  // position in its array
  std::string text;
};

struct annotation_record {
  std::int64_t image_id = 0;
  std::int64_t category_id = 0;
  std::int64_t id = 0;
  std::int32_t corners[4] = {0, 0, 0, 0};
  std::uint32_t index = 0;
  bool has_id = false;
  bool crowd = false;
};

// "images[3] (id 12)" or, without a usable id, "images[3]".
std::string member_name(const char* array, std::uint32_t index, std::optional<std::int64_t> id) {
  std::string name = std::string(array) + "[" + std::to_string(index) + "]";
  if (id) name += " (id " + std::to_string(*id) + ")";
  return name;
}

// The first content problem of one member, reported once the whole member
// has been read (its id may come after the bad key).
class member_problems {
 public:
  void add(std::string problem) {
    if (first_.empty()) first_ = std::move(problem);
  }
  void raise_if_any(const char* array, std::uint32_t index, std::optional<std::int64_t> id) const {
    if (!first_.empty()) content_error(member_name(array, index, id) + ": " + first_);
  }

 private:
  std::string first_;
};

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

// ---- the walk ----------------------------------------------------------------

class coco_reader {
 public:
  explicit coco_reader(const simdjson::padded_string& json) : json_(json) {}

  // Reads the whole text into the record lists below.
  void read();

  std::vector<named_record> images;
  std::vector<named_record> categories;
  std::vector<annotation_record> annotations;
  bool has_images = false;
  bool has_categories = false;

 private:
  // Throws "JSON syntax error at byte N: ..." for `code`; N is `at` when
  // given, else simdjson's current position.
  [[noreturn]] void syntax_error(simdjson::error_code code, const char* at = nullptr);
  std::string_view string_of(od::value& value);
  std::string_view key_of(od::field& field);
  void check(simdjson::error_code code) {
    if (code) syntax_error(code);
  }
  od::json_type type_of(od::value& value);
  // Calls visit(key, value) for every field of the object `value`.
  template <typename Visit>
  void for_each_field(od::value& value, Visit&& visit);
  // Checks `value` and everything inside it as JSON; `depth` is its nesting.
  void walk(od::value value, int depth);
  std::optional<std::int64_t> integer_value(od::value value, std::string_view key, member_problems& problems);
  std::optional<std::string_view> text_value(od::value value, std::string_view key, member_problems& problems);
  template <typename Member>
  void read_array(od::value value, const char* key, Member&& read_member);
  // A member of `array` (at `index`) with an integer "id" and the string
  // `text_key`.
  named_record read_named(od::value value, const char* array, std::uint32_t index, const char* text_key);
  void read_annotation(od::value value, std::uint32_t index);
  bool read_bbox(od::value value, annotation_record& record, member_problems& problems);
  void check_at_end();

  const simdjson::padded_string& json_;
  od::parser parser_;
  od::document document_;
};

void coco_reader::syntax_error(simdjson::error_code code, const char* at) {
  // simdjson's position is the token it stopped at, which for unbalanced
  // brackets is the start of the text: a problem the scan finds is the
  // better report.
  const std::optional<text_problem> found = locate_text_problem(std::string_view(json_.data(), json_.size()));
  if (found) content_error("JSON syntax error at byte " + std::to_string(found->offset) + ": " + found->what);
  std::size_t offset = json_.size();
  if (at != nullptr) {
    offset = static_cast<std::size_t>(at - json_.data());
  } else if (const auto location = document_.current_location(); !location.error()) {
    offset = static_cast<std::size_t>(location.value_unsafe() - json_.data());
  }
  content_error("JSON syntax error at byte " + std::to_string(offset) + ": " + describe(code));
}

std::string_view coco_reader::string_of(od::value& value) {
  // The position before reading: a failed read has moved past the string.
  const auto location = value.current_location();
  std::string_view text;
  if (const simdjson::error_code code = value.get_string().get(text)) {
    syntax_error(code, location.error() ? nullptr : location.value_unsafe());
  }
  return text;
}

std::string_view coco_reader::key_of(od::field& field) {
  // Taken first: unescaping consumes the key. raw() is just past the quote.
  const char* start = field.key().raw() - 1;
  std::string_view key;
  if (const simdjson::error_code code = field.unescaped_key().get(key)) syntax_error(code, start);
  return key;
}

od::json_type coco_reader::type_of(od::value& value) {
  od::json_type type{};
  check(value.type().get(type));
  return type;
}

template <typename Visit>
void coco_reader::for_each_field(od::value& value, Visit&& visit) {
  od::object object;
  check(value.get_object().get(object));
  for (auto result : object) {
    od::field field;
    check(std::move(result).get(field));
    const std::string_view key = key_of(field);
    visit(key, field.value());
  }
}

void coco_reader::walk(od::value value, int depth) {
  if (depth > max_json_depth) content_error("values nested deeper than " + std::to_string(max_json_depth) + " levels");
  switch (type_of(value)) {
    case od::json_type::object:
      return for_each_field(value, [this, depth](std::string_view, od::value field) { walk(field, depth + 1); });
    case od::json_type::array: {
      od::array array;
      check(value.get_array().get(array));
      for (auto element : array) {
        od::value item;
        check(element.get(item));
        walk(item, depth + 1);
      }
      return;
    }
    case od::json_type::string:
      string_of(value);
      return;
    case od::json_type::number: {
      od::number number;
      return check(value.get_number().get(number));
    }
    case od::json_type::boolean: {
      bool truth = false;
      return check(value.get_bool().get(truth));
    }
    case od::json_type::null: {
      bool null = false;
      check(value.is_null().get(null));
      if (!null) syntax_error(simdjson::N_ATOM_ERROR);
      return;
    }
  }
}

std::optional<std::int64_t> coco_reader::integer_value(od::value value, std::string_view key, member_problems& problems) {
  if (type_of(value) == od::json_type::number) {
    od::number number;
    check(value.get_number().get(number));
    if (number.get_number_type() == od::number_type::signed_integer) return number.get_int64();
  } else {
    walk(value, 3);
  }
  problems.add(quoted(key) + " is not an integer of 64 bits");
  return std::nullopt;
}

std::optional<std::string_view> coco_reader::text_value(od::value value, std::string_view key, member_problems& problems) {
  if (type_of(value) == od::json_type::string) return string_of(value);
  walk(value, 3);
  problems.add(quoted(key) + " is not a string");
  return std::nullopt;
}

template <typename Member>
void coco_reader::read_array(od::value value, const char* key, Member&& read_member) {
  if (type_of(value) != od::json_type::array) content_error(quoted(key) + " is not an array");
  od::array array;
  check(value.get_array().get(array));
  std::uint32_t index = 0;
  for (auto element : array) {
    od::value member;
    check(element.get(member));
    if (type_of(member) != od::json_type::object) {
      content_error(member_name(key, index, std::nullopt) + " is not an object");
    }
    read_member(member, index++);
  }
}

named_record coco_reader::read_named(od::value value, const char* array, std::uint32_t index,
                                      const char* text_key) {
  member_problems problems;
  std::optional<std::int64_t> id;
  std::optional<std::string_view> text;
  for_each_field(value, [&](std::string_view key, od::value field) {
    if (key == "id") {
      id = integer_value(field, key, problems);
    } else if (key == text_key) {
      text = text_value(field, key, problems);
    } else {
      walk(field, 3);
    }
  });
  if (!id) problems.add("\"id\" is missing");
  if (!text) problems.add(quoted(text_key) + " is missing");
  // In a file name a NUL would cut the path short: another file would be opened.
  if (text && text->find('\0') != std::string_view::npos) problems.add(quoted(text_key) + " holds a NUL byte");
  problems.raise_if_any(array, index, id);
  return {*id, index, std::string(*text)};
}

// The corner `value` truncated toward zero, or a problem when it is outside
// the box coordinate range.
std::optional<std::int32_t> corner(double value, const char* what, member_problems& problems) {
  const double truncated = std::trunc(value);
  if (truncated >= -vintrel::max_box_coordinate && truncated <= vintrel::max_box_coordinate) return static_cast<std::int32_t>(truncated);
  problems.add(std::string("\"bbox\" corner ") + what + " = " + number_text(value) + " is outside " +
               std::to_string(-vintrel::max_box_coordinate) + " .. " + std::to_string(vintrel::max_box_coordinate));
  return std::nullopt;
}

bool coco_reader::read_bbox(od::value value, annotation_record& record, member_problems& problems) {
  double numbers[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  bool all_numbers = type_of(value) == od::json_type::array;
  if (!all_numbers) {
    walk(value, 3);
  } else {
    od::array array;
    check(value.get_array().get(array));
    for (auto element : array) {
      od::value item;
      check(element.get(item));
      if (type_of(item) != od::json_type::number) {
        all_numbers = false;
        walk(item, 4);
      } else if (count < 4) {
        check(item.get_double().get(numbers[count]));
      } else {
        walk(item, 4);
      }
      ++count;
    }
  }
  if (!all_numbers || count != 4) {
    problems.add("\"bbox\" is not an array of 4 numbers");
    return false;
  }
  const double x = numbers[0], y = numbers[1], width = numbers[2], height = numbers[3];
  if (!(width >= 0) || !std::isfinite(width)) problems.add("\"bbox\" width " + number_text(width) + " is negative or not finite");
  if (!(height >= 0) || !std::isfinite(height)) problems.add("\"bbox\" height " + number_text(height) + " is negative or not finite");
  const auto xmin = corner(x, "x", problems), ymin = corner(y, "y", problems);
  const auto xmax = corner(x + width, "x + width", problems), ymax = corner(y + height, "y + height", problems);
  if (!xmin || !ymin || !xmax || !ymax) return false;
  record.corners[0] = *xmin;
  record.corners[1] = *ymin;
  record.corners[2] = *xmax;
  record.corners[3] = *ymax;
  return true;
}

void coco_reader::read_annotation(od::value value, std::uint32_t index) {
  member_problems problems;
  annotation_record record;
  record.index = index;
  std::optional<std::int64_t> image_id, category_id, id, crowd;
  bool has_bbox = false;
  for_each_field(value, [&](std::string_view key, od::value field) {
    if (key == "image_id") {
      image_id = integer_value(field, key, problems);
    } else if (key == "category_id") {
      category_id = integer_value(field, key, problems);
    } else if (key == "id") {
      id = integer_value(field, key, problems);
    } else if (key == "iscrowd") {
      crowd = integer_value(field, key, problems);
      if (crowd && *crowd != 0 && *crowd != 1) problems.add("\"iscrowd\" is " + std::to_string(*crowd) + ", not 0 or 1");
    } else if (key == "bbox") {
      has_bbox = true;
      read_bbox(field, record, problems);
    } else {
      walk(field, 3);
    }
  });
  if (!image_id) problems.add("\"image_id\" is missing");
  if (!category_id) problems.add("\"category_id\" is missing");
  if (!has_bbox) problems.add("\"bbox\" is missing");
  problems.raise_if_any("annotations", index, id);
  record.image_id = *image_id;
  record.category_id = *category_id;
  record.has_id = id.has_value();
  record.id = id.value_or(0);
  record.crowd = crowd.value_or(0) == 1;
  annotations.push_back(record);
}

void coco_reader::check_at_end() {
  const auto location = document_.current_location();
  if (location.error() == simdjson::OUT_OF_BOUNDS) return;
  const std::size_t offset =
      location.error() ? json_.size() : static_cast<std::size_t>(location.value_unsafe() - json_.data());
  content_error("JSON syntax error at byte " + std::to_string(offset) + ": content after the end of the JSON value");
}

void coco_reader::read() {
  // The indexing pass knows no position: syntax_error finds it in the text.
  if (const simdjson::error_code code = parser_.iterate(json_).get(document_)) syntax_error(code, json_.data());
  od::json_type root_type{};
  check(document_.type().get(root_type));
  if (root_type != od::json_type::object) content_error("the JSON root is not an object");
  od::object root;
  check(document_.get_object().get(root));
  bool has_annotations = false;
  for (auto result : root) {
    od::field field;
    check(std::move(result).get(field));
    const std::string_view key = key_of(field);
    bool* seen = key == "images"        ? &has_images
                 : key == "categories"  ? &has_categories
                 : key == "annotations" ? &has_annotations
                                        : nullptr;
    if (seen != nullptr && *seen) content_error(quoted(key) + " appears twice");
    if (seen != nullptr) *seen = true;
    if (key == "images") {
      read_array(field.value(), "images",
                 [this](od::value v, std::uint32_t i) { images.push_back(read_named(v, "images", i, "file_name")); });
    } else if (key == "categories") {
      read_array(field.value(), "categories", [this](od::value v, std::uint32_t i) {
        categories.push_back(read_named(v, "categories", i, "name"));
      });
    } else if (key == "annotations") {
      read_array(field.value(), "annotations", [this](od::value v, std::uint32_t i) { read_annotation(v, i); });
    } else {
      walk(field.value(), 1);
    }
  }
  check_at_end();
  if (!has_images) content_error("\"images\" is missing");
  if (!has_categories) content_error("\"categories\" is missing");
}

// ---- from records to the index ---------------------------------------------

// Sorts `records` by id (then by position) and refuses a repeated id.
void sort_by_unique_id(std::vector<named_record>& records, const char* array) {
  std::sort(records.begin(), records.end(), [](const named_record& a, const named_record& b) {
    return a.id != b.id ? a.id < b.id : a.index < b.index;
  });
  for (std::size_t k = 1; k < records.size(); ++k) {
    if (records[k].id == records[k - 1].id) {
      content_error(member_name(array, records[k - 1].index, std::nullopt) + " and " +
                    member_name(array, records[k].index, std::nullopt) + " have the same id " +
                    std::to_string(records[k].id));
    }
  }
}

// The position of the record with `id` in `sorted`, if any.
std::optional<std::size_t> position_of(const std::vector<named_record>& sorted, std::int64_t id) {
  const auto found =
      std::lower_bound(sorted.begin(), sorted.end(), id,
                       [](const named_record& record, std::int64_t wanted) { return record.id < wanted; });
  if (found == sorted.end() || found->id != id) return std::nullopt;
  return static_cast<std::size_t>(found - sorted.begin());
}

std::string annotation_name(const annotation_record& record) {
  return member_name("annotations", record.index, record.has_id ? std::optional<std::int64_t>(record.id) : std::nullopt);
}

coco_index build_index(coco_reader& read, const coco_options& options) {
  sort_by_unique_id(read.images, "images");
  sort_by_unique_id(read.categories, "categories");
  // Each kept annotation: its image position and class; the image count.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> targets(read.annotations.size());
  std::vector<std::uint32_t> counts(read.images.size(), 0);
  for (std::size_t k = 0; k < read.annotations.size(); ++k) {
    const annotation_record& record = read.annotations[k];
    const auto image = position_of(read.images, record.image_id);
    if (!image) content_error(annotation_name(record) + ": image_id " + std::to_string(record.image_id) + " names no image");
    const auto category = position_of(read.categories, record.category_id);
    if (!category) {
      content_error(annotation_name(record) + ": category_id " + std::to_string(record.category_id) +
                    " names no category");
    }
    targets[k] = {static_cast<std::uint32_t>(*image), static_cast<std::uint32_t>(*category + 1)};
    if (!record.crowd || options.include_crowd) ++counts[*image];
  }
  coco_index index;
  for (named_record& category : read.categories) index.class_names.push_back(std::move(category.text));
  // New positions of the kept images; boxes are placed in file order.
  std::vector<std::uint32_t> next(read.images.size(), 0);
  std::uint32_t total = 0;
  index.first_box.push_back(0);
  for (std::size_t i = 0; i < read.images.size(); ++i) {
    if (options.skip_empty && counts[i] == 0) continue;
    next[i] = total;
    total += counts[i];
    index.file_names.push_back(std::move(read.images[i].text));
    index.first_box.push_back(total);
  }
  index.boxes.resize(total);
  for (std::size_t k = 0; k < read.annotations.size(); ++k) {
    const annotation_record& record = read.annotations[k];
    if (record.crowd && !options.include_crowd) continue;
    const auto& c = record.corners;
    index.boxes[next[targets[k].first]++] = {c[0], c[1], c[2], c[3], targets[k].second};
  }
  return index;
}

coco_index parse_padded(const simdjson::padded_string& json, const std::string& display_name,
                        const coco_options& options) {
  try {
    coco_reader read(json);
    read.read();
    return build_index(read, options);
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument(vintrel::printable(display_name) + ": " + error.what());
  }
}

class coco_dataset : public dataset {
 public:
  coco_dataset(std::string image_dir, coco_index index, const coco_options& options)
      : image_dir_(with_trailing_slash(std::move(image_dir))),
        index_(std::move(index)),
        // The options decide which boxes an image has.
        fingerprint_(fingerprint_of("coco", index_.file_names) +
                     ":include_crowd=" + (options.include_crowd ? "true" : "false") +
                     ":skip_empty=" + (options.skip_empty ? "true" : "false")) {}

  std::size_t size() const override { return index_.size(); }
  std::string entry_name(std::size_t entry) const override { return index_.file_names.at(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return index_.class_names; }
  void load(std::size_t entry, data_class& sample, std::vector<std::string>& image_problems,
            std::vector<std::string>&) const override {
    // Every box was checked at opening: only the image can fail now.
    const std::string& name = index_.file_names.at(entry);
    const std::string outside = outside_folder_problem("file_name", name, image_dir_);
    if (outside.empty()) {
      decode_collecting(sample, image_dir_ + name, DETECTION, image_problems);
    } else {
      image_problems.push_back(outside);
    }
    sample.set_label_box(index_.boxes_of(entry));
  }
  std::string fingerprint() const override { return fingerprint_; }

 private:
  std::string image_dir_;
  coco_index index_;
  std::string fingerprint_;
};

}  // namespace

std::vector<box> coco_index::boxes_of(std::size_t image) const {
  std::vector<box> result;
  for (std::uint32_t k = first_box.at(image); k < first_box.at(image + 1); ++k) {
    const compact_box& b = boxes[k];
    result.push_back({b.xmin, b.ymin, b.xmax, b.ymax, static_cast<int>(b.label), class_names[b.label - 1]});
  }
  return result;
}

coco_index parse_coco_json(std::string_view json, const std::string& display_name, const coco_options& options) {
  // simdjson reads a little past the end: the copy carries that padding.
  const simdjson::padded_string padded(json.data(), json.size());
  return parse_padded(padded, display_name, options);
}

std::shared_ptr<const dataset> open_coco(const std::string& image_dir, const std::string& annotation_json,
                                         const coco_options& options) {
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(annotation_json, ec);
  const std::string shown = "COCO annotation file " + vintrel::printable(annotation_json);
  if (!std::filesystem::exists(status)) throw vintrel::file_missing_error(shown + ": no such file");
  // A FIFO would block the reader for ever.
  if (!std::filesystem::is_regular_file(status)) throw vintrel::file_missing_error(shown + ": not a regular file");
  // Before the parse, which may take seconds: a mistyped folder is told at once.
  require_directory(image_dir, "COCO image folder");
  simdjson::padded_string json;
  if (simdjson::padded_string::load(annotation_json).get(json)) throw vintrel::file_missing_error(shown + ": cannot be read");
  return std::make_shared<const coco_dataset>(image_dir, parse_padded(json, annotation_json, options), options);
}

}  // namespace vintrel
