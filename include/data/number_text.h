#pragma once

#include <string>

// How every number is written as text, in messages and in saved
// configurations: one formatter, so that a value never reads one way in one
// message and another way in the next (std::to_string writes a denormal as
// 0.000000).

namespace vintrel {

// Significant digits of shown_number: enough to read back as the same
// float, as the same double, or the fewest that read back as the same
// double ("0.1", "2097152.5").
constexpr int float_digits = 9;
constexpr int double_digits = 17;
constexpr int shortest_digits = 0;

// `value` with `digits` significant digits (printf's %g; shortest_digits:
// the shortest round-trip form), so that two settings that change the
// batches, however slightly, never print the same. nan, inf and -inf are
// written so, and a denormal with its digits (1.40129846e-45).
std::string shown_number(double value, int digits = float_digits);

}  // namespace vintrel
