#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "pipeline/batch_queue.h"
#include "pipeline/process_lifetime.h"

// The module functions' prefetch pipeline: one process-wide bounded queue of
// prepared batches (a batch_queue), producer threads that fill it and
// consumers that take from it.
//
// Contract:
// - The queue lives for the whole process and is never destroyed, so a
//   producer still running while the process exits never touches a dead
//   object.
// - A producer starts preparing a batch only while at most 5 batches are
//   queued. Any error while preparing a batch is queued as an error entry in
//   the batch's place; the producer goes on with the next batch. No
//   exception leaves a producer thread.
// - A consumer that finds the queue empty and no producer running learns
//   that the pass is over (pass_ended) instead of waiting for ever.
// - `stop_producers` asks every producer to finish at its next safe point
//   (between samples, or while waiting for room) and waits for them.

// Configures a loader (see batch_data_class::set_args for the errors).
batch_data_class args_init(int batch_size, int out_h, int out_w, std::string image_dir,
                           std::string label_dir, std::string file_name, std::string label_name,
                           std::string image_type, LABEL_TYPE label_type,
                           std::string label_postfix, bool heatmap, bool shuffle, int thread_num,
                           bool out_flag);

// Thread body: one pass over the loader's list in steps of one batch, each
// batch loaded, augmented by the fixed chain and queued. Catches everything.
// The caller must have counted it with vintrel::register_producer() first.
void producer(batch_data_class batch_data);

// Blocks until a batch is queued and returns the oldest. Throws data_error
// for an error entry and vintrel::pass_ended when the queue is empty and no
// producer runs.
std::vector<data_class> consumer();

namespace vintrel {

// Thrown by the consumers when the queue is empty and no producer is running.
class pass_ended : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The process-wide queue of the module functions (capacity: a producer
// prepares a batch while at most 5 are queued). A child of fork() gets a
// fresh, empty queue with no producer: the parent's producers do not exist
// there.
batch_queue& default_queue();
// The next value of the process-wide pass counter (0, 1, 2, ...).
std::uint64_t next_pass_number();

// Counts one more running producer (undone by the producer when it ends).
void register_producer();

// Counts a producer, takes the next pass number for `batch_data` and starts
// `producer` on a detached thread that owns the loader. Throws
// std::runtime_error once the interpreter's exit began.
void launch_producer(batch_data_class batch_data);

// As consumer(), but returns false after `timeout` without a batch.
[[nodiscard]] bool try_consume(std::vector<data_class>& out, std::chrono::milliseconds timeout);
// As try_consume, for a reader of `expected` samples: a batch of the other
// label type stays queued and std::logic_error says which type is queued.
[[nodiscard]] bool try_consume_samples(std::vector<data_class>& out, std::chrono::milliseconds timeout,
                                       LABEL_TYPE expected);

// Asks every running producer to stop and waits up to `timeout` for them.
// Returns true when none is left running.
bool stop_producers(std::chrono::milliseconds timeout);

// Number of producers currently running.
int running_producers();

// Number of entries (batches and error entries) currently queued.
int queued_batches();

// ---- producer side of the queue (used by `producer`; tests drive it) -----
// Blocks while more than 5 entries are queued. Returns true when there is
// room, false (at once or while waiting) once a stop was requested.
[[nodiscard]] bool wait_for_room();
// True from a stop_producers call until the last running producer has ended.
bool stop_requested();
// Queues a prepared batch and wakes one waiting consumer.
void push_batch(std::vector<data_class> batch);
// Queues an error entry in a batch's place; the consumer that reaches it
// throws data_error with `message`.
void push_error(std::string message);
// Undoes one register_producer() and wakes every waiting consumer, so that
// they can see the end of the pass.
void unregister_producer();

}  // namespace vintrel
