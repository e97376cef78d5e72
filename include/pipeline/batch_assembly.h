#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "data/data_class.h"
#include "pipeline/batch_queue.h"
#include "pipeline/sample_chain.h"
#include "pipeline/worker_pool.h"

namespace vintrel {

// One sample of a batch being prepared and what went wrong with it.
struct sample_slot {
  data_class sample;
  std::vector<std::string> image_problems;  // "<file>: <problem>" lines
  std::vector<std::string> label_problems;
  std::string failure;   // what the chain threw
  // A stop request came before the sample was started, or abandoned it
  // half-way (before a partner's load): it is neither delivered nor bad.
  bool skipped = false;
  // Partners (of a mosaic or mixup) that failed while the sample was
  // prepared, in the order tried: (entry, problems). They were replaced; the
  // sample is not bad for them.
  std::vector<std::pair<std::size_t, std::string>> bad_partners;
  bool bad() const { return !image_problems.empty() || !label_problems.empty() || !failure.empty(); }
  // Every problem of the slot, one a line.
  std::string problems() const;
};

// Fills `slot` by calling load (which records load problems in the slot) and,
// when it loaded cleanly, runs the chain, catching what the chain throws
// into slot.failure. Throws nothing but memory exhaustion.
void load_and_chain(sample_slot& slot, const std::function<void(sample_slot&)>& load,
                    const chain_settings& chain);

// Runs fill(k, slots[k]) for every slot on the pool (the calling thread
// helps); a slot whose turn comes after `queue` was asked to stop is marked
// skipped instead. Returns false when any slot was skipped or a stop was
// requested: the batch must then not be queued.
[[nodiscard]] bool fill_slots(worker_pool& pool, batch_queue& queue, std::vector<sample_slot>& slots,
                              const std::function<void(int, sample_slot&)>& fill);

// "batch of list entries A to B: ", the prefix of a batch's error entry.
std::string batch_place(std::size_t begin, std::size_t count);

// The error entry text of a batch, or "" when every slot is good: load
// problems of all images, then of all annotations, one a line (they name
// their files); else the first chain failure followed by the names of the
// batch's images (an OpenCV error names no file).
std::string batch_failure(const std::vector<sample_slot>& slots, const std::string& place);

// Runs a producer over `queue`: for batch = first .. count - 1, waits for
// room and asks `make` for the entry; `make` returns false when a stop ended
// the batch (nothing is queued then and the producer ends). An exception
// from `make` becomes an error entry in the batch's place and the producer
// goes on. Catches everything; unregisters from `queue` as its last act, so
// the caller must have registered it.
void run_producer(batch_queue& queue, std::size_t first, std::size_t count,
                  const std::function<bool(std::size_t, queue_entry&)>& make);

}  // namespace vintrel
