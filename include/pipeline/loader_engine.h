#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "dataset/dataset.h"
#include "pipeline/batch_arrays.h"
#include "pipeline/batch_writer.h"
#include "pipeline/epoch_plan.h"
#include "pipeline/loader_settings.h"
#include "pipeline/loader_state.h"
#include "pipeline/loader_stats.h"
#include "pipeline/picture_cache.h"
#include "pipeline/process_lifetime.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

// Why a run stopped handing out batches.
enum class run_end {
  none,      // still the current run
  replaced,  // start() or start_next() began another
  restored,  // restore() ended it
  closed,    // close() or close_all_engines() ended it
};

// Thrown by try_next for a run that another thread's start() or restore()
// ended before all its batches were handed out.
class run_ended_elsewhere : public std::runtime_error {
 public:
  run_ended_elsewhere(run_end reason, std::uint64_t epoch, std::size_t handed_out, std::size_t total);
  const run_end reason;          // replaced or restored
  const std::uint64_t epoch;     // of the run
  const std::size_t handed_out;  // batches of the epoch handed out before it ended
  const std::size_t total;       // batches of the epoch
};

// The engine of one loader object: its own queue, producer thread, worker
// pool and batch buffers, over one dataset.
//
// Contract:
// - start() ends the running epoch (its threads are stopped and joined, its
//   queued batches dropped) and starts preparing another from a given
//   batch. Every batch depends only on the dataset, the settings, the epoch
//   and its number: not on threads, timing or other loaders.
// - start(), start_next(), restore() and close() may be called from any
//   number of threads: they take turns, each ending the current run
//   completely before the next begins, so two of them never run a producer
//   each or store a run over one another. A run reads only its own copy of
//   the settings, made when it started: restore() never writes what a
//   running producer reads.
// - set_steps() changes the chain of the runs started afterwards; a run
//   keeps the chain it started with (its own copy of the settings). It
//   may be called from any thread at any time, also while another thread
//   starts, restores or takes from a run: the next chain waits in a slot of
//   its own (chain_mu_) that start() copies from, and the settings stay
//   as they were made.
// - try_next() hands out each batch of the current run once, whatever the
//   number of calling threads. Once a run is no longer current it hands out
//   nothing more, and says why: it throws run_ended_elsewhere when a
//   start() or restore() on another thread than the caller's ended it with
//   batches left, and queue_drained (an ordinary end) when the caller's own
//   thread did (the thread left its loop and began again), when close()
//   ended it, or when every batch had been handed out.
// - close() stops and joins every thread, however long that takes (a read
//   that does not return delays it); it is idempotent and the destructor
//   calls it. No thread of an engine outlives close(). The samples in
//   progress are abandoned before their next partner load (a mosaic or
//   mixup), so a stop waits for one load and its steps, not for a whole
//   sample; so do start() and restore() ending a run.
// - With cache="ram" the engine keeps one picture_cache for all its runs
//   (their threads read and fill it at once; it is freed with the engine).
//   With partners="recent" each run keeps its own pool of recent pictures
//   (pipeline/partner_pool.h), freed when the run ends.
// - In a child of fork() the parent's threads do not exist: a run started
//   before the fork reports so with std::runtime_error; start() works again.
// - close_all_engines() (pipeline/process_lifetime.h) closes every live
//   engine within a bounded time (the interpreter's exit hook calls it);
//   start() afterwards throws std::runtime_error.
class loader_engine final : public std::enable_shared_from_this<loader_engine>, public live_engine {
 public:
  struct run_state;
  // One started run, for try_next.
  using run_handle = std::shared_ptr<run_state>;

  // Throws std::invalid_argument for settings check_settings refuses, or
  // whose batches would take more memory than check_batch_memory allows.
  loader_engine(std::shared_ptr<const dataset> data, loader_settings settings);
  ~loader_engine();
  loader_engine(const loader_engine&) = delete;
  loader_engine& operator=(const loader_engine&) = delete;

