#include "pipeline/loader_engine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "core/errors.h"
#include "data/random_source.h"
#include "pipeline/batch_assembly.h"
#include "pipeline/batch_memory.h"
#include "pipeline/batch_queue.h"
#include "pipeline/batch_writer.h"
#include "pipeline/chain_text.h"
#include "pipeline/loader_batch.h"
#include "pipeline/memory_policy.h"
#include "pipeline/partner_pool.h"
#include "pipeline/process_lifetime.h"
#include "pipeline/thread_name.h"
#include "pipeline/worker_pool.h"

namespace vintrel {

// One started epoch: its queue, the producer thread that fills it and its
// own copy of the settings. The thread reads the run, the engine's dataset,
// writer and ring only, and the engine joins it before letting go of the
// run (or, at exit, keeps both alive for good).
struct loader_engine::run_state {
  run_state(std::uint64_t epoch_, std::size_t first_, std::size_t total_, loader_settings settings_)
      : epoch(epoch_), first(first_), total(total_), settings(std::move(settings_)),
        queue(static_cast<std::size_t>(settings.prefetch)), preparing(first_) {}
  const std::uint64_t epoch;
  const std::size_t first;
  const std::size_t total;  // batches of the epoch
  const loader_settings settings;
  const std::uint64_t generation = fork_generation();
  batch_queue queue;
  std::thread producer;
  std::atomic<std::size_t> preparing;  // the batch the producer works on
  std::atomic<long> thread_id{0};      // the producer's, as the system numbers threads
  // What the engine knew of bad samples when the run started: set before
  // the producer starts, read by it only.
  std::vector<std::size_t> known_bad;
  std::size_t recorded = 0;

  // How far the run got and how it ended, guarded by its engine's mu_.
  struct progress_state {
    std::size_t taken = 0;        // batches taken by try_next
    bool ended = false;           // too many bad samples
    run_end end = run_end::none;  // why it is no longer current
    std::thread::id ended_by;     // the thread that ended it
  };
  // The analysis cannot tie a member of the run to its engine's lock: the
  // progress is reached only through here, which requires that lock.
  progress_state& progress([[maybe_unused]] const loader_engine& engine) REQUIRES(engine.mu_) {
    return progress_;
  }
  const progress_state& progress([[maybe_unused]] const loader_engine& engine) const REQUIRES(engine.mu_) {
    return progress_;
  }

 private:
  progress_state progress_;
};

// Marks a start(), restore() or close() under way for its lifetime, after
// waiting for the one before it (until `deadline`; held() says whether it
// got its turn).
class loader_engine::change_scope {
 public:
  explicit change_scope(loader_engine& engine,
                        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max())
      : engine_(engine) {
    mutex_lock lock(engine_.mu_);
    // A change marked by a thread of the parent before a fork() never ends
    // in the child: it does not count there.
    auto free = [this]() REQUIRES(engine_.mu_) {
      return !engine_.changing_ || engine_.changing_generation_ != fork_generation();
    };
    if (deadline == std::chrono::steady_clock::time_point::max()) {
      engine_.mu_.wait(engine_.change_done_, free);
    } else if (!engine_.mu_.wait_until(engine_.change_done_, deadline, free)) {
      return;
    }
    engine_.changing_ = true;
    engine_.changing_generation_ = fork_generation();
    held_ = true;
  }
  ~change_scope() {
    if (!held_) return;
    {
      mutex_lock lock(engine_.mu_);
      engine_.changing_ = false;
    }
    engine_.change_done_.notify_all();
  }
  change_scope(const change_scope&) = delete;
  change_scope& operator=(const change_scope&) = delete;
  bool held() const { return held_; }

