#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vintrel {

// The order in which one rank visits a dataset in one epoch, and its
// batches.
//
// The epoch's permutation of entries 0 .. size - 1 is the identity without
// shuffling, otherwise a uniform Fisher-Yates shuffle whose draws come from
// (seed, epoch) only: the same on every rank and every run, new every
// epoch. Epoch 0 is the order the module functions' loader shuffles to.
// Sharding follows torch's DistributedSampler: with drop_last the
// permutation's tail is cut to a multiple of world_size, otherwise it is
// padded with its own first entries up to one; rank r then takes positions
// r, r + world_size, ... Every rank gets the same number of samples and
// batches. Batches are consecutive runs of batch_size of the rank's
// samples; the last, smaller one is kept unless drop_last.
struct epoch_plan_settings {
  std::size_t size = 0;
  std::uint64_t seed = 0;
  bool shuffle = false;
  int rank = 0;
  int world_size = 1;
  std::size_t batch_size = 1;
  bool drop_last = true;
};

// One sample of a rank's epoch.
struct planned_sample {
  std::size_t entry = 0;        // the dataset entry
  std::uint64_t position = 0;  // its place in the padded epoch order (seeds its draws)
};

class epoch_plan {
 public:
  epoch_plan(const epoch_plan_settings& settings, std::uint64_t epoch);
  // Batches of this rank in the epoch; the same on every rank.
  std::size_t batches() const;
  // The samples of batch `batch` (< batches()), in order.
  std::vector<planned_sample> batch(std::size_t batch) const;
  // Every sample of this rank, in order.
  const std::vector<planned_sample>& samples() const { return samples_; }

 private:
  std::vector<planned_sample> samples_;
  std::size_t batch_size_;
  bool drop_last_;
};

// The permutation of 0 .. size - 1 for `epoch` (see above):
// shuffled_order(size, seed, epoch).
std::vector<std::size_t> epoch_permutation(std::size_t size, std::uint64_t seed, std::uint64_t epoch);

// Batches per epoch of one rank, without building the plan.
std::size_t batches_per_epoch(const epoch_plan_settings& settings);

}  // namespace vintrel
