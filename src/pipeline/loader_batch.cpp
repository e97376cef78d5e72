// Preparing the batches of a loader object, and what its bad samples do.

#include "pipeline/loader_batch.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>

#include "core/errors.h"
#include "data/random_source.h"
#include "pipeline/batch_assembly.h"
#include "pipeline/loader_partners.h"

namespace vintrel {

bad_sample_tally::bad_sample_tally(const epoch_plan& plan, std::size_t dataset_size,
                                   const std::vector<std::size_t>& known_entries, std::size_t recorded_before,
                                   long long max_bad)
    : known(plan, dataset_size, known_entries), recorded_(recorded_before), limit_(max_bad) {}

bool bad_sample_tally::record(prepared_batch& batch, std::size_t entry, const std::string& name,
                              const std::string& problem, bool remember) {
  batch.bad.emplace_back(name, problem);
  if (remember) {
    known.add(entry);
    batch.known_bad.push_back(entry);
  }
  ++recorded_;
  if (limit_ >= 0 && recorded_ > static_cast<std::size_t>(limit_)) exceeded_ = true;
  return !exceeded_;
}

namespace {

// One entry tried in one slot of the batch.
struct attempt {
  int slot = 0;
  std::size_t entry = 0;
  bool own = false;  // the slot's own sample of the plan (first round), not a replacement
};

// Where a slot's load comes from and goes, with a pool of recent pictures.
struct slot_load {
  const loaded_picture* stored = nullptr;        // the pool's load of it: taken instead of loading
  std::optional<loaded_picture>* kept = nullptr;  // where its own load is kept for the pool
  std::optional<cv::Size> fit;                    // the frame that load is fitted inside (the pool's)
};

std::shared_ptr<prepared_batch> empty_batch(const loader_settings& s, buffer_ring& ring, LABEL_TYPE type,
                                            std::size_t count) {
  auto batch = std::make_shared<prepared_batch>();
  batch->count = static_cast<int>(count);
  batch->rows = s.chain.out_h;
  batch->cols = s.chain.out_w;
  batch->layout = s.layout;
  batch->dtype = s.dtype;
  batch->channels = s.channels;
  batch->label_type = type;
  // Sized by the element type: a uint8 batch takes a quarter of the bytes.
  batch->images = ring.acquire(count * image_bytes(*batch));
  if (s.chain.heatmap) {
    batch->heat_rows = batch->rows / heatmap_downscale;
    batch->heat_cols = batch->cols / heatmap_downscale;
    batch->heatmaps =
        ring.acquire_values<float>(count * static_cast<std::size_t>(batch->heat_rows) * batch->heat_cols * 5);
  }
  batch->names.resize(count);
  if (type == DETECTION) {
    batch->boxes.resize(count);
    batch->unrounded_boxes.resize(count);
  }
  if (type == CLASSIFICATION) batch->labels.resize(count);
  batch->original_sizes.resize(count);
  batch->mappings.resize(count);
  return batch;
}

// Leaves the bad slots out of `batch`, keeping the order of the good ones.
void drop_bad_slots(prepared_batch& batch, const std::vector<sample_slot>& slots) {
  int kept = 0;
  for (int k = 0; k < static_cast<int>(slots.size()); ++k) {
    if (slots[static_cast<std::size_t>(k)].bad()) continue;
    if (kept != k) move_slot(batch, k, kept);
    ++kept;
  }
  batch.count = kept;
  batch.names.resize(static_cast<std::size_t>(kept));
  if (!batch.boxes.empty()) batch.boxes.resize(static_cast<std::size_t>(kept));
  if (!batch.labels.empty()) batch.labels.resize(static_cast<std::size_t>(kept));
  batch.original_sizes.resize(static_cast<std::size_t>(kept));
  batch.mappings.resize(static_cast<std::size_t>(kept));
  if (!batch.unrounded_boxes.empty()) batch.unrounded_boxes.resize(static_cast<std::size_t>(kept));
}

// Loads `entry` into `slot` (taken from `load.stored` when given; the load
// kept in `load.kept` when asked), with the seed of epoch position
// `position`.
std::optional<image_frame> load_entry(sample_slot& slot, const batch_context& c, std::size_t entry,
                                      std::uint64_t seed, const slot_load& load) {
  std::optional<image_frame> frame;
  timed_load(c.stats, [&] {
    if (load.stored != nullptr) {
      slot.sample = load.stored->sample;  // its pixels shared, never written
      slot.image_problems = load.stored->image_problems;
      slot.label_problems = load.stored->label_problems;
      frame = load.stored->frame;
    } else {
      frame = c.route.load(c.data, entry, slot.sample, slot.image_problems, slot.label_problems, seed);
    }
  });
  if (load.kept != nullptr) {
    load.kept->emplace(
        loaded_picture{entry, slot.sample, slot.image_problems, slot.label_problems, frame, load.fit});
  }
  return frame;
}

// Loads `entry` into slot `k` with the draws of epoch position `position`
// (see load_entry), runs the chain's steps and writes it into the batch.
// Any failure leaves the slot bad; memory exhaustion is thrown on. A stop
// of `queue` seen before a partner is made abandons the sample: the slot
// is left skipped, not bad.
void try_entry(sample_slot& slot, const batch_context& c, const known_bad_index& known, batch_queue& queue,
               prepared_batch& batch, int k, std::size_t entry, std::uint64_t position, const slot_load& load) {
  slot = sample_slot();
  const std::uint64_t seed = random_source::mix(c.settings.seed, c.epoch, position);
  const std::optional<image_frame> frame = load_entry(slot, c, entry, seed, load);
  // A dataset reports every image it could not decode; one that reports
  // none yet delivers nothing must not leave the slot unwritten and good.
  if (!frame && !slot.bad()) slot.failure = "the dataset delivered no image";
  shaped_sample shaped;
  if (!slot.bad()) {
    slot.sample.seed_random(seed);
    slot.failure = problem_of([&] {
      timed(c.stats, stage::steps, [&] {
        // A partner's loading and steps count in its sample's steps.
        const auto run_steps_with = [&](partner_source& partners) {
          try {
            shaped = c.route.steps(slot.sample, *frame, seed, partners);
          } catch (const sample_abandoned&) {
            slot.skipped = true;
          }
        };
        const auto stopping = [&queue] { return queue.stop_requested(); };
        if (c.recent != nullptr) {
          pool_partners partners(c.recent->pool(), known, slot.bad_partners, stopping, &c.data, c.cache,
                                 c.route.fits_pictures());
          run_steps_with(partners);
        } else {
          loader_partners partners(c.data, known, slot.bad_partners, stopping, c.cache, c.route.fits_pictures());
          run_steps_with(partners);
        }
      });
    });
  }
  if (!slot.bad() && !slot.skipped) {
    slot.failure = problem_of([&] {
      timed(c.stats, stage::write, [&] {
        c.route.write(c.writer, slot.sample, std::move(shaped), batch, k, c.data.entry_name(entry));
      });
    });
  }
  // Its buffers are no longer needed; its name is, should the batch's error
  // list the batch's images.
  std::string image_name = slot.sample.get_image_name();
  slot.sample = data_class();
  slot.sample.set_image_name(image_name);
}

// Runs `attempts` on the pool; false when a stop request came first or
// abandoned a sample half-way (nothing of the round may be recorded then).
// The known-bad entries are only read meanwhile.
[[nodiscard]] bool run_attempts(const batch_context& c, const known_bad_index& known,
                                const std::vector<planned_sample>& samples, prepared_batch& batch,
                                std::vector<sample_slot>& slots, const std::vector<attempt>& attempts,
                                const std::vector<slot_load>& loads, worker_pool& pool, batch_queue& queue) {
  pool.run(static_cast<int>(attempts.size()), [&](int i) {
    if (queue.stop_requested()) return;
    const attempt& a = attempts[static_cast<std::size_t>(i)];
    const std::size_t k = static_cast<std::size_t>(a.slot);
    try_entry(slots[k], c, known, queue, batch, a.slot, a.entry, samples[k].position,
              loads[static_cast<std::size_t>(i)]);
  });
  if (queue.stop_requested()) return false;
  return std::none_of(attempts.begin(), attempts.end(),
                      [&](const attempt& a) { return slots[static_cast<std::size_t>(a.slot)].skipped; });
}

// One batch being prepared: its slots and the policy's bookkeeping.
struct batch_work {
  const batch_context& c;
  bad_sample_tally& tally;
  worker_pool& pool;
  batch_queue& queue;
  const std::vector<planned_sample> samples;
  const std::size_t first_index;  // the batch's first sample in the rank's order
  std::shared_ptr<prepared_batch> batch;
  std::vector<sample_slot> slots;
  std::vector<char> waiting;        // replace: the slot still needs a sample
  std::set<std::size_t> loads_well;  // replace: entries that prepared cleanly in this batch
  std::set<std::size_t> recorded;    // entries recorded as bad in this batch
  bool within_limit = true;
  // The slots' own samples' loads, kept for the pool of recent pictures.
  std::vector<std::optional<loaded_picture>> own_loads;

