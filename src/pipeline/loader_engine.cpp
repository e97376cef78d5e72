#include "pipeline/loader_engine.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <stdexcept>
#include <thread>

#include <malloc.h>

#include "batch_data/errors.h"
#include "data/random_source.h"
#include "pipeline/batch_assembly.h"
#include "pipeline/batch_queue.h"
#include "pipeline/batch_writer.h"
#include "pipeline/loader_batch.h"
#include "pipeline/pipeline.h"
#include "pipeline/worker_pool.h"

namespace vintrel {

// One started epoch: its queue and the producer thread that fills it. The
// thread reads the run, the engine's dataset, settings and ring only, and
// the engine joins it before letting go of the run.
struct loader_engine::run_state {
  run_state(std::uint64_t id_, std::uint64_t epoch_, std::size_t first_, std::size_t total_, int prefetch)
      : id(id_), epoch(epoch_), first(first_), total(total_), queue(static_cast<std::size_t>(prefetch)) {}
  const std::uint64_t id;
  const std::uint64_t epoch;
  const std::size_t first;
  const std::size_t total;  // batches of the epoch
  const std::uint64_t generation = fork_generation();
  batch_queue queue;
  std::thread producer;
  std::size_t taken = 0;   // guarded by the engine's mu_
  bool ended = false;      // guarded by the engine's mu_: too many bad samples
  // What the engine knew of bad samples when the run started: set before
  // the producer starts, read by it only.
  std::vector<std::size_t> known_bad;
  std::size_t recorded = 0;
};

namespace {

constexpr std::chrono::hours join_wait{24 * 365};

// ---- the registry the exit hook closes ------------------------------------

std::mutex& registry_mutex() {
  static std::mutex* const mu = new std::mutex;  // never destroyed: used at exit
  return *mu;
}

std::set<loader_engine*>& registry() {
  static std::set<loader_engine*>* const engines = new std::set<loader_engine*>;
  return *engines;
}

// Every sample allocates and frees a few buffers of 0.5 to 5 MB (the
// decoded, resized and normalised images). With glibc's default thresholds
// such buffers are mapped and unmapped or trimmed from the heap each time,
// and every sample faults its pages in again: measured 785 page faults an
// image (753,784 for 960 images at 640 x 640) against 84 with the
// thresholds below, and about 15 % less CPU time. Set once, when the first
// loader object is made; the cost is that up to 256 MB that a loader freed
// may stay in the process for the next sample instead of going back to the
// system.
void keep_freed_sample_buffers() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
  });
}

// ---- checks ----------------------------------------------------------------

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

void check_statistics(const std::array<float, 3>& mean, const std::array<float, 3>& std) {
  for (int c = 0; c < 3; ++c) {
    const float m = mean[static_cast<std::size_t>(c)];
    const float s = std[static_cast<std::size_t>(c)];
    require(std::isfinite(m), "mean[" + std::to_string(c) + "] = " + std::to_string(m) + " is not finite");
    require(std::isfinite(s) && std::fabs(s) >= std::numeric_limits<float>::min(),
            "std[" + std::to_string(c) + "] = " + std::to_string(s) +
                " cannot divide: it must be finite and neither 0 nor denormal");
  }
}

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

void check_settings(const loader_settings& s, LABEL_TYPE label_type) {
  require(s.batch_size >= 1, "batch_size must be at least 1, got " + std::to_string(s.batch_size));
  require(s.threads >= 1 && s.threads <= 256, "threads must be from 1 to 256, got " + std::to_string(s.threads));
  require(s.prefetch >= 1 && s.prefetch <= 64, "prefetch must be from 1 to 64, got " + std::to_string(s.prefetch));
  require(s.world_size >= 1, "world_size must be at least 1, got " + std::to_string(s.world_size));
  require(s.rank >= 0 && s.rank < s.world_size, "rank must be from 0 to world_size - 1 = " +
                                                    std::to_string(s.world_size - 1) + ", got " +
                                                    std::to_string(s.rank));
  require(s.max_bad >= -1, "max_bad must not be negative, got " + std::to_string(s.max_bad));
  const long long pixels = static_cast<long long>(s.chain.out_h) * s.chain.out_w;
  require(s.chain.out_h >= 1 && s.chain.out_w >= 1 && s.chain.out_h <= (1 << 15) && s.chain.out_w <= (1 << 15) &&
              pixels <= (1LL << 26),
          "size (" + std::to_string(s.chain.out_h) + ", " + std::to_string(s.chain.out_w) +
              ") is no image size: each side must be from 1 to 32768 and the image at most 2^26 pixels");
  check_statistics(s.chain.mean, s.chain.std);
  require(!(label_type == CLASSIFICATION && s.chain.heatmap), "classification and heatmap is not match!");
  require(!s.chain.heatmap || (s.chain.out_h >= heatmap_downscale && s.chain.out_w >= heatmap_downscale),
          "size (" + std::to_string(s.chain.out_h) + ", " + std::to_string(s.chain.out_w) +
              ") is too small for heatmaps: each side must be at least HEATMAP_DOWNSCALE = " +
              std::to_string(heatmap_downscale) + " (one heatmap cell)");
}

