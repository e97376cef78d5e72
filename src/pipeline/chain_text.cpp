#include "pipeline/chain_text.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "core/errors.h"
#include "data/number_text.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

namespace {

// One step: "name(parameter)", "name(scale=low:high,ratio=low:high)" or
// "name(key=value,...)", every number exact (17 digits).
std::string step_text(const chain_step& step) {
  const std::vector<step_amount> amounts = step_amounts(step);
  if (!amounts.empty()) {
    std::string text;
    for (const auto& [key, amount] : amounts) {
      text += (text.empty() ? "" : ",") + key + "=" + shown_number(amount, double_digits);
    }
    return step.name + "(" + text + ")";
  }
  if (!fast_chain_only(step)) return step.name + "(" + shown_number(step.parameter, double_digits) + ")";
  const resized_crop_ranges& r = step.ranges;
  return step.name + "(scale=" + shown_number(r.scale_low, double_digits) + ":" +
         shown_number(r.scale_high, double_digits) + ",ratio=" + shown_number(r.ratio_low, double_digits) + ":" +
         shown_number(r.ratio_high, double_digits) + ")";
}

// A piece of a saved text as a message shows it: at most 80 characters.
std::string shown(const std::string& text) {
  constexpr std::size_t most = 80;
  return text.size() <= most ? printable(text)
                             : printable(text.substr(0, most)) + "... (" + std::to_string(text.size()) + " characters)";
}

// The pieces of `text` split at `separator` outside brackets.
std::vector<std::string> split_outside_brackets(const std::string& text, char separator) {
  std::vector<std::string> pieces(1);
  int depth = 0;
  for (const char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && --depth < 0) throw std::invalid_argument("a \")\" without its \"(\"");
    if (c == separator && depth == 0) {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  if (depth != 0) throw std::invalid_argument("a \"(\" without its \")\"");
  return pieces;
}

// A whole piece of text as a number, or nothing.
std::optional<double> number_of(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

double required_number(const std::string& text) {
  const std::optional<double> value = number_of(text);
  if (!value) throw std::invalid_argument("\"" + shown(text) + "\" is not a number");
  return *value;
}

// A range as step_text writes it: "low:high".
std::array<double, 2> range_of(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw std::invalid_argument("\"" + printable(text) + "\" is no low:high range");
  return {required_number(text.substr(0, colon)), required_number(text.substr(colon + 1))};
}

// "key=value,..." of a step that takes a mapping: numbers for a step of
// amounts, "low:high" ranges for one of ranges.
chain_step mapped_step(const std::string& name, const std::string& inner) {
  const bool amounts_step = takes_amounts(name);
  std::vector<step_amount> amounts;
  std::vector<step_range> ranges;
  for (const std::string& item : split_outside_brackets(inner, ',')) {
    const std::size_t equals = item.find('=');
    if (equals == std::string::npos) throw std::invalid_argument("\"" + printable(item) + "\" is no key=value");
    const std::string key = item.substr(0, equals);
    const std::string value = item.substr(equals + 1);
    if (amounts_step) {
      amounts.emplace_back(key, required_number(value));
    } else {
      ranges.emplace_back(key, range_of(value));
    }
  }
  return amounts_step ? make_step(name, amounts) : make_step(name, ranges);
}

chain_step step_of(const std::string& piece) {
  const std::size_t open = piece.find('(');
  if (open == std::string::npos || piece.back() != ')') throw std::invalid_argument("it is no name(...)");
  const std::string name = piece.substr(0, open);
  const std::string inner = piece.substr(open + 1, piece.size() - open - 2);
  if (inner.find('=') != std::string::npos) return mapped_step(name, inner);
  // A step without a parameter writes its placeholder 0: the bare step
  // reads back as that text, a step with one takes the number.
  const chain_step bare = make_step(name);
  if (step_text(bare) == piece) return bare;
  return make_step(name, required_number(inner));
}

}  // namespace

std::string steps_text(const std::vector<chain_step>& steps) {
  std::string text;
  for (const chain_step& step : steps) text += (text.empty() ? "" : ",") + step_text(step);
  return text;
}

std::vector<chain_step> steps_from_text(const std::string& text) {
  std::vector<chain_step> steps;
  if (text.empty()) return steps;
  std::vector<std::string> pieces;
  try {
    pieces = split_outside_brackets(text, ',');
  } catch (const std::invalid_argument& error) {
    throw std::invalid_argument("the chain \"" + shown(text) + "\" cannot be read: " + error.what());
  }
  for (const std::string& piece : pieces) {
    try {
      if (piece.empty()) throw std::invalid_argument("it is empty");
      chain_step step = step_of(piece);
      // Only a text this version writes: a number written another way
      // would be a chain no loader of it saved.
      if (step_text(step) != piece) throw std::invalid_argument("it does not read back as " + step_text(step));
      steps.push_back(std::move(step));
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("step \"" + shown(piece) + "\" cannot be read: " + error.what());
    }
  }
  return steps;
}

}  // namespace vintrel