  bool replacing() const { return c.settings.on_error == error_policy::replace; }

  // Where the load of `a` comes from and goes: with a pool of recent
  // pictures, when the slot's own sample loads as the pool loads
  // (load_picture, fitted inside the pool's frame or whole: a route that
  // does not plan, and a sample whose frame is the pool's; a fitted sample
  // is fitted inside the output, a pool's partner may be fitted otherwise or
  // whole), it takes the pool's picture when it holds one and keeps its own
  // load otherwise; any other sample, and a replacement, neither.
  slot_load load_of(const attempt& a) {
    if (c.recent == nullptr || !a.own || c.route.planned()) return {};
    const std::size_t k = static_cast<std::size_t>(a.slot);
    const std::optional<cv::Size> fit = c.route.pool_frame();
    const std::uint64_t seed = random_source::mix(c.settings.seed, c.epoch, samples[k].position);
    if (c.route.sample_frame(seed) != fit) return {};
    const loaded_picture* stored = c.recent->find(first_index + k);
    return {stored, stored != nullptr ? nullptr : &own_loads[k], fit};
  }

  // Hands the slots' own samples' loads to the pool, for the next batches.
  void keep_own_loads() {
    for (std::size_t k = 0; k < own_loads.size(); ++k) {
      if (own_loads[k]) c.recent->keep(first_index + k, std::move(*own_loads[k]));
    }
  }

