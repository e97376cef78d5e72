// The walk over a COCO annotation text: images, annotations and categories
// become records.
//
// The text is read with simdjson's On-Demand front end in one pass: no
// document tree is built, and only what the index keeps (file names, ids and
// box corners) is copied out. Values the index does not use are still
// walked, so that text which is not JSON is refused wherever it is.

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/limits.h"
#include "data/number_text.h"
#include "coco_document.h"
#include "dataset_files.h"

namespace vintrel::coco {

namespace {

namespace od = simdjson::ondemand;

// Nesting depths as the walk counts them: the root object is at 0, a value
// of one of its keys at 1, a member of "images" (and the others) at 2.
constexpr int root_value_depth = 1;
constexpr int member_value_depth = 3;  // the value of a key of a member
constexpr int bbox_element_depth = 4;  // an element of a member's "bbox"
// Deeper nesting than any COCO file has; bounds the recursion of the walk.
constexpr int max_json_depth = 256;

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

// The corner `value` truncated toward zero, or a problem when it is outside
// the box coordinate range.
std::optional<std::int32_t> corner(double value, const char* what, member_problems& problems) {
  const double truncated = std::trunc(value);
  if (truncated >= -max_box_coordinate && truncated <= max_box_coordinate) return static_cast<std::int32_t>(truncated);
  problems.add(std::string("\"bbox\" corner ") + what + " = " + shown_number(value, shortest_digits) + " is outside " +
               std::to_string(-max_box_coordinate) + " .. " + std::to_string(max_box_coordinate));
  return std::nullopt;
}

// Sets the corners of `record` from the "bbox" numbers x, y, width, height;
// false, with the problems added, when they make no box.
bool set_corners(const double (&numbers)[4], annotation_record& record, member_problems& problems) {
  const double x = numbers[0], y = numbers[1], width = numbers[2], height = numbers[3];
  if (!(width >= 0) || !std::isfinite(width)) {
    problems.add("\"bbox\" width " + shown_number(width, shortest_digits) + " is negative or not finite");
  }
  if (!(height >= 0) || !std::isfinite(height)) {
    problems.add("\"bbox\" height " + shown_number(height, shortest_digits) + " is negative or not finite");
  }
  const auto xmin = corner(x, "x", problems), ymin = corner(y, "y", problems);
  const auto xmax = corner(x + width, "x + width", problems), ymax = corner(y + height, "y + height", problems);
  if (!xmin || !ymin || !xmax || !ymax) return false;
  record.corners[0] = *xmin;
  record.corners[1] = *ymin;
  record.corners[2] = *xmax;
  record.corners[3] = *ymax;
  return true;
}

class coco_reader {
 public:
  explicit coco_reader(const simdjson::padded_string& json) : json_(json) {}

  // Reads the whole text; to be called once.
  document read();

 private:
  // Throws the syntax error for `code` (see coco::syntax_error) at `at`
  // when given, else at simdjson's current position.
  [[noreturn]] void syntax_error(simdjson::error_code code, const char* at = nullptr);
  std::string_view string_of(od::value& value);
  std::string_view key_of(od::field& field);
  void check(simdjson::error_code code) {
    if (code) syntax_error(code);
  }
  od::json_type type_of(od::value& value);
  // Calls visit(key, value) for every field of `object`, or of the object
  // `value`.
  template <typename Visit>
  void for_each_field(od::object& object, Visit&& visit);
  template <typename Visit>
  void for_each_field(od::value& value, Visit&& visit);
  // Calls visit(element) for every element of the array `value`.
  template <typename Visit>
  void for_each_element(od::value& value, Visit&& visit);
  // Checks `value` and everything inside it as JSON; `depth` is its nesting.
  void walk(od::value value, int depth);
  std::optional<std::int64_t> integer_value(od::value value, std::string_view key, member_problems& problems);
  std::optional<std::string_view> text_value(od::value value, std::string_view key, member_problems& problems);
  // Calls read_member(member, index) for every member of the array `value`
  // (the value of the root key `key`), refusing a member that is no object.
  template <typename Member>
  void read_array(od::value value, const char* key, Member&& read_member);
  // A member of `array` (at `index`) with an integer "id" and the string
  // `text_key`.
  named_record read_named(od::value value, const char* array, std::uint32_t index, const char* text_key);
  void read_annotation(od::value value, std::uint32_t index);
  // Reads the "bbox" `value` into `record`; false, with the problems
  // added, when it is no array of 4 numbers that make a box.
  bool read_bbox(od::value value, annotation_record& record, member_problems& problems);
  // Reads the value of the root key `key`, refusing a key seen before.
  void read_root_value(std::string_view key, od::value value);
  void check_at_end();

