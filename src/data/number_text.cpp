/*
 * Turns a double into message text: the shortest round-trip form for shortest_digits, otherwise %g
 * with `digits` significant digits.
 */
#include "data/number_text.h"

#include <charconv>
#include <cstdio>

namespace vintrel {

std::string shown_number(double value, int digits) {
  char text[40];
  if (digits == shortest_digits) {
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
  }
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

}  // namespace vintrel