  // Records the partners that failed for `slot`, under every policy: each
  // entry once a batch (under replace once, remembered as bad).
  void record_partners(const sample_slot& slot) {
    for (const auto& [entry, problem] : slot.bad_partners) {
      if (!within_limit) return;
      if (tally.known.known(entry) || !recorded.insert(entry).second) continue;
      within_limit = tally.record(*batch, entry, c.data.entry_name(entry),
                                  problem + " (drawn as another sample of a mosaic or mixup, and replaced)",
                                  replacing());
    }
  }

  // Records the failures of `attempts` in slot order (each slot's failed
  // partners before itself); under replace each failed entry once,
  // remembered as bad. False when a stop came first.
  [[nodiscard]] bool run_and_record(const std::vector<attempt>& attempts) {
    std::vector<slot_load> loads;
    for (const attempt& a : attempts) loads.push_back(load_of(a));
    if (!run_attempts(c, tally.known, samples, *batch, slots, attempts, loads, pool, queue)) return false;
    for (const attempt& a : attempts) {
      const sample_slot& slot = slots[static_cast<std::size_t>(a.slot)];
      record_partners(slot);
      if (!slot.bad()) {
        waiting[static_cast<std::size_t>(a.slot)] = 0;
        loads_well.insert(a.entry);
        continue;
      }
      waiting[static_cast<std::size_t>(a.slot)] = 1;
      if (c.settings.on_error == error_policy::raise || !within_limit) continue;
      if (replacing() && tally.known.known(a.entry)) continue;  // found bad earlier in this batch
      recorded.insert(a.entry);
      within_limit = tally.record(*batch, a.entry, c.data.entry_name(a.entry), slot.problems(), replacing());
    }
    return true;
  }

  // Every planned sample, but under replace those known to be bad.
  [[nodiscard]] bool first_round() {
    std::vector<attempt> attempts;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      if (replacing() && tally.known.known(samples[k].entry)) {
        waiting[k] = 1;
        slots[k].failure = printable(c.data.entry_name(samples[k].entry)) + ": known to be bad";
        continue;
      }
      attempts.push_back({static_cast<int>(k), samples[k].entry, true});
    }
    if (!run_and_record(attempts)) return false;
    keep_own_loads();
    return true;
  }