  const simdjson::padded_string& json_;
  od::parser parser_;
  od::document document_;
  document read_;
  bool has_images_ = false;
  bool has_categories_ = false;
  bool has_annotations_ = false;
};

void coco_reader::syntax_error(simdjson::error_code code, const char* at) {
  std::size_t offset = json_.size();
  if (at != nullptr) {
    offset = static_cast<std::size_t>(at - json_.data());
  } else if (const auto location = document_.current_location(); !location.error()) {
    offset = static_cast<std::size_t>(location.value_unsafe() - json_.data());
  }
  coco::syntax_error(std::string_view(json_.data(), json_.size()), code, offset);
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
void coco_reader::for_each_field(od::object& object, Visit&& visit) {
  for (auto result : object) {
    od::field field;
    check(std::move(result).get(field));
    const std::string_view key = key_of(field);
    visit(key, field.value());
  }
}

template <typename Visit>
void coco_reader::for_each_field(od::value& value, Visit&& visit) {
  od::object object;
  check(value.get_object().get(object));
  for_each_field(object, std::forward<Visit>(visit));
}

template <typename Visit>
void coco_reader::for_each_element(od::value& value, Visit&& visit) {
  od::array array;
  check(value.get_array().get(array));
  for (auto element : array) {
    od::value item;
    check(element.get(item));
    visit(item);
  }
}

void coco_reader::walk(od::value value, int depth) {
  if (depth > max_json_depth) content_error("values nested deeper than " + std::to_string(max_json_depth) + " levels");
  switch (type_of(value)) {
    case od::json_type::object:
      return for_each_field(value, [this, depth](std::string_view, od::value field) { walk(field, depth + 1); });
    case od::json_type::array:
      return for_each_element(value, [this, depth](od::value item) { walk(item, depth + 1); });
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
    walk(value, member_value_depth);
  }
  problems.add(quoted(key) + " is not an integer of 64 bits");
  return std::nullopt;
}

std::optional<std::string_view> coco_reader::text_value(od::value value, std::string_view key, member_problems& problems) {
  if (type_of(value) == od::json_type::string) return string_of(value);
  walk(value, member_value_depth);
  problems.add(quoted(key) + " is not a string");
  return std::nullopt;
}

template <typename Member>
void coco_reader::read_array(od::value value, const char* key, Member&& read_member) {
  if (type_of(value) != od::json_type::array) content_error(quoted(key) + " is not an array");
  std::uint32_t index = 0;
  for_each_element(value, [&](od::value member) {
    if (type_of(member) != od::json_type::object) {
      content_error(member_name(key, index, std::nullopt) + " is not an object");
    }
    read_member(member, index++);
  });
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
      walk(field, member_value_depth);
    }
  });
  if (!id) problems.add("\"id\" is missing");
  if (!text) problems.add(quoted(text_key) + " is missing");
  // In a file name a NUL would cut the path short: another file would be opened.
  if (text && text->find('\0') != std::string_view::npos) problems.add(quoted(text_key) + " holds a NUL byte");
  problems.raise_if_any(array, index, id);
  return {*id, index, std::string(*text)};
}

bool coco_reader::read_bbox(od::value value, annotation_record& record, member_problems& problems) {
  double numbers[4] = {0, 0, 0, 0};
  std::size_t count = 0;
  bool all_numbers = type_of(value) == od::json_type::array;
  if (!all_numbers) {
    walk(value, member_value_depth);
  } else {
    for_each_element(value, [&](od::value item) {
      if (type_of(item) != od::json_type::number) {
        all_numbers = false;
        walk(item, bbox_element_depth);
      } else if (count < 4) {
        check(item.get_double().get(numbers[count]));
      } else {
        walk(item, bbox_element_depth);
      }
      ++count;
    });
  }
  if (!all_numbers || count != 4) {
    problems.add("\"bbox\" is not an array of 4 numbers");
    return false;
  }
  return set_corners(numbers, record, problems);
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
      walk(field, member_value_depth);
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
  read_.annotations.push_back(record);
}

void coco_reader::read_root_value(std::string_view key, od::value value) {
  bool* seen = key == "images"        ? &has_images_
               : key == "categories"  ? &has_categories_
               : key == "annotations" ? &has_annotations_
                                      : nullptr;
  if (seen != nullptr && *seen) content_error(quoted(key) + " appears twice");
  if (seen != nullptr) *seen = true;
  if (key == "images") {
    read_array(value, "images",
               [this](od::value v, std::uint32_t i) { read_.images.push_back(read_named(v, "images", i, "file_name")); });
  } else if (key == "categories") {
    read_array(value, "categories", [this](od::value v, std::uint32_t i) {
      read_.categories.push_back(read_named(v, "categories", i, "name"));
    });
  } else if (key == "annotations") {
    read_array(value, "annotations", [this](od::value v, std::uint32_t i) { read_annotation(v, i); });
  } else {
    walk(value, root_value_depth);
  }
}

void coco_reader::check_at_end() {
  const auto location = document_.current_location();
  if (location.error() == simdjson::OUT_OF_BOUNDS) return;
  const std::size_t offset =
      location.error() ? json_.size() : static_cast<std::size_t>(location.value_unsafe() - json_.data());
  syntax_error_at(offset, "content after the end of the JSON value");
}

document coco_reader::read() {
  // The indexing pass knows no position: syntax_error finds it in the text.
  if (const simdjson::error_code code = parser_.iterate(json_).get(document_)) syntax_error(code, json_.data());
  od::json_type root_type{};
  check(document_.type().get(root_type));
  if (root_type != od::json_type::object) content_error("the JSON root is not an object");
  od::object root;
  check(document_.get_object().get(root));
  for_each_field(root, [this](std::string_view key, od::value value) { read_root_value(key, value); });
  check_at_end();
  if (!has_images_) content_error("\"images\" is missing");
  if (!has_categories_) content_error("\"categories\" is missing");
  return std::move(read_);
}

}  // namespace

std::string member_name(const char* array, std::uint32_t index, std::optional<std::int64_t> id) {
  std::string name = std::string(array) + "[" + std::to_string(index) + "]";
  if (id) name += " (id " + std::to_string(*id) + ")";
  return name;
}

document read_document(const simdjson::padded_string& json) { return coco_reader(json).read(); }

}  // namespace vintrel::coco
