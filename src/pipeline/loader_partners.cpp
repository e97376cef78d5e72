// The partners of a sample a loader prepares.

#include "pipeline/loader_partners.h"

#include <exception>
#include <optional>
#include <stdexcept>

#include "core/errors.h"
#include "pipeline/fitted_decoding.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

// Gives the frame that partner pictures are fitted into, and only when fitted_ is set; otherwise
// it gives nullopt, and loads then get no fitted frame.
std::optional<cv::Size> loader_partner_trials::partner_frame(const chain_settings& chain, std::size_t steps,
                                                             std::uint64_t seed) const {
  return fitted_ ? fitted_frame(chain, picture_use::partner, steps, seed) : std::nullopt;
}

// Tries candidates in a ring from start: with start 7 and count 10 the order is 7, 8, 9, 0, …, 6.
// The first candidate that loads and runs the steps cleanly is returned. Each failing entry goes
// into failed_ and failures_, so later calls skip it at once. With count 0, or when every
// candidate fails, it throws no_partner with the message none.
data_class loader_partner_trials::first_clean(std::size_t start, std::size_t count,
                                              const std::function<std::size_t(std::size_t)>& entry_of,
                                              const std::function<void(std::size_t, sample_slot&)>& make,
                                              std::uint64_t seed, const chain_settings& chain, std::size_t steps,
                                              const std::string& none) {
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t candidate = (start + t) % count;
    const std::size_t entry = entry_of(candidate);
    // known_ and failed_ hold dataset entries, which is why entry_of maps the candidate before
    // this check.
    if (known_.known(entry) || failed_.count(entry) != 0) continue;
    // Checked before each load, so a long search stops between candidates instead of after all of
    // them.
    if (stopping_ && stopping_()) throw sample_abandoned("the loader stopped while the sample was prepared");
    sample_slot trial;
    make(candidate, trial);
    if (!trial.bad()) {
      trial.sample.seed_random(seed);
      partner_draws own{this, seed, 0};
      std::exception_ptr passed_on;
      // problem_of turns a failure of the steps into this trial's problem. The two exceptions
      // caught inside are held back and rethrown after, so they end the search instead of marking
      // the candidate bad.
      trial.failure = problem_of([&] {
        try {
          run_steps(trial.sample, chain, own, steps);
        } catch (const no_partner&) {
          // Not this candidate's fault: no other candidate would fare better.
          passed_on = std::current_exception();
        } catch (const sample_abandoned&) {
          passed_on = std::current_exception();  // nor is a stop
        }
      });
      if (passed_on) std::rethrow_exception(passed_on);
    }
    // Reached both after a load problem from make and after a step failure; only a clean sample
    // leaves here.
    if (!trial.bad()) return std::move(trial.sample);
    failed_.insert(entry);
    failures_.emplace_back(entry, trial.problems());
  }
  throw no_partner(none);
}

data_class loader_partners::partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain,
                                    std::size_t steps) {
  // Candidates are dataset entries themselves, so the search starts at the asked entry and the
  // identity lambda maps candidate to entry.
  const std::size_t count = data_.size();
  // Every candidate is the same picture's replacement, with the same seed.
  const std::optional<cv::Size> fit = partner_frame(chain, steps, seed);
  return first_clean(
      entry, count, [](std::size_t candidate) { return candidate; },
      [&](std::size_t candidate, sample_slot& trial) {
        load_picture(data_, candidate, trial.sample, trial.image_problems, trial.label_problems, fit, cache_);
      },
      seed, chain, steps,
      "no entry of the dataset (" + std::to_string(count) +
          ") loads and runs the steps cleanly as another sample of a mosaic or mixup");
}

data_class pool_partners::partner(std::size_t picture, std::uint64_t seed, const chain_settings& chain,
                                  std::size_t steps) {
  const std::size_t count = pool_.size();
  const std::optional<cv::Size> fit = partner_frame(chain, steps, seed);
  // A pool picture fitted to the same frame is copied as it stands. Any other fit needs a fresh
  // load of its dataset entry, so data_ must be set.
  const auto make = [&](std::size_t candidate, sample_slot& trial) {
    const loaded_picture& held = *pool_[candidate];
    if (held.fit == fit) {
      trial.sample = held.sample;  // the pool holds clean loads only: no problem to carry
      return;
    }
    // The pool's picture is fitted inside another frame than this partner
    // needs (a partner of a later combining step, or one a draw decides).
    if (data_ == nullptr) throw std::logic_error("pool_partners: a fitted partner needs its dataset");
    load_picture(*data_, held.entry, trial.sample, trial.image_problems, trial.label_problems, fit, cache_);
  };
  // Pool positions are mapped to their dataset entries, so failures are recorded by entry and stay
  // shared with known_.
  return first_clean(
      picture, count, [&](std::size_t candidate) { return pool_[candidate]->entry; }, make, seed, chain, steps,
      "no picture of the partner pool (" + std::to_string(count) +
          " recent pictures of this rank) runs the steps cleanly as another sample of a mosaic or mixup");
}

}  // namespace vintrel
