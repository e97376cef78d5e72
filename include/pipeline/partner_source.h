#pragma once

// Where the steps that combine a sample with others of its dataset (mosaic,
// mixup) get those others, its "partners".
//
// A combining step draws each partner from the sample's own stream,
// uniformly over the entries of its source: with partners="dataset" every
// entry of the dataset, so a partner may come from anywhere in the epoch,
// also from another rank's share (under DDP the ranks' primary samples stay
// disjoint; their partners do not); with partners="recent" the pictures of
// the rank's pool of recent pictures (pipeline/partner_pool.h). Each
// partner gets a stream of its own, seeded from the sample's seed and the
// partner's number (its place among the partners the sample drew), and is
// run through the chain's steps before the combining step, drawing partners
// of its own through the same source. So a sample, its partners and their
// draws depend only on the sample's seed and the dataset, never on threads.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "data/data_class.h"

namespace vintrel {

struct chain_settings;

// Thrown when no entry of the dataset prepares cleanly as a partner: the
// sample that needed it is bad.
class no_partner : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a source asked for a partner once its loader was asked to stop
// (close(), a new epoch, the loader collected): the sample that needed it is
// abandoned, neither delivered nor bad.
class sample_abandoned : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Loads and prepares partner samples. One source serves one sample (with
// its partners' partners) on one thread at a time.
class partner_source {
 public:
  virtual ~partner_source() = default;
  // The number of entries partners are drawn from (0: none, the sample
  // that needs one is bad).
  virtual std::size_t entries() const = 0;
  // The partner drawn as entry `entry` (< entries()): loaded, its stream
  // seeded with `seed`, run through the first `steps` steps of `chain`
  // (drawing partners of its own from this source with seeds derived from
  // `seed`). A candidate that fails to load or whose steps fail is replaced
  // by the next entry (cyclic) that prepares cleanly, with the same seed.
  // Throws no_partner when none does, sample_abandoned when the source's
  // owner stopped (before a candidate is loaded); memory exhaustion is thrown on.
  virtual data_class partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain,
                             std::size_t steps) = 0;
};

// What the steps of one sample draw partners through: the source (none for
// chains run without a dataset, e.g. by the module functions: a combining
// step then throws std::invalid_argument naming itself) and the sample's
// seed, from which the partners' seeds derive in the order they are drawn.
struct partner_draws {
  partner_source* source = nullptr;
  std::uint64_t seed = 0;
  std::uint64_t drawn = 0;  // partners drawn so far
};

// The next partner of `sample` for the step at `step` of `chain` (named
// `name` in messages): its entry drawn from the sample's stream (uniform
// over draws.source->entries()), its seed mix(draws.seed, tag, number),
// prepared through the chain's steps before `step`. Throws no_partner when
// the source has no entry.
data_class draw_partner(data_class& sample, partner_draws& draws, const chain_settings& chain, std::size_t step,
                        const std::string& name);

}  // namespace vintrel
