#pragma once

// Checked numbers of the per-sample operations: how a refused value is
// shown, the crop threshold check and the clamping of box coordinates.

#include <cstdint>
#include <string>

#include "data/number_text.h"  // shown_number, how a refused value is shown

namespace vintrel {

// Throws std::invalid_argument "<step>: <name> <value> must be a finite
// number of at least 0 and at most <most>" (or "below <most>" when
// `below_most`; no bound for most = HUGE_VAL) unless `value` is finite and
// within that range.
void require_amount(const char* step, const char* name, double value, double most, bool below_most = false);

// Throws std::invalid_argument "<caller>: box threshold nan is not a
// number" for a NaN threshold, which no share of area can reach or miss.
void check_threshold(const char* caller, double threshold);

// A computed coordinate as a box stores it: clamped to -box_coordinate_limit
// .. box_coordinate_limit. The double form truncates toward zero first, as a
// cast to int does, and gives 0 for NaN.
int clamped_coordinate(std::int64_t value);
int clamped_coordinate(double value);
// `side` - `coordinate`, the mirror image of a coordinate, computed in 64
// bits and clamped.
int mirrored(int side, int coordinate);

}  // namespace vintrel
