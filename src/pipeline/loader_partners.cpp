// The partners of a sample a loader prepares.

#include "pipeline/loader_partners.h"

#include <exception>
#include <optional>

#include "core/errors.h"
#include "pipeline/batch_assembly.h"
#include "pipeline/fitted_decoding.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

data_class loader_partners::partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain,
                                    std::size_t steps) {
  const std::size_t count = data_.size();
  // Every candidate is the same picture's replacement, with the same seed.
  const std::optional<cv::Size> frame =
      fitted_ ? fitted_frame(chain, picture_use::partner, steps, seed) : std::optional<cv::Size>();
  for (std::size_t t = 0; t < count; ++t) {
    const std::size_t candidate = (entry + t) % count;
    if (known_.known(candidate) || failed_.count(candidate) != 0) continue;
    if (stopping_ && stopping_()) throw sample_abandoned("the loader stopped while the sample was prepared");
    sample_slot trial;
    load_picture(data_, candidate, trial.sample, trial.image_problems, trial.label_problems, frame);
    if (!trial.bad()) {
      trial.sample.seed_random(seed);
      partner_draws own{this, seed, 0};
      std::exception_ptr passed_on;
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
    if (!trial.bad()) return std::move(trial.sample);
    failed_.insert(candidate);
    failures_.emplace_back(candidate, trial.problems());
  }
  throw no_partner("no entry of the dataset (" + std::to_string(count) +
                   ") loads and runs the steps cleanly as another sample of a mosaic or mixup");
}

}  // namespace vintrel