  // Batches of one epoch of this rank.
  std::size_t batches_per_epoch() const;
  // Starts epoch `epoch` at batch `first` (batches before it are not
  // prepared). Throws std::runtime_error once closed or once the process
  // refuses new threads.
  run_handle start(std::uint64_t epoch, std::size_t first) EXCLUDES(mu_);
  // Waits up to `timeout` for the next batch of `run`. False on time-out;
  // throws queue_drained at the end of the run (see the contract for a run
  // that is no longer current), run_ended_elsewhere (see the contract),
  // data_error for a bad batch (under raise, or under replace when no good
  // sample is left) or once more than max_bad samples were bad,
  // memory_exhausted when memory ran out while the batch was prepared
  // (never a bad sample), std::runtime_error for a run started before
  // fork(). The bad samples of a batch are recorded when it is taken, also
  // when it then throws data_error: `out` holds the batch then (for its
  // warnings). Under skip a batch may hold no sample at all (count 0): it
  // is passed over, never handed out, and try_next returns false at once,
  // as on a time-out, so that the caller can report its bad samples before
  // waiting on. The bad samples of every batch taken (handed out, passed
  // over or failing) are appended to `found` when it is given.
  [[nodiscard]] bool try_next(const run_handle& run, std::shared_ptr<prepared_batch>& out,
                              std::chrono::milliseconds timeout,
                              std::vector<std::pair<std::string, std::string>>* found = nullptr) EXCLUDES(mu_);
  void close() EXCLUDES(mu_);
  // Held across fork() by the registry's handlers (process_lifetime.h):
  // takes the engine's locks (and its ring's) in their order, and lets
  // them go in the parent and the child alike, so that a child never
  // inherits a lock held by a thread that stayed in the parent, nor the
  // engine half-way through a change.
  void lock_for_fork() ACQUIRE(mu_, chain_mu_) override;
  void unlock_after_fork() RELEASE(mu_, chain_mu_) override;
  bool closed() EXCLUDES(mu_);

  // Where the loader stands: the running epoch and the batches handed out,
  // or the next epoch with none when no epoch is running.
  loader_position position() EXCLUDES(mu_);
  // Bad samples seen so far (entry name, problem), under skip and replace.
  std::vector<std::pair<std::string, std::string>> bad_samples() EXCLUDES(mu_);
  // Everything state_dict() saves: the seed, the position, the bad samples,
  // the entries known to be bad and the configuration. Its "augment" is the
  // chain the saved position goes on with: the running epoch's while it has
  // batches left (a set_steps() made meanwhile is not in it), otherwise the
  // one the next start() takes. Its "augment_after" is the chain of the
  // epochs after that one (the set_steps() made meanwhile; otherwise the
  // same as "augment").
  loader_state state() EXCLUDES(mu_, chain_mu_);
  // Checks a saved state (parse_loader_state, check_configuration, its
  // chain as check_steps checks one) and restores it: ends any running
  // epoch and makes the next start_next() continue at its position, with
  // its seed, bad samples, known-bad entries and chain. Throws before
  // changing anything.
  void restore(const state_value& saved) EXCLUDES(mu_, chain_mu_);
  // Restores a state whose configuration is already compared: as above.
  // Its chains (configuration keys "augment" and "augment_after") are read
  // and checked first: the next start() takes "augment", the starts after
  // it "augment_after". A state without "augment" keeps the engine's chain;
  // one without "augment_after" (as states were written before it was
  // saved) keeps "augment" for the later epochs too.
  void restore(loader_state state) EXCLUDES(mu_, chain_mu_);
  // What a saved state must match to be restored here
  // (loader_configuration, pipeline/loader_state.h): "augment" is the chain
  // the next start() takes, "augment_after" the one of the starts after it.
  std::vector<std::pair<std::string, std::string>> configuration() const EXCLUDES(chain_mu_);
  // Throws std::invalid_argument naming every key whose value differs from
  // `saved` (or is missing there); the chains are not compared
  // (check_configuration_matches).
  void check_configuration(const std::vector<std::pair<std::string, std::string>>& saved) const EXCLUDES(chain_mu_);
  // Throws std::invalid_argument, as the constructor would, for steps this
  // loader cannot run (check_settings with them in place of the chain's:
  // fast-chain-only steps with exact=True, ...).
  void check_steps(const std::vector<chain_step>& steps) const;
  // check_steps, then makes `steps` the chain of every run started from now
  // on (a running one keeps its own), also in place of the chains a
  // restored state gave the next runs.
  void set_steps(std::vector<chain_step> steps) EXCLUDES(chain_mu_);
  // The chain the next start() takes.
  std::vector<chain_step> next_steps() const EXCLUDES(chain_mu_);
  // start() with the next epoch: the restored position once after
  // restore(), otherwise the epoch after the last one started (0 first).
  run_handle start_next() EXCLUDES(mu_);