 private:
  loader_engine& engine_;
  bool held_ = false;
};

run_ended_elsewhere::run_ended_elsewhere(run_end reason_, std::uint64_t epoch_, std::size_t handed_out_,
                                         std::size_t total_)
    : std::runtime_error("epoch " + std::to_string(epoch_) + " was ended by another thread's " +
                         (reason_ == run_end::restored ? "restore()" : "start()") + " after " +
                         std::to_string(handed_out_) + " of " + std::to_string(total_) + " batches"),
      reason(reason_), epoch(epoch_), handed_out(handed_out_), total(total_) {}

namespace {

constexpr std::chrono::hours join_wait{24 * 365};

epoch_plan_settings plan_settings(const loader_settings& s, std::size_t size) {
  epoch_plan_settings p;
  p.size = size;
  p.seed = s.seed;
  p.shuffle = s.shuffle;
  p.rank = s.rank;
  p.world_size = s.world_size;
  p.batch_size = static_cast<std::size_t>(s.batch_size);
  p.drop_last = s.drop_last;
  return p;
}

}  // namespace

loader_engine::loader_engine(std::shared_ptr<const dataset> data, loader_settings settings)
    : data_(std::move(data)),
      settings_(std::move(settings)),
      // Enough free buffers for every queued batch, the one being prepared
      // and the one Python just let go of.
      ring_(buffer_ring::create(static_cast<std::size_t>(2 * (settings_.prefetch + 2)))),
      writer_((check_settings(settings_, data_->label_type()), check_batch_memory(settings_), settings_.chain)),
      cache_(settings_.cache == cache_mode::ram
                 ? std::make_unique<picture_cache>(settings_.cache_bytes < 0
                                                       ? default_cache_bytes()
                                                       : static_cast<std::uint64_t>(settings_.cache_bytes))
                 : nullptr),
      seed_(settings_.seed),
      next_steps_(settings_.chain.steps) {
  keep_freed_sample_buffers();
  track_engine(this);
}

// The ring's lock is the ring's own (private to it): the analysis cannot
// name it in the annotations, so it does not check these two bodies.
void loader_engine::lock_for_fork() NO_THREAD_SAFETY_ANALYSIS {
  mu_.lock();
  chain_mu_.lock();
  ring_->lock_for_fork();
}

void loader_engine::unlock_after_fork() NO_THREAD_SAFETY_ANALYSIS {
  ring_->unlock_after_fork();
  chain_mu_.unlock();
  mu_.unlock();
}

loader_engine::~loader_engine() {
  close();
  untrack_engine(this);
}

std::size_t loader_engine::batches_per_epoch() const {
  return vintrel::batches_per_epoch(plan_settings(settings_, data_->size()));
}

void loader_engine::end_run(std::shared_ptr<run_state> run) {
  if (!run) return;
  if (run->generation != fork_generation()) {
    // Started by the parent of this fork() child: its threads do not exist
    // here and its mutexes may be held for ever. Leave it untouched.
    new std::shared_ptr<run_state>(std::move(run));
    return;
  }
  run->queue.stop(join_wait);
  if (run->producer.joinable()) run->producer.join();
  run->queue.clear();
}

std::shared_ptr<loader_engine::run_state> loader_engine::take_run(run_end reason) {
  mutex_lock lock(mu_);
  if (run_) {
    run_state::progress_state& progress = run_->progress(*this);
    progress.end = reason;
    progress.ended_by = std::this_thread::get_id();
  }
  return std::move(run_);
}

loader_engine::run_handle loader_engine::start(std::uint64_t epoch, std::size_t first) {
  change_scope change(*this);
  return start_locked(epoch, first);
}

loader_engine::run_handle loader_engine::start_next() {
  change_scope change(*this);
  std::uint64_t epoch;
  std::size_t first;
  {
    mutex_lock lock(mu_);
    epoch = next_epoch_;
    first = resume_first_;
  }
  return start_locked(epoch, first);
}

// With a change_scope held: no other start, restore or close runs.
loader_engine::run_handle loader_engine::start_locked(std::uint64_t epoch, std::size_t first) {
  check_new_threads_allowed("Loader");
  if (closed()) throw std::runtime_error("the loader is closed");
  end_run(take_run(run_end::replaced));
  // The previous epoch's threads are joined: none of them charges the new
  // epoch's figures.
  stats_.start_epoch();
  std::shared_ptr<run_state> run;
  {
    mutex_lock lock(mu_);
    loader_settings settings = settings_;
    settings.seed = seed_;
    settings.chain.steps = next_steps();
    run = std::make_shared<run_state>(epoch, first, batches_per_epoch(), std::move(settings));
    run->known_bad.assign(known_bad_.begin(), known_bad_.end());
    run->recorded = bad_.size();
  }
  start_producer_thread(*run);
  // Only once the run has started: a start that failed leaves a restored
  // state's chains as they were.
  move_later_steps_forward();
  mutex_lock lock(mu_);
  run_ = run;
  next_epoch_ = epoch + 1;
  resume_first_ = 0;
  return run;
}

void loader_engine::start_producer_thread(run_state& run) {
  run.queue.register_producer();
  run_state* const raw = &run;
  try {
    run.producer = std::thread([this, raw] {
      // Named so that the threads a stuck read holds can be told apart.
      name_this_thread(loader_thread_name);
      raw->thread_id.store(static_cast<long>(syscall(SYS_gettid)));
      try {
        const loader_settings& settings = raw->settings;
        const epoch_plan plan(plan_settings(settings, data_->size()), raw->epoch);
        picture_cache* const cache = cache_.get();
        const sample_route route(settings, cache);
        // The run's own: made anew each epoch, freed when the run ends.
        std::optional<recent_pictures> recent;
        if (uses_partner_pool(settings)) {
          recent.emplace(plan, static_cast<std::size_t>(settings.batch_size),
                         static_cast<std::size_t>(settings.partner_pool),
                         [this, cache, fit = route.pool_frame()](std::size_t entry) {
                           return load_pool_picture(*data_, entry, cache, stats_, fit);
                         });
        }
        const batch_context context{*data_,      settings, writer_, route, plan, raw->epoch,
                                    stats_,      recent ? &*recent : nullptr, cache};
        bad_sample_tally tally(plan, data_->size(), raw->known_bad, raw->recorded, settings.max_bad);
        worker_pool pool(std::min(settings.threads, settings.batch_size));
        run_producer(raw->queue, raw->first, plan.batches(), [&](std::size_t b, queue_entry& entry) {
          raw->preparing.store(b);
          return make_loader_batch(context, tally, *ring_, pool, raw->queue, b, entry);
        });
      } catch (...) {
        // Only what happens before run_producer takes over (the plan, the
        // pool's threads) lands here; run_producer unregistered otherwise.
        try {
          raw->queue.push(failed_entry(std::current_exception(), "loader ended early: "));
        } catch (...) {
        }
        raw->queue.unregister_producer();
      }
    });
  } catch (...) {
    run.queue.unregister_producer();
    throw;
  }
}

namespace {

// Throws what try_next reports for a run that is no longer current, from
// its progress (read under the engine's mu_).
[[noreturn]] void throw_run_over(const loader_engine::run_state& run,
                                 const loader_engine::run_state::progress_state& progress) {
  const std::size_t handed_out = run.first + progress.taken;
  const bool by_another_start = progress.end == run_end::replaced || progress.end == run_end::restored;
  if (!progress.ended && by_another_start && handed_out < run.total &&
      progress.ended_by != std::this_thread::get_id()) {
    throw run_ended_elsewhere(progress.end, run.epoch, handed_out, run.total);
  }
  throw queue_drained("this epoch is over: the loader ended it or started another");
}

}  // namespace

bool loader_engine::try_next(const run_handle& run, std::shared_ptr<prepared_batch>& out,
                             std::chrono::milliseconds timeout,
                             std::vector<std::pair<std::string, std::string>>* found) {
  {
    mutex_lock lock(mu_);
    const run_state::progress_state& progress = run->progress(*this);
    if (progress.end != run_end::none || progress.ended) throw_run_over(*run, progress);
  }
  if (run->generation != fork_generation()) {
    throw std::runtime_error(
        "this epoch was started before fork(): its threads exist only in the parent process; "
        "iterate the loader again to start a new epoch here");
  }
  queue_entry entry;
  bool took;
  try {
    took = timed_wait(stats_, [&] { return run->queue.try_take(entry, timeout); });
  } catch (const queue_drained&) {
    // The producer finished, or was stopped because the run ended meanwhile.
    mutex_lock lock(mu_);
    const run_state::progress_state& progress = run->progress(*this);
    if (progress.end != run_end::none) throw_run_over(*run, progress);
    throw;
  }
  if (!took) return false;
  mutex_lock lock(mu_);
  run_state::progress_state& progress = run->progress(*this);
  // Taken from the queue of a run that ended meanwhile: dropped like the rest.
  if (progress.end != run_end::none) throw_run_over(*run, progress);
  ++progress.taken;
  if (entry.failed && entry.out_of_memory) throw_entry_failure(entry);
  // Recorded before anything is thrown: a batch that fails still found its
  // bad samples, and the next batches were prepared knowing them.
  out = std::move(entry.arrays);
  if (out && found) found->insert(found->end(), out->bad.begin(), out->bad.end());
  if (out && (!out->bad.empty() || !out->known_bad.empty())) record_bad(*out);
  if (entry.failed) throw_entry_failure(entry);
  if (out && out->count == 0) {
    // Under skip every sample of this batch was left out: nothing to hand
    // out, and the next batch is the next one to try.
    out.reset();
    return false;
  }
  stats_.count_batch();
  return true;
}

void loader_engine::record_bad(const prepared_batch& batch) {
  known_bad_.insert(batch.known_bad.begin(), batch.known_bad.end());
  bad_.insert(bad_.end(), batch.bad.begin(), batch.bad.end());
  if (settings_.max_bad < 0 || bad_.size() <= static_cast<std::size_t>(settings_.max_bad)) return;
  if (run_) run_->progress(*this).ended = true;
  const auto& last = bad_.back();
  throw vintrel::data_error("more bad samples than max_bad = " + std::to_string(settings_.max_bad) + " (" +
                   std::to_string(bad_.size()) + " so far); the last: " + vintrel::printable(last.first) + ": " +
                   last.second);
}

void loader_engine::close() {
  change_scope change(*this);
  {
    mutex_lock lock(mu_);
    closed_ = true;
  }
  end_run(take_run(run_end::closed));
}

void loader_engine::ask_to_stop() {
  std::shared_ptr<run_state> run;
  {
    mutex_lock lock(mu_);
    run = run_;
  }
  if (run && run->generation == fork_generation()) run->queue.stop(std::chrono::milliseconds(0));
}

std::string loader_engine::close_until(std::chrono::steady_clock::time_point deadline) {
  change_scope change(*this, deadline);
  if (!change.held()) {
    return "a thread starting, restoring or closing an epoch of a loader over " + std::to_string(data_->size()) +
           " entries (it waits for that epoch's threads, vintrel-loader)";
  }
  {
    mutex_lock lock(mu_);
    closed_ = true;
  }
  std::shared_ptr<run_state> run = take_run(run_end::closed);
  if (!run || run->generation != fork_generation()) {
    end_run(std::move(run));
    return "";
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (!run->queue.stop(std::max(left, std::chrono::milliseconds(0)))) return leave_behind(std::move(run));
  if (run->producer.joinable()) run->producer.join();
  run->queue.clear();
  return "";
}

std::string loader_engine::leave_behind(std::shared_ptr<run_state> run) {
  // The threads go on reading the run, the dataset, the writer and the
  // ring: neither may ever be destroyed now.
  new std::shared_ptr<loader_engine>(weak_from_this().lock());
  const std::size_t b = run->preparing.load();
  std::string names;
  if (b < run->total) {
    const epoch_plan plan(plan_settings(run->settings, data_->size()), run->epoch);
    for (const planned_sample& sample : plan.batch(b)) {
      names += (names.empty() ? "" : ", ") + vintrel::printable(data_->entry_name(sample.entry));
    }
  }
  std::string text = "thread vintrel-loader (system thread id " + std::to_string(run->thread_id.load()) +
                     ") and its loading threads, preparing epoch " + std::to_string(run->epoch) + ", batch " +
                     std::to_string(b) + " of a loader over " + std::to_string(data_->size()) + " entries";
  if (!names.empty()) text += " (entries " + names + ")";
  new std::shared_ptr<run_state>(std::move(run));
  return text;
}

bool loader_engine::closed() {
  mutex_lock lock(mu_);
  return closed_;
}

loader_position loader_engine::position() {
  mutex_lock lock(mu_);
  return position_locked();
}

bool loader_engine::running_epoch_has_batches_left() const {
  return run_ && !run_->progress(*this).ended && run_->first + run_->progress(*this).taken < run_->total;
}

loader_position loader_engine::position_locked() const {
  if (running_epoch_has_batches_left()) {
    return {run_->epoch, run_->first + run_->progress(*this).taken};
  }
  return {next_epoch_, resume_first_};
}

std::vector<std::pair<std::string, std::string>> loader_engine::bad_samples() {
  mutex_lock lock(mu_);
  return bad_;
}

loader_state loader_engine::state() {
  loader_state saved;
  saved.config = configuration();
  mutex_lock lock(mu_);
  saved.seed = seed_;
  saved.bad_samples = bad_;
  saved.known_bad.assign(known_bad_.begin(), known_bad_.end());
  saved.position = position_locked();
  if (running_epoch_has_batches_left()) {
    // The position is inside the running epoch: a resumed run must go on
    // with the chain this one prepares its batches with, and the epochs
    // after it with the one the next start() takes here.
    const std::string after = steps_text(next_steps());
    for (auto& [key, value] : saved.config) {
      if (key == "augment") value = steps_text(run_->settings.chain.steps);
      if (key == "augment_after") value = after;
    }
  }
  return saved;
}

void loader_engine::restore(const state_value& saved) {
  std::vector<std::string> config_keys;
  for (const auto& [key, value] : configuration()) {
    // Optional: states written before it was saved have none.
    if (key != "augment_after" && !value_before_saved(key)) config_keys.push_back(key);
  }
  loader_state state = parse_loader_state(saved, batches_per_epoch(), data_->size(), config_keys);
  check_configuration(state.config);
  restore(std::move(state));
}

namespace {

// The chain a state's configuration names under `name`, when it names one,
// checked as `engine` checks a chain.
std::optional<std::vector<chain_step>> saved_steps(const loader_state& state, const loader_engine& engine,
                                                   const std::string& name) {
  for (const auto& [key, value] : state.config) {
    if (key != name) continue;
    try {
      std::vector<chain_step> steps = steps_from_text(value);
      engine.check_steps(steps);
      return steps;
    } catch (const std::invalid_argument& error) {
      throw std::invalid_argument("the state's config[\"" + name + "\"]: " + std::string(error.what()));
    }
  }
  return std::nullopt;
}

}  // namespace

void loader_engine::restore(loader_state state) {
  const std::optional<std::vector<chain_step>> steps = saved_steps(state, *this, "augment");
  const std::optional<std::vector<chain_step>> after = saved_steps(state, *this, "augment_after");
  change_scope change(*this);
  end_run(take_run(run_end::restored));
  {
    mutex_lock lock(chain_mu_);
    if (steps) next_steps_ = *steps;
    // No later chain (a state written before it was saved): the saved
    // chain goes on, as it did when that state was written.
    later_steps_.reset();
    if (after && steps_text(*after) != steps_text(next_steps_)) later_steps_ = *after;
  }
  mutex_lock lock(mu_);
  seed_ = state.seed;
  next_epoch_ = state.position.epoch;
  resume_first_ = state.position.batches_taken;
  bad_ = std::move(state.bad_samples);
  known_bad_ = std::set<std::size_t>(state.known_bad.begin(), state.known_bad.end());
}

void loader_engine::check_steps(const std::vector<chain_step>& steps) const {
  loader_settings settings = settings_;
  settings.chain.steps = steps;
  check_settings(settings, data_->label_type());
}

void loader_engine::set_steps(std::vector<chain_step> steps) {
  check_steps(steps);
  mutex_lock lock(chain_mu_);
  next_steps_ = std::move(steps);
  // The latest choice wins over a restored state's chains.
  later_steps_.reset();
}

std::vector<chain_step> loader_engine::next_steps() const {
  mutex_lock lock(chain_mu_);
  return next_steps_;
}

std::pair<std::vector<chain_step>, std::vector<chain_step>> loader_engine::next_and_later_steps() const {
  mutex_lock lock(chain_mu_);
  return {next_steps_, later_steps_ ? *later_steps_ : next_steps_};
}

void loader_engine::move_later_steps_forward() {
  mutex_lock lock(chain_mu_);
  if (!later_steps_) return;
  next_steps_ = std::move(*later_steps_);
  later_steps_.reset();
}

std::uint64_t loader_engine::seed() {
  mutex_lock lock(mu_);
  return seed_;
}

std::uint64_t loader_engine::next_epoch() {
  mutex_lock lock(mu_);
  return next_epoch_;
}

void loader_engine::set_next_epoch(std::uint64_t epoch) {
  mutex_lock lock(mu_);
  next_epoch_ = epoch;
  resume_first_ = 0;
}

std::vector<std::pair<std::string, std::string>> loader_engine::configuration() const {
  const auto [next, later] = next_and_later_steps();
  return loader_configuration(data_->fingerprint(), data_->class_names(), settings_, next, later);
}

void loader_engine::check_configuration(const std::vector<std::pair<std::string, std::string>>& saved) const {
  check_configuration_matches(configuration(), saved);
}

}  // namespace vintrel
