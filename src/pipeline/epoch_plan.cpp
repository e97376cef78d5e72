#include "pipeline/epoch_plan.h"

#include <algorithm>
#include <numeric>
#include <utility>

#include "data/random_source.h"

namespace vintrel {

namespace {

// Samples one rank takes: the padded or cut epoch length over world_size.
std::size_t samples_per_rank(const epoch_plan_settings& s) {
  const std::size_t world = static_cast<std::size_t>(s.world_size);
  return s.drop_last ? s.size / world : (s.size + world - 1) / world;
}

}  // namespace

std::vector<std::size_t> epoch_permutation(std::size_t size, std::uint64_t seed, std::uint64_t epoch) {
  return shuffled_order(size, seed, epoch);
}

std::size_t batches_per_epoch(const epoch_plan_settings& s) {
  const std::size_t samples = samples_per_rank(s);
  return s.drop_last ? samples / s.batch_size : (samples + s.batch_size - 1) / s.batch_size;
}

epoch_plan::epoch_plan(const epoch_plan_settings& s, std::uint64_t epoch)
    : batch_size_(s.batch_size), drop_last_(s.drop_last) {
  std::vector<std::size_t> order;
  if (s.shuffle) {
    order = epoch_permutation(s.size, s.seed, epoch);
  } else {
    order.resize(s.size);
    std::iota(order.begin(), order.end(), std::size_t{0});
  }
  const std::size_t world = static_cast<std::size_t>(s.world_size);
  const std::size_t total = samples_per_rank(s) * world;
  samples_.reserve(total / world);
  // Position p of the padded order holds order[p mod size]: padding repeats
  // the first entries (more than once when the list is shorter than the
  // world).
  for (std::size_t p = static_cast<std::size_t>(s.rank); p < total; p += world) {
    samples_.push_back({order[p % order.size()], static_cast<std::uint64_t>(p)});
  }
}

std::size_t epoch_plan::batches() const {
  return drop_last_ ? samples_.size() / batch_size_ : (samples_.size() + batch_size_ - 1) / batch_size_;
}

std::vector<planned_sample> epoch_plan::batch(std::size_t b) const {
  const std::size_t begin = b * batch_size_;
  const std::size_t end = std::min(begin + batch_size_, samples_.size());
  return {samples_.begin() + static_cast<std::ptrdiff_t>(begin), samples_.begin() + static_cast<std::ptrdiff_t>(end)};
}

}  // namespace vintrel