  // The next candidate of every waiting slot (see make_loader_batch), tried
  // at once. `cursor` holds each slot's last candidate (virtual index).
  // Empty when no slot has a candidate left.
  std::vector<attempt> next_round(std::vector<std::size_t>& cursor) {
    const std::vector<planned_sample>& order = c.plan.samples();
    std::vector<attempt> attempts;
    std::set<std::size_t> claimed;
    for (std::size_t k = 0; k < samples.size(); ++k) {
      if (!waiting[k]) continue;
      const std::optional<std::size_t> next = tally.known.next_candidate(first_index + k, cursor[k]);
      if (!next) continue;  // none left: the slot stays bad
      const std::size_t entry = order[*next % order.size()].entry;
      if (!claimed.insert(entry).second && loads_well.count(entry) == 0) continue;  // the next round decides
      cursor[k] = *next;
      attempts.push_back({static_cast<int>(k), entry});
    }
    return attempts;
  }

  // Tries candidates for the waiting slots round by round until none is
  // waiting, none has a candidate left or max_bad is passed; false when a
  // stop came first.
  [[nodiscard]] bool replace_waiting() {
    std::vector<std::size_t> cursor(samples.size());
    for (std::size_t k = 0; k < samples.size(); ++k) cursor[k] = first_index + k;
    while (within_limit) {
      const std::vector<attempt> attempts = next_round(cursor);
      if (attempts.empty()) break;
      if (!run_and_record(attempts)) return false;
    }
    return true;
  }

  // The error entry of a batch that could not be completed.
  void fail(queue_entry& entry, const std::string& place) {
    entry.failed = true;
    if (!within_limit) {
      entry.error = place + "more bad samples than max_bad = " + std::to_string(c.settings.max_bad);
    } else {
      entry.error = place + "no good sample is left in this rank's order to take the place of:";
      for (std::size_t k = 0; k < samples.size(); ++k) {
        if (waiting[k]) entry.error += "\n  " + slots[k].problems();
      }
    }
    entry.arrays = std::move(batch);  // its bad samples are recorded all the same
  }
};

}  // namespace

bool make_loader_batch(const batch_context& c, bad_sample_tally& tally, buffer_ring& ring, worker_pool& pool,
                       batch_queue& queue, std::size_t b, queue_entry& entry) {
  entry.label_type = c.data.label_type();
  const std::string place = "epoch " + std::to_string(c.epoch) + ", batch " + std::to_string(b) + ": ";
  if (tally.over_limit()) {
    // The run ends at the batch that passed max_bad: nothing later is taken.
    entry.failed = true;
    entry.error = place + "not prepared: more bad samples than max_bad = " + std::to_string(c.settings.max_bad);
    return true;
  }
  batch_work work{c, tally, pool, queue, c.plan.batch(b), b * static_cast<std::size_t>(c.settings.batch_size),
                  nullptr, {}, {}, {}, {}, true, {}};
  work.batch = empty_batch(c.settings, ring, entry.label_type, work.samples.size());
  work.batch->epoch = c.epoch;
  work.batch->index = b;
  work.slots.resize(work.samples.size());
  work.waiting.assign(work.samples.size(), 0);
  work.own_loads.resize(work.samples.size());
  if (c.recent != nullptr && !c.recent->prepare(b, tally.known, pool, queue)) return false;
  if (!work.first_round()) return false;
  if (c.settings.on_error == error_policy::raise && work.within_limit) {
    entry.error = batch_failure(work.slots, place);
    entry.failed = !entry.error.empty();
    // A failed batch still carries the partners it recorded.
    entry.arrays = std::move(work.batch);
    return true;
  }
  if (work.replacing() && !work.replace_waiting()) return false;
  const bool unfilled = work.replacing() && std::count(work.waiting.begin(), work.waiting.end(), 1) > 0;
  if (!work.within_limit || unfilled) {
    work.fail(entry, place);
    return true;
  }
  if (c.settings.on_error == error_policy::skip) drop_bad_slots(*work.batch, work.slots);
  entry.arrays = std::move(work.batch);
  return true;
}

}  // namespace vintrel
