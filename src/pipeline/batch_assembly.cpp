/*
 * Assembles batches of samples on worker threads and hands them to a batch_queue. A sample_slot is
 * loaded, and the chain runs on it only when loading reported no image or label problems.
 * fill_slots spreads the slots over a worker_pool and gives up on the batch once a stop is
 * requested. batch_failure turns a batch's slot problems into one message. run_producer makes one
 * queue entry per batch, turns exceptions into failed entries, and ends by unregistering the
 * producer.
 */
#include "pipeline/batch_assembly.h"

#include <exception>
#include <utility>

#include "core/errors.h"

namespace vintrel {

namespace {

void append_lines(std::string& joined, const std::vector<std::string>& lines) {
  // Joins with newlines and no leading one: appending {"a", "b"} to an empty string gives "a\nb".
  for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
}

// Runs inside run_producer's catch handler. An exception escaping here would skip
// unregister_producer and leave takers waiting on a producer that is gone.
void queue_error_quietly(batch_queue& queue, const std::exception_ptr& error) noexcept {
  try {
    queue.push(failed_entry(error, "producer ended early: "));
  } catch (...) {
    // Out of memory while reporting: nothing more can be done on this thread.
  }
}

}  // namespace

std::string sample_slot::problems() const {
  std::string joined;
  append_lines(joined, image_problems);
  append_lines(joined, label_problems);
  if (!failure.empty()) joined += (joined.empty() ? "" : "\n") + failure;
  return joined;
}

void load_and_chain(sample_slot& slot, const std::function<void(sample_slot&)>& load,
                    const chain_settings& chain) {
  load(slot);
  // Load problems stop the chain, so batch_failure reports the bad files rather than a chain error
  // caused by them.
  if (!slot.image_problems.empty() || !slot.label_problems.empty()) return;
  slot.failure = problem_of([&] { run_chain(slot.sample, chain); });
}

bool fill_slots(worker_pool& pool, batch_queue& queue, std::vector<sample_slot>& slots,
                const std::function<void(int, sample_slot&)>& fill) {
  pool.run(static_cast<int>(slots.size()), [&](int k) {
    sample_slot& slot = slots[static_cast<std::size_t>(k)];
    // Slots reached after a stop are marked rather than filled.
    if (queue.stop_requested()) {
      slot.skipped = true;
      return;
    }
    fill(k, slot);
  });
  // A batch counts only if no stop arrived and no slot was skipped; false tells the caller to drop
  // it.
  if (queue.stop_requested()) return false;
  for (const sample_slot& slot : slots) {
    if (slot.skipped) return false;
  }
  return true;
}

std::string batch_place(std::size_t begin, std::size_t count) {
  // For example, begin 8 and count 4 give "batch of list entries 8 to 11: ".
  return "batch of list entries " + std::to_string(begin) + " to " + std::to_string(begin + count - 1) + ": ";
}

std::string batch_failure(const std::vector<sample_slot>& slots, const std::string& place) {
  std::string joined;
  for (const sample_slot& slot : slots) append_lines(joined, slot.image_problems);
  for (const sample_slot& slot : slots) append_lines(joined, slot.label_problems);
  // Load problems take precedence over chain failures.
  if (!joined.empty()) return place + joined;  // already names every bad file
  // Only the first slot with a chain failure is reported, followed by the image name of every slot
  // in the batch.
  for (const sample_slot& slot : slots) {
    if (slot.failure.empty()) continue;
    std::string message = place + slot.failure + "\nimages of this batch:";
    for (const sample_slot& each : slots) {
      message += "\n  " + const_cast<data_class&>(each.sample).get_image_name();
    }
    return message;
  }
  // Empty when no slot has a problem.
  return "";
}

void run_producer(batch_queue& queue, std::size_t first, std::size_t count,
                  const std::function<bool(std::size_t, queue_entry&)>& make) {
  try {
    for (std::size_t batch = first; batch < count; ++batch) {
      // Returns false once a stop is requested, ending production without pushing.
      if (!queue.wait_for_room()) break;
      queue_entry entry;
      try {
        // A false return ends production with no entry for this batch.
        if (!make(batch, entry)) break;
      } catch (...) {
        // A throwing make becomes a failed entry, and the loop goes on to the next batch.
        entry = failed_entry(std::current_exception());
      }
      queue.push(std::move(entry));
    }
  } catch (...) {
    queue_error_quietly(queue, std::current_exception());
  }
  // Reached on every path, so running_ can fall to zero and waiting takers end.
  queue.unregister_producer();
}

}  // namespace vintrel