loader_engine::loader_engine(std::shared_ptr<const dataset> data, loader_settings settings)
    : data_(std::move(data)),
      settings_(std::move(settings)),
      // Enough free buffers for every queued batch, the one being prepared
      // and the one Python just let go of.
      ring_(buffer_ring::create(static_cast<std::size_t>(2 * (settings_.prefetch + 2)))),
      writer_((check_settings(settings_, data_->label_type()), settings_.chain)) {
  keep_freed_sample_buffers();
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().insert(this);
}

loader_engine::~loader_engine() {
  close();
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(this);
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

std::shared_ptr<loader_engine::run_state> loader_engine::take_run() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::move(run_);
}

std::uint64_t loader_engine::start(std::uint64_t epoch, std::size_t first) {
  check_new_threads_allowed("Loader");
  end_run(take_run());
  std::shared_ptr<run_state> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) throw std::runtime_error("the loader is closed");
    run = std::make_shared<run_state>(++runs_started_, epoch, first, batches_per_epoch(), settings_.prefetch);
    run->known_bad.assign(known_bad_.begin(), known_bad_.end());
    run->recorded = bad_.size();
    next_epoch_ = epoch + 1;
    resume_first_ = 0;
  }
  run->queue.register_producer();
  run_state* const raw = run.get();
  try {
    run->producer = std::thread([this, raw] {
      try {
        const epoch_plan plan(plan_settings(settings_, data_->size()), raw->epoch);
        const batch_context context{*data_, settings_, writer_, plan, raw->epoch};
        bad_sample_tally tally(plan, data_->size(), raw->known_bad, raw->recorded, settings_.max_bad);
        worker_pool pool(std::min(settings_.threads, settings_.batch_size));
        run_producer(raw->queue, raw->first, plan.batches(), [&](std::size_t b, queue_entry& entry) {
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
    run->queue.unregister_producer();
    throw;
  }
  std::unique_lock<std::mutex> lock(mu_);
  if (closed_) {
    // close() ran while the thread started: end this run too.
    lock.unlock();
    end_run(std::move(run));
    throw std::runtime_error("the loader is closed");
  }
  run_ = run;
  return run->id;
}

std::uint64_t loader_engine::start_next() {
  std::uint64_t epoch;
  std::size_t first;
  {
    std::lock_guard<std::mutex> lock(mu_);
    epoch = next_epoch_;
    first = resume_first_;
  }
  return start(epoch, first);
}

bool loader_engine::try_next(std::uint64_t id, std::shared_ptr<prepared_batch>& out,
                             std::chrono::milliseconds timeout) {
  std::shared_ptr<run_state> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!run_ || run_->id != id || run_->ended) {
      throw queue_drained("this epoch is over: the loader ended it or started another");
    }
    run = run_;
  }
  if (run->generation != fork_generation()) {
    throw std::runtime_error(
        "this epoch was started before fork(): its threads exist only in the parent process; "
        "iterate the loader again to start a new epoch here");
  }
  queue_entry entry;
  if (!run->queue.try_take(entry, timeout)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  ++run->taken;
  if (entry.failed && entry.out_of_memory) throw_entry_failure(entry);
  // Recorded before anything is thrown: a batch that fails still found its
  // bad samples, and the next batches were prepared knowing them.
  out = std::move(entry.arrays);
  if (out && (!out->bad.empty() || !out->known_bad.empty())) record_bad(*out);
  if (entry.failed) throw_entry_failure(entry);
  return true;
}

void loader_engine::record_bad(const prepared_batch& batch) {
  known_bad_.insert(batch.known_bad.begin(), batch.known_bad.end());
  bad_.insert(bad_.end(), batch.bad.begin(), batch.bad.end());
  if (settings_.max_bad < 0 || bad_.size() <= static_cast<std::size_t>(settings_.max_bad)) return;
  if (run_) run_->ended = true;
  const auto& last = bad_.back();
  throw vintrel::data_error("more bad samples than max_bad = " + std::to_string(settings_.max_bad) + " (" +
                   std::to_string(bad_.size()) + " so far); the last: " + vintrel::printable(last.first) + ": " +
                   last.second);
}

void loader_engine::close() {
  std::shared_ptr<run_state> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    run = std::move(run_);
  }
  end_run(std::move(run));
}

bool loader_engine::closed() {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

loader_position loader_engine::position() {
  std::lock_guard<std::mutex> lock(mu_);
  return position_locked();
}

loader_position loader_engine::position_locked() const {
  if (run_ && !run_->ended && run_->first + run_->taken < run_->total) {
    return {run_->epoch, run_->first + run_->taken};
  }
  return {next_epoch_, resume_first_};
}

std::vector<std::pair<std::string, std::string>> loader_engine::bad_samples() {
  std::lock_guard<std::mutex> lock(mu_);
  return bad_;
}

loader_state loader_engine::state() {
  loader_state saved;
  saved.config = configuration();
  std::lock_guard<std::mutex> lock(mu_);
  saved.seed = settings_.seed;
  saved.bad_samples = bad_;
  saved.known_bad.assign(known_bad_.begin(), known_bad_.end());
  saved.position = position_locked();
  return saved;
}

void loader_engine::restore(const state_value& saved) {
  std::vector<std::string> config_keys;
  for (const auto& [key, value] : configuration()) config_keys.push_back(key);
  loader_state state = parse_loader_state(saved, batches_per_epoch(), data_->size(), config_keys);
  check_configuration(state.config);
  end_run(take_run());
  std::lock_guard<std::mutex> lock(mu_);
  settings_.seed = state.seed;
  next_epoch_ = state.position.epoch;
  resume_first_ = state.position.batches_taken;
  bad_ = std::move(state.bad_samples);
  known_bad_ = std::set<std::size_t>(state.known_bad.begin(), state.known_bad.end());
}

std::uint64_t loader_engine::next_epoch() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_epoch_;
}

void loader_engine::set_next_epoch(std::uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mu_);
  next_epoch_ = epoch;
  resume_first_ = 0;
}

namespace {

// `value` with enough digits to read back as the same number (9 for a
// float, 17 for a double): two settings that change the batches, however
// slightly, never print the same.
std::string exact_text(double value, int digits) {
  char text[40];
  std::snprintf(text, sizeof text, "%.*g", digits, value);
  return text;
}

std::string join_numbers(const std::array<float, 3>& values) {
  std::string text;
  for (float v : values) text += (text.empty() ? "" : ",") + exact_text(v, 9);
  return text;
}

std::string describe_steps(const std::vector<chain_step>& steps) {
  std::string text;
  for (const chain_step& step : steps) {
    text += (text.empty() ? "" : ",") + step.name + "(" + exact_text(step.parameter, 17) + ")";
  }
  return text;
}

const char* policy_name(error_policy policy) {
  switch (policy) {
    case error_policy::skip: return "skip";
    case error_policy::replace: return "replace";
    default: return "raise";
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> loader_engine::configuration() const {
  const loader_settings& s = settings_;
  const std::vector<std::string> classes = data_->class_names();
  return {{"dataset", data_->fingerprint()},
          // The class numbers of the labels follow the order of the names.
          {"classes", std::to_string(classes.size()) + ":" + digest_of_names(classes)},
          {"batch_size", std::to_string(s.batch_size)},
          {"size", std::to_string(s.chain.out_h) + "x" + std::to_string(s.chain.out_w)},
          {"heatmap", s.chain.heatmap ? "true" : "false"},
          {"shuffle", s.shuffle ? "true" : "false"},
          {"augment", describe_steps(s.chain.steps)},
          {"exact", s.chain.exact ? "true" : "false"},
          {"mean", join_numbers(s.chain.mean)},
          {"std", join_numbers(s.chain.std)},
          {"layout", s.layout == image_layout::nhwc ? "NHWC" : "NCHW"},
          {"drop_last", s.drop_last ? "true" : "false"},
          {"world_size", std::to_string(s.world_size)},
          {"on_error", policy_name(s.on_error)}};
}

void loader_engine::check_configuration(const std::vector<std::pair<std::string, std::string>>& saved) const {
  std::string differences;
  for (const auto& [key, value] : configuration()) {
    auto found = std::find_if(saved.begin(), saved.end(), [&key = key](const auto& kv) { return kv.first == key; });
    const std::string theirs = found == saved.end() ? "(missing)" : found->second;
    if (theirs == value) continue;
    differences += "\n  " + key + ": the state has " + vintrel::printable(theirs) + ", this loader " + vintrel::printable(value);
  }
  if (!differences.empty()) {
    throw std::invalid_argument("the state belongs to another loader configuration:" + differences);
  }
}

void close_all_engines() {
  refuse_new_threads();
  std::lock_guard<std::mutex> lock(registry_mutex());
  for (loader_engine* engine : registry()) engine->close();
}

}  // namespace vintrel
