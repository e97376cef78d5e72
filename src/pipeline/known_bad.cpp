/*
 * Tracks which samples of a rank's epoch order are known bad, and finds the next good sample after
 * a position, wrapping round the order. The constructor links each bad index to the one after it
 * in next_ and sorts (entry, index) pairs, so that add can find every index holding an entry.
 * first_alive follows those links to a good index. next_candidate works on virtual indices, where
 * index + size stands for a sample reached by wrapping.
 */
#include "pipeline/known_bad.h"

#include <algorithm>

namespace vintrel {

known_bad_index::known_bad_index(const epoch_plan& plan, std::size_t dataset_size,
                                 const std::vector<std::size_t>& known)
    : samples_(plan.samples()), bad_(dataset_size, 0), next_(plan.samples().size() + 1) {
  for (std::size_t entry : known) {
    if (entry < dataset_size) bad_[entry] = 1;
  }
  where_.reserve(samples_.size());
  for (std::size_t i = 0; i < samples_.size(); ++i) {
    next_[i] = bad_[samples_[i].entry] ? i + 1 : i;
    where_.emplace_back(samples_[i].entry, i);
  }
  // The sentinel points to itself, so a walk past trailing bad samples stops at size.
  next_[samples_.size()] = samples_.size();
  std::sort(where_.begin(), where_.end());
}

bool known_bad_index::known(std::size_t entry) const { return entry < bad_.size() && bad_[entry] != 0; }

void known_bad_index::add(std::size_t entry) {
  if (entry >= bad_.size() || bad_[entry]) return;
  bad_[entry] = 1;
  // Padding may put an entry at more than one index of a rank's order.
  auto range = std::equal_range(where_.begin(), where_.end(), std::make_pair(entry, std::size_t{0}),
                                [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto it = range.first; it != range.second; ++it) next_[it->second] = it->second + 1;
}

std::size_t known_bad_index::first_alive(std::size_t index) {
  while (next_[index] != index) {
    next_[index] = next_[next_[index]];  // path halving
    index = next_[index];
  }
  return index;
}

std::optional<std::size_t> known_bad_index::next_candidate(std::size_t at, std::size_t cursor) {
  const std::size_t size = samples_.size();
  std::size_t from = cursor + 1;
  if (from < size) {
    const std::size_t found = first_alive(from);
    if (found < size) return found;
    from = size;
  }
  // Round the end of the order to the samples before `at`.
  const std::size_t found = first_alive(from - size);
  // After wrapping, only indices before `at` count, so that no sample is offered twice.
  if (found < at) return found + size;
  return std::nullopt;
}

}  // namespace vintrel
