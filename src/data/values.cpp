// Checked numbers of the per-sample operations.

#include "values.h"

#include <cmath>
#include <stdexcept>

#include "data/box.h"

namespace vintrel {

void require_amount(const char* step, const char* name, double value, double most, bool below_most) {
  // With below_most the bound is strict: value 1 and most 1 pass only when below_most is false.
  const bool within = below_most ? value < most : value <= most;
  // NaN and infinities fail isfinite, so neither can pass a HUGE_VAL bound.
  if (std::isfinite(value) && value >= 0 && within) return;
  // A most of HUGE_VAL means no upper bound, so the message names none.
  const std::string bound =
      most == HUGE_VAL ? "" : (below_most ? " and below " : " and at most ") + shown_number(most);
  throw std::invalid_argument(std::string(step) + ": " + name + " " + shown_number(value) +
                              " must be a finite number of at least 0" + bound);
}

void check_threshold(const char* caller, double threshold) {
  if (!std::isnan(threshold)) return;
  throw std::invalid_argument(std::string(caller) + ": box threshold " + shown_number(threshold) +
                              " is not a number");
}

int clamped_coordinate(std::int64_t value) {
  if (value > vintrel::box_coordinate_limit) return vintrel::box_coordinate_limit;
  if (value < -vintrel::box_coordinate_limit) return -vintrel::box_coordinate_limit;
  return static_cast<int>(value);
}

// Subtracting in 64 bits keeps side INT_MAX minus coordinate -1 from overflowing before the clamp.
int mirrored(int side, int coordinate) { return clamped_coordinate(static_cast<std::int64_t>(side) - coordinate); }

int clamped_coordinate(double value) {
  // Compared before the cast: converting a double beyond the int range is
  // undefined.
  if (std::isnan(value)) return 0;
  if (value >= vintrel::box_coordinate_limit) return vintrel::box_coordinate_limit;
  if (value <= -vintrel::box_coordinate_limit) return -vintrel::box_coordinate_limit;
  // The cast truncates toward zero: 2.7 gives 2, -2.7 gives -2.
  return static_cast<int>(value);
}

}  // namespace vintrel