  // Where the time goes (see loader_stats.h), readable from any thread at
  // any time, also once closed (the last figures stay). The epoch figures
  // restart when start() starts an epoch's threads; restore() leaves them
  // as they are, and the totals (since the engine was made) never restart.
  // The consumer's wait is the time try_next spent waiting for the queue,
  // summed over the threads that call it.
  const loader_stats& stats() const { return stats_; }
  // The pictures cache="ram" keeps, readable from any thread at any time;
  // null without a cache.
  const picture_cache* cache() const { return cache_.get(); }

  // The seed of the runs started from now on (restore() changes it).
  std::uint64_t seed() EXCLUDES(mu_);
  const dataset& data() const { return *data_; }
  // The epoch the next start() without an explicit epoch should run.
  std::uint64_t next_epoch() EXCLUDES(mu_);
  void set_next_epoch(std::uint64_t epoch) EXCLUDES(mu_);

 private:
  class change_scope;

  run_handle start_locked(std::uint64_t epoch, std::size_t first) EXCLUDES(mu_);
  void start_producer_thread(run_state& run);
  std::shared_ptr<run_state> take_run(run_end reason) EXCLUDES(mu_);
  void end_run(std::shared_ptr<run_state> run);
  void record_bad(const prepared_batch& batch) REQUIRES(mu_);
  // For close_all_engines (live_engine): asks the current run's threads to
  // stop, without waiting.
  void ask_to_stop() EXCLUDES(mu_) override;
  // As close(), but waits only until `deadline`: threads still running then
  // are left behind (they and the engine stay alive for good) and the
  // result describes them; "" when none was left.
  std::string close_until(std::chrono::steady_clock::time_point deadline) EXCLUDES(mu_) override;
  std::string leave_behind(std::shared_ptr<run_state> run);
  loader_position position_locked() const REQUIRES(mu_);
  // The chain the next start() takes and the one of the starts after it,
  // read at one time.
  std::pair<std::vector<chain_step>, std::vector<chain_step>> next_and_later_steps() const EXCLUDES(chain_mu_);
  // After a start: the starts from now on take later_steps_, if any (a
  // set_steps() made since the start cleared it: then nothing changes).
  void move_later_steps_forward() EXCLUDES(chain_mu_);
  // Whether the position is inside the running epoch.
  bool running_epoch_has_batches_left() const REQUIRES(mu_);

  const std::shared_ptr<const dataset> data_;
  const loader_settings settings_;
  const std::shared_ptr<buffer_ring> ring_;
  const batch_writer writer_;  // refers to settings_.chain
  // cache="ram": the pictures kept over every run (their threads use it
  // at once; it locks itself); null otherwise.
  const std::unique_ptr<picture_cache> cache_;
  loader_stats stats_;         // atomic counters: no lock
  mutex mu_;
  std::condition_variable change_done_;                        // a start/restore/close finished
  bool changing_ GUARDED_BY(mu_) = false;                      // one is under way
  std::uint64_t changing_generation_ GUARDED_BY(mu_) = 0;      // its fork generation
  std::shared_ptr<run_state> run_ GUARDED_BY(mu_);
  std::uint64_t seed_ GUARDED_BY(mu_);
  std::uint64_t next_epoch_ GUARDED_BY(mu_) = 0;
  std::size_t resume_first_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<std::string, std::string>> bad_ GUARDED_BY(mu_);
  // Under replace: entries found bad in the batches taken so far. A run's
  // replacements depend on those known when it started and on what its
  // own batches find, in order; a saved state carries them, so a resumed
  // run finds every batch as the first run did.
  std::set<std::size_t> known_bad_ GUARDED_BY(mu_);
  // Lock order: mu_ before chain_mu_ (start_locked takes both); nothing
  // else is locked while it is held.
  mutable mutex chain_mu_;
  std::vector<chain_step> next_steps_ GUARDED_BY(chain_mu_);
  // The chain of the starts after the next one, when it differs from
  // next_steps_: a restored state's "augment_after" (the set_steps() its
  // epoch was saved after). The next start moves it into next_steps_.
  std::optional<std::vector<chain_step>> later_steps_ GUARDED_BY(chain_mu_);
};

}  // namespace vintrel
