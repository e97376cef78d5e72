// JSON text of tar shards: strings, and the boxes of a detection sample.

#include "dataset/shard_json.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <simdjson.h>

#include "core/errors.h"
#include "core/limits.h"

namespace vintrel {

namespace {

namespace dom = simdjson::dom;

// `value` as a double, or false when it is no number.
bool number_of(dom::element value, double& out) {
  // Both integer kinds are converted to double, so every number is checked the same way below.
  switch (value.type()) {
    case dom::element_type::INT64: out = static_cast<double>(value.get_int64().value_unsafe()); return true;
    case dom::element_type::UINT64: out = static_cast<double>(value.get_uint64().value_unsafe()); return true;
    case dom::element_type::DOUBLE: out = value.get_double().value_unsafe(); return true;
    default: return false;
  }
}

// Reads box `index` from `value` into `out`; "" or the problem.
std::string read_box(dom::element value, std::size_t index, const std::vector<std::string>& class_names, box& out) {
  const std::string where = "box " + std::to_string(index) + ": ";
  dom::array numbers;
  double v[5];
  std::size_t count = 0;
  if (value.get_array().get(numbers)) return where + "not an array [x0, y0, x1, y1, class]";
  for (dom::element number : numbers) {
    // Testing count == 5 before writing v[count] keeps the write inside v and refuses a sixth
    // element.
    if (count == 5 || !number_of(number, v[count])) return where + "not five numbers [x0, y0, x1, y1, class]";
    ++count;
  }
  if (count != 5) return where + "not five numbers [x0, y0, x1, y1, class]";
  int corners[4];
  for (int k = 0; k < 4; ++k) {
    // Truncation goes toward zero: 3.9 gives 3 and -3.9 gives -3. The negated comparison also
    // refuses NaN, for which both comparisons are false.
    const double truncated = std::trunc(v[k]);
    if (!(truncated >= -max_box_coordinate && truncated <= max_box_coordinate)) {
      return where + "corner " + std::to_string(k) + " is outside " + std::to_string(-max_box_coordinate) + " .. " +
             std::to_string(max_box_coordinate);
    }
    corners[k] = static_cast<int>(truncated);
  }
  if (corners[0] > corners[2]) return where + "x0 " + std::to_string(corners[0]) + " exceeds x1 " + std::to_string(corners[2]);
  if (corners[1] > corners[3]) return where + "y0 " + std::to_string(corners[1]) + " exceeds y1 " + std::to_string(corners[3]);
  // The class must be integral and fit in an int: 2.5 or 3e10 is refused.
  if (!(v[4] == std::trunc(v[4]) && std::fabs(v[4]) <= 2147483647.0)) return where + "the class is no whole number";
  const int label = static_cast<int>(v[4]);
  // With no class names, any whole label is accepted and the box's name stays empty; otherwise the
  // label must be 1 .. count.
  if (!class_names.empty() && (label < 1 || static_cast<std::size_t>(label) > class_names.size())) {
    return where + "class " + std::to_string(label) + " is not among the classes 1 .. " +
           std::to_string(class_names.size());
  }
  out = box{corners[0], corners[1], corners[2], corners[3], label,
            class_names.empty() ? std::string() : class_names[static_cast<std::size_t>(label - 1)]};
  return "";
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (std::size_t k = 0; k < text.size();) {
    const std::size_t length = utf8_sequence_length(text, k);
    // A byte that starts no valid sequence makes the whole string refused with
    // std::invalid_argument.
    if (length == 0) throw std::invalid_argument("\"" + printable(std::string(text)) + "\" is not UTF-8 text");
    const auto c = static_cast<unsigned char>(text[k]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out.append(text.substr(k, length));
    }
    k += length;
  }
  return out + "\"";
}

std::string read_box_json(std::string_view text, const std::vector<std::string>& class_names,
                          std::vector<box>& boxes) {
  // One parser a thread: its buffers serve every sample that thread loads.
  thread_local dom::parser parser;
  // simdjson needs padding past the end of its input, so the text is copied into a padded buffer.
  const simdjson::padded_string padded(text);
  dom::element root;
  if (const simdjson::error_code code = parser.parse(padded).get(root)) {
    return std::string("not JSON: ") + simdjson::error_message(code);
  }
  dom::array list;
  // A missing key and a "boxes" value that is no array give the same problem.
  if (root.at_key("boxes").get_array().get(list)) return "no \"boxes\" array";
  std::size_t index = 0;
  // Boxes are appended to `boxes`, which is not cleared first. Reading stops at the first bad box,
  // and the boxes before it stay in `boxes`.
  for (dom::element value : list) {
    box found;
    std::string problem = read_box(value, index++, class_names, found);
    if (!problem.empty()) return problem;
    boxes.push_back(std::move(found));
  }
  return "";
}

// Writes only the four corners and the label, not the class name: one box (1, 2, 3, 4, class 1)
// gives {"boxes": [[1, 2, 3, 4, 1]]}.
std::string box_json(const std::vector<box>& boxes) {
  std::string out = "{\"boxes\": [";
  for (std::size_t k = 0; k < boxes.size(); ++k) {
    const box& b = boxes[k];
    out += (k == 0 ? "[" : ", [") + std::to_string(b.xmin) + ", " + std::to_string(b.ymin) + ", " +
           std::to_string(b.xmax) + ", " + std::to_string(b.ymax) + ", " + std::to_string(b.label) + "]";
  }
  return out + "]}";
}

}  // namespace vintrel
