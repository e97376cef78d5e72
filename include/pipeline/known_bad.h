#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "pipeline/epoch_plan.h"

namespace vintrel {

// The entries of a dataset known to be bad, over one rank's order of an
// epoch: the replacement search under on_error="replace" skips them without
// loading them again.
//
// The order is cyclic: the candidates after sample i of the rank's order are
// i + 1, ..., the last, then the first, ..., i - 1. Finding the next sample
// whose entry is not known bad costs amortised near-constant time however
// many known-bad samples lie between (a next-pointer forest with path
// halving), so an epoch's replacements cost time linear in its length.
//
// Not thread-safe: one producer thread owns it.
class known_bad_index {
 public:
  // Over the rank's samples of `plan`, with `known` (entries < dataset_size)
  // already bad; entries outside 0 .. dataset_size - 1 are ignored.
  known_bad_index(const epoch_plan& plan, std::size_t dataset_size, const std::vector<std::size_t>& known);

  // Whether `entry` is known to be bad.
  bool known(std::size_t entry) const;
  // Remembers `entry` as bad (no effect when it is already known).
  void add(std::size_t entry);

  // The search for one slot's replacement: the slot's sample is `at` (an
  // index of the rank's order) and its last tried candidate `cursor` (a
  // virtual index in at .. at + size - 1: index cursor mod size; `at` before
  // the first try). Returns the virtual index of the next candidate after
  // `cursor` whose entry is not known bad, or nothing once the search came
  // back round to `at`.
  std::optional<std::size_t> next_candidate(std::size_t at, std::size_t cursor);

 private:
  std::size_t first_alive(std::size_t index);

  const std::vector<planned_sample>& samples_;
  std::vector<char> bad_;                                 // per dataset entry
  std::vector<std::size_t> next_;                         // per index: itself when alive; size() ends
  std::vector<std::pair<std::size_t, std::size_t>> where_;  // (entry, index), sorted
};

}  // namespace vintrel
