#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dataset/dataset.h"
#include "pipeline/batch_arrays.h"
#include "pipeline/batch_queue.h"
#include "pipeline/batch_writer.h"
#include "pipeline/epoch_plan.h"
#include "pipeline/known_bad.h"
#include "pipeline/loader_settings.h"
#include "pipeline/loader_stats.h"
#include "pipeline/partner_pool.h"
#include "pipeline/picture_cache.h"
#include "pipeline/sample_route.h"
#include "pipeline/worker_pool.h"

namespace vintrel {

// What one run of a loader knows about bad samples while its producer
// prepares batches in order: the entries known to be bad (remembered under
// on_error="replace"), the bad samples recorded so far (over the loader's
// life) and max_bad. Owned by the producer thread.
struct bad_sample_tally {
  bad_sample_tally(const epoch_plan& plan, std::size_t dataset_size, const std::vector<std::size_t>& known,
                   std::size_t recorded_before, long long max_bad);
  // Records a bad sample of `batch` (its entry name, its problems) and,
  // under replace, its entry as known bad. False once a sample was recorded
  // with more than max_bad in all: the caller records no more. (A run that
  // starts past max_bad goes on until its first bad sample, as the loader
  // raises only for a batch that brings one.)
  [[nodiscard]] bool record(prepared_batch& batch, std::size_t entry, const std::string& name,
                            const std::string& problem, bool remember);
  bool over_limit() const { return exceeded_; }

  known_bad_index known;

 private:
  std::size_t recorded_;
  long long limit_;
  bool exceeded_ = false;
};

// One run's fixed inputs for preparing its batches.
struct batch_context {
  const dataset& data;
  const loader_settings& settings;
  const batch_writer& writer;
  const sample_route& route;  // decided once for the run from `settings`
  const epoch_plan& plan;
  std::uint64_t epoch;
  loader_stats& stats;  // charged by every stage of every sample tried
  // The run's pool of recent pictures when it draws partners from one
  // (uses_partner_pool); null: partners come from the whole dataset.
  recent_pictures* recent = nullptr;
  picture_cache* cache = nullptr;  // cache="ram"; null otherwise
};

// Prepares batch `b` of the plan into `entry`; false when a stop request
// ended it (nothing may be queued then). A stop ends a sample half-way too,
// before the next partner of a mosaic or mixup is loaded: the samples in
// progress are abandoned, neither queued nor recorded as bad.
//
// Every planned sample goes c.route's way (pipeline/sample_route.h): it is
// loaded, shaped by the steps and written into its slot on the pool, its
// draws from its position's stream; a failure anywhere (loading, a step,
// writing into the batch) makes the sample bad.
//
// With a pool of recent pictures (c.recent), the pool of batch `b` is made
// first (recent_pictures::prepare) and the partners of its samples are
// drawn from it; a planned sample whose picture the pool holds already
// (the first batches of an epoch) takes it from there, and on a whole
// route the planned samples' own loads (not their replacements') are kept
// for the pools of the next batches. Otherwise partners come from the
// whole dataset (loader_partners), through c.cache when given. Every sample tried (a replacement
// candidate too) is charged to c.stats in each stage it enters: read (and
// decode, for an image that reached the decoder) always, steps once it
// loaded, write once its steps ran. Then, by `on_error`:
// - raise: a batch with a bad sample becomes an error entry naming them.
// - skip: the bad samples are recorded (in slot order) and left out.
// - replace: the bad samples are recorded and each slot takes the next
//   candidate of the rank's order (cyclic) that is not known bad and
//   prepares cleanly with the slot's own draws. A planned sample whose entry
//   is known bad is not loaded again (and not recorded again). Candidates are
//   tried in rounds: every slot still waiting tries its next candidate on
//   the pool at once, and after each round the failures are recorded and
//   become known bad in slot order. A slot leaves a candidate that another
//   slot tries in the same round, and is not yet known to load, for the next
//   round, so no entry is loaded twice to fail twice. Each round thus
//   depends only on what was known before it, never on which thread was
//   faster: the batches are the same for any number of threads. A slot
//   that finds no candidate makes the batch an error entry (its bad samples
//   still recorded).
// Once more than max_bad samples were recorded nothing more is tried: the
// batch becomes an error entry carrying its bad samples, and so does every
// later batch of the run (without loading).
[[nodiscard]] bool make_loader_batch(const batch_context& c, bad_sample_tally& tally, buffer_ring& ring,
                                     worker_pool& pool, batch_queue& queue, std::size_t b, queue_entry& entry);

}  // namespace vintrel
