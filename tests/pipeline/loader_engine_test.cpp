// test-labels: threads
// The loader engine over an in-memory dataset: whole epochs, the epoch plan,
// what try_next says about a run another start/restore/close ended, the
// chain set between epochs and carried by a state, several
// threads starting, restoring and closing at once (written to run under
// ThreadSanitizer), close() waiting for a load that does not return, and
// the bounded close at exit leaving such a load behind.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "core/errors.h"
#include "core/limits.h"
#include "dataset/dataset.h"
#include "pipeline/batch_queue.h"
#include "pipeline/chain_text.h"
#include "pipeline/epoch_plan.h"
#include "pipeline/loader_engine.h"
#include "support/engine_runs.h"

using namespace vintrel;  // the engine under test

namespace {

using namespace std::chrono_literals;

// A checked state that only places the loader at `position` with `seed`.
loader_state saved_at(loader_position position, std::uint64_t seed) {
  loader_state state;
  state.position = position;
  state.seed = seed;
  return state;
}

// A door a load can be made to wait at, as a read of an unresponsive
// network file system waits.
class gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a load waits at the gate.
  void await_visitor() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [this] { return waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

// `size` classification entries "e0", "e1", ...: entry k is an 8 x 6 image
// of value k (mod 256) in every channel, labelled k % 5 + 1. Entry
// `gated` (if any) waits at `door` before it loads.
class memory_dataset : public dataset {
 public:
  explicit memory_dataset(std::size_t size, long gated = -1, std::shared_ptr<gate> door = nullptr)
      : size_(size), gated_(gated), door_(std::move(door)) {}
  std::size_t size() const override { return size_; }
  std::string entry_name(std::size_t entry) const override { return "e" + std::to_string(entry); }
  LABEL_TYPE label_type() const override { return CLASSIFICATION; }
  std::vector<std::string> class_names() const override { return {}; }
  // Made in memory whatever the decoder.
  std::optional<image_frame> load_with(std::size_t entry, data_class& sample, std::vector<std::string>&,
                                       std::vector<std::string>&, const image_decoder&) const override {
    if (static_cast<long>(entry) == gated_) door_->wait();
    cv::Mat image(6, 8, CV_8UC3, cv::Scalar::all(static_cast<double>(entry % 256)));
    std::string name = entry_name(entry);
    sample.set_data_type(true);
    sample.set_image_name(name);
    sample.set_src_image(image);
    sample.set_image(image);
    sample.set_label_type(CLASSIFICATION);
    sample.set_label_class({static_cast<int>(entry % 5) + 1});
    return vintrel::image_frame{image.size()};
  }
  std::string fingerprint() const override { return "memory:" + std::to_string(size_); }

 private:
  std::size_t size_;
  long gated_;
  std::shared_ptr<gate> door_;
};

loader_settings small_settings(int batch_size = 4, int threads = 2) {
  loader_settings s;
  s.batch_size = batch_size;
  s.threads = threads;
  s.prefetch = 2;
  s.seed = 11;
  s.chain.out_h = 6;
  s.chain.out_w = 8;
  return s;
}

std::shared_ptr<loader_engine> make_engine(std::size_t size, loader_settings settings = small_settings()) {
  return std::make_shared<loader_engine>(std::make_shared<memory_dataset>(size), settings);
}

using fixtures::take;

// The entry names of every batch of a run, in order.
std::vector<std::string> names_of_run(loader_engine& engine, const loader_engine::run_handle& run) {
  std::vector<std::string> names;
  while (auto batch = take(engine, run)) names.insert(names.end(), batch->names.begin(), batch->names.end());
  return names;
}

// The names the plan puts in an epoch, batch by batch from `first`.
std::vector<std::string> planned_names(const loader_settings& s, std::size_t size, std::uint64_t epoch,
                                       std::size_t first = 0) {
  epoch_plan_settings p;
  p.size = size;
  p.seed = s.seed;
  p.shuffle = s.shuffle;
  p.batch_size = static_cast<std::size_t>(s.batch_size);
  p.drop_last = s.drop_last;
  const epoch_plan plan(p, epoch);
  std::vector<std::string> names;
  for (std::size_t b = first; b < plan.batches(); ++b) {
    for (const planned_sample& sample : plan.batch(b)) names.push_back("e" + std::to_string(sample.entry));
  }
  return names;
}

int task_count() {
  int tasks = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++tasks;
  return tasks;
}

// The process's tasks once `expected` remain, or after 5 s what remains: a
// thread that join() has returned from may still be listed for a moment
// while the kernel releases it. A thread that lives on stays counted.
int tasks_settling_at(int expected) {
  for (int i = 0; i < 5000 && task_count() != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return task_count();
}

// The threads of the process before a test starts any: ThreadSanitizer
// starts a thread of its own at the first thread the process makes.
int threads_before() {
  std::thread([] {}).join();
  return task_count();
}

// ---- the epoch plan ------------------------------------------------------------

struct plan_case {
  std::size_t size;
  int world_size;
  std::size_t batch_size;
  bool drop_last;
  std::size_t batches;  // of each rank
};

TEST(EpochPlan, RanksShareTheEpochAndAgreeOnTheirBatches) {
  const plan_case cases[] = {
      {10, 1, 3, true, 3}, {10, 1, 3, false, 4}, {10, 3, 2, true, 1}, {10, 3, 2, false, 2},
      {7, 2, 4, false, 1}, {7, 2, 4, true, 0},   {1, 4, 1, false, 1}, {64, 4, 5, true, 3},
  };
  for (const plan_case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + ", world " + std::to_string(c.world_size) + ", batch " +
                 std::to_string(c.batch_size) + (c.drop_last ? ", drop_last" : ""));
    std::multiset<std::size_t> seen;
    for (int rank = 0; rank < c.world_size; ++rank) {
      epoch_plan_settings p{c.size, 3, true, rank, c.world_size, c.batch_size, c.drop_last};
      const epoch_plan plan(p, 2);
      EXPECT_EQ(plan.batches(), c.batches);
      EXPECT_EQ(batches_per_epoch(p), c.batches);
      for (std::size_t b = 0; b < plan.batches(); ++b) {
        for (const planned_sample& s : plan.batch(b)) seen.insert(s.entry);
      }
    }
    // Without drop_last every entry appears (padding repeats the first
    // ones); with it no entry appears twice.
    const std::set<std::size_t> distinct(seen.begin(), seen.end());
    EXPECT_EQ(distinct.size(), c.drop_last ? seen.size() : c.size);
  }
}

TEST(EpochPlan, TheOrderComesFromTheSeedAndTheEpochOnly) {
  const std::vector<std::size_t> a = epoch_permutation(50, 9, 1);
  EXPECT_EQ(a, epoch_permutation(50, 9, 1));
  EXPECT_NE(a, epoch_permutation(50, 9, 2));
  EXPECT_NE(a, epoch_permutation(50, 10, 1));
  std::vector<std::size_t> sorted = a;
  std::sort(sorted.begin(), sorted.end());
  for (std::size_t k = 0; k < sorted.size(); ++k) ASSERT_EQ(sorted[k], k);
}

// ---- whole epochs ---------------------------------------------------------------

// The message check_settings throws for `s`, "" when it accepts them.
std::string settings_refusal(const loader_settings& s, LABEL_TYPE label_type = DETECTION) {
  try {
    check_settings(s, label_type);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
  return "";
}

TEST(CheckSettings, RefusesTheOutputSizesAndLabelsTheModuleFunctionsRefuseInItsOwnWords) {
  const int sizes[][2] = {{1, 1}, {640, 480}, {32768, 1}, {8192, 8192}, {0, 5},
                          {5, -1}, {32769, 4}, {8192, 8193}, {32768, 32768}};
  for (const auto& size : sizes) {
    loader_settings s = small_settings();
    s.chain.out_h = size[0];
    s.chain.out_w = size[1];
    std::string module_refusal;
    try {
      check_output_size(size[0], size[1]);
    } catch (const std::invalid_argument& error) {
      module_refusal = error.what();
    }
    const std::string refusal = settings_refusal(s);
    EXPECT_EQ(refusal.empty(), module_refusal.empty()) << size[0] << " x " << size[1] << ": " << refusal;
    if (refusal.empty()) continue;
    const std::string named = "size (" + std::to_string(size[0]) + ", " + std::to_string(size[1]) + ")";
    EXPECT_EQ(refusal.substr(0, named.size()), named);
    // The same limit broken, in the Loader's names.
    EXPECT_EQ(refusal.substr(named.size()), module_refusal.substr(module_refusal.find(" (out_h x out_w)") + 16));
  }
  loader_settings heat = small_settings();
  heat.chain.heatmap = true;
  EXPECT_EQ(settings_refusal(heat, CLASSIFICATION), "classification and heatmap is not match!");
  EXPECT_EQ(settings_refusal(heat, DETECTION), "");
}

TEST(LoaderEngine, RefusesBatchesNoMachineHasMemoryFor) {
  loader_settings s = small_settings();
  s.chain.out_h = s.chain.out_w = 8192;
  s.batch_size = 1 << 30;  // 3.5 EB in 4 batches
  try {
    make_engine(10, s);
    ADD_FAILURE() << "an engine of 2^30 images of 8192 x 8192 a batch was made";
  } catch (const std::invalid_argument& error) {
    const std::string start = "prefetch + 2 = 4 batches of batch_size 1073741824 at size (8192, 8192), float32, need ";
    EXPECT_EQ(std::string(error.what()).substr(0, start.size()), start);
  }
}

TEST(CheckSettings, ShardingNeedsASeedEveryRankShares) {
  const struct {
    int world_size;
    bool seed_given;
    int batch_size;
    std::string refusal;
  } cases[] = {
      {1, false, 4, ""},
      {2, true, 4, ""},
      {2, false, 4, "world_size 2 needs a seed: give every rank the same seed=... so that all ranks share one order"},
      // Checked before the other values, as the keywords always were.
      {3, false, 0, "world_size 3 needs a seed: give every rank the same seed=... so that all ranks share one order"},
  };
  for (const auto& c : cases) {
    loader_settings s = small_settings(c.batch_size);
    s.world_size = c.world_size;
    s.seed_given = c.seed_given;
    EXPECT_EQ(settings_refusal(s), c.refusal) << c.world_size << " " << c.seed_given;
  }
}

TEST(LoaderEngine, AnEpochDeliversThePlannedBatchesWithTheirPixelsAndLabels) {
  const loader_settings s = small_settings(4, 3);
  auto engine = make_engine(18, s);
  std::vector<std::string> names;
  auto run = engine->start(1, 0);
  while (auto batch = take(*engine, run)) {
    EXPECT_EQ(batch->epoch, 1u);
    for (int k = 0; k < batch->count; ++k) {
      const std::size_t entry = std::stoul(batch->names[static_cast<std::size_t>(k)].substr(1));
      EXPECT_EQ(batch->labels[static_cast<std::size_t>(k)], static_cast<std::int64_t>(entry % 5 + 1));
      // Without steps the image is only normalised: its first value tells
      // the entry apart from all others of this dataset.
      const float first = reinterpret_cast<const float*>(batch->images.get())[static_cast<std::size_t>(k) * 6 * 8 * 3];
      const float expected = (static_cast<float>(entry) / 255.0f - s.chain.mean[0]) / s.chain.std[0];
      EXPECT_NEAR(first, expected, 1e-5) << batch->names[static_cast<std::size_t>(k)];
    }
    names.insert(names.end(), batch->names.begin(), batch->names.end());
  }
  EXPECT_EQ(names, planned_names(s, 18, 1));
  EXPECT_EQ(engine->position().epoch, 2u);
}

TEST(LoaderEngine, RestoreContinuesAtThePositionWithTheRestoredSeed) {
  loader_settings s = small_settings();
  auto engine = make_engine(20, s);
  engine->restore(saved_at({3, 2}, 77));
  EXPECT_EQ(engine->seed(), 77u);
  auto run = engine->start_next();
  s.seed = 77;
  EXPECT_EQ(names_of_run(*engine, run), planned_names(s, 20, 3, 2));
  // The epoch after continues from the start.
  EXPECT_EQ(names_of_run(*engine, engine->start_next()), planned_names(s, 20, 4));
}

// ---- a run that is no longer current ----------------------------------------

enum class ender { start, restore, close };
enum class where { same_thread, other_thread };

struct ending_case {
  const char* name;
  ender how;
  where thread;
  std::size_t taken_first;  // batches taken before the run is ended (of 5)
  bool elsewhere;           // run_ended_elsewhere expected, otherwise queue_drained
  run_end reason;
};

TEST(LoaderEngine, TryNextSaysWhoEndedARunThatIsNoLongerCurrent) {
  const ending_case cases[] = {
      {"start on another thread", ender::start, where::other_thread, 2, true, run_end::replaced},
      {"restore on another thread", ender::restore, where::other_thread, 2, true, run_end::restored},
      {"start on this thread", ender::start, where::same_thread, 2, false, run_end::none},
      {"restore on this thread", ender::restore, where::same_thread, 2, false, run_end::none},
      {"close on another thread", ender::close, where::other_thread, 2, false, run_end::none},
      {"start after every batch", ender::start, where::other_thread, 5, false, run_end::none},
  };
  for (const ending_case& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = make_engine(20);
    auto run = engine->start(0, 0);
    for (std::size_t k = 0; k < c.taken_first; ++k) ASSERT_NE(take(*engine, run), nullptr);
    auto end_it = [&] {
      if (c.how == ender::start) engine->start(1, 0);
      if (c.how == ender::restore) engine->restore(saved_at({0, 0}, 3));
      if (c.how == ender::close) engine->close();
    };
    if (c.thread == where::same_thread) {
      end_it();
    } else {
      std::thread(end_it).join();
    }
    std::shared_ptr<prepared_batch> batch;
    if (c.elsewhere) {
      try {
        (void)engine->try_next(run, batch, 10ms);
        ADD_FAILURE() << "no run_ended_elsewhere";
      } catch (const run_ended_elsewhere& e) {
        EXPECT_EQ(e.reason, c.reason);
        EXPECT_EQ(e.epoch, 0u);
        EXPECT_EQ(e.handed_out, c.taken_first);
        EXPECT_EQ(e.total, 5u);
      }
    } else {
      EXPECT_THROW((void)engine->try_next(run, batch, 10ms), queue_drained);
    }
    EXPECT_EQ(batch, nullptr);
  }
}

TEST(LoaderEngine, AThreadWaitingInTryNextLearnsThatAnotherThreadStartedAnEpoch) {
  auto door = std::make_shared<gate>();
  loader_settings s = small_settings();
  s.shuffle = false;  // entry 0, which waits at the door, is in batch 0
  auto engine = std::make_shared<loader_engine>(std::make_shared<memory_dataset>(12, 0, door), s);
  loader_engine::run_handle run = engine->start(0, 0);
  std::atomic<int> outcome{0};  // 1: run_ended_elsewhere, 2: something else
  std::thread waiter([&] {
    try {
      while (take(*engine, run)) {
      }
      outcome = 2;
    } catch (const run_ended_elsewhere&) {
      outcome = 1;
    }
  });
  door->await_visitor();
  std::thread opener([&] {
    std::this_thread::sleep_for(50ms);
    door->open();  // the start below waits for the blocked load to end
  });
  auto fresh = engine->start(1, 0);
  opener.join();
  waiter.join();
  EXPECT_EQ(outcome.load(), 1);
  EXPECT_EQ(names_of_run(*engine, fresh).size(), 12u);
}

// ---- the chain between epochs --------------------------------------------------

// The first value of every sample of the rest of `run`, in order.
std::vector<float> first_values(loader_engine& engine, const loader_engine::run_handle& run) {
  std::vector<float> values;
  while (auto batch = take(engine, run)) {
    for (int k = 0; k < batch->count; ++k) {
      values.push_back(reinterpret_cast<const float*>(batch->images.get())[static_cast<std::size_t>(k) * 6 * 8 * 3]);
    }
  }
  return values;
}

// How many of a run's samples, named `names` in order with first values
// `values`, are not the plain normalised entry (a step changed them).
int changed_samples(const loader_settings& s, const std::vector<std::string>& names, const std::vector<float>& values) {
  int changed = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const float entry = static_cast<float>(std::stoul(names[i].substr(1)) % 256);
    const float plain = (entry / 255.0f - s.chain.mean[0]) / s.chain.std[0];
    changed += std::fabs(values.at(i) - plain) > 1e-5f ? 1 : 0;
  }
  return changed;
}

std::string augment_of(const loader_state& state) {
  for (const auto& [key, value] : state.config) {
    if (key == "augment") return value;
  }
  return "(none)";
}

TEST(LoaderEngine, SetStepsTakesEffectFromTheNextRunWhileARunningOneKeepsItsChain) {
  const loader_settings s = small_settings();
  auto engine = make_engine(40, s);
  auto first = engine->start_next();
  ASSERT_TRUE(take(*engine, first));
  engine->set_steps({make_step("random_brightness")});
  // The state stands inside the running epoch: its chain is that epoch's.
  EXPECT_EQ(augment_of(engine->state()), "");
  EXPECT_EQ(changed_samples(s, planned_names(s, 40, 0, 1), first_values(*engine, first)), 0);
  // Between epochs the state has the chain the next one takes.
  EXPECT_EQ(augment_of(engine->state()), "random_brightness(0)");
  auto second = engine->start_next();
  EXPECT_EQ(engine->next_steps(), std::vector<chain_step>{make_step("random_brightness")});
  engine->set_steps({});
  const int changed = changed_samples(s, planned_names(s, 40, 1), first_values(*engine, second));
  EXPECT_GT(changed, 0);  // brightness fires on about half the samples
  EXPECT_LT(changed, 40);
  EXPECT_EQ(changed_samples(s, planned_names(s, 40, 2), first_values(*engine, engine->start_next())), 0);
}

TEST(LoaderEngine, ARestoredStateBringsItsChainAndContinuesTheSameBatches) {
  const loader_settings s = small_settings();
  auto saving = make_engine(40, s);
  saving->set_steps({make_step("random_brightness")});
  auto run = saving->start_next();
  ASSERT_TRUE(take(*saving, run));
  // Set for the next epoch: the state saved now must still go on with the
  // running epoch's chain.
  saving->set_steps({make_step("random_blur", 3.0)});
  const loader_state mid_epoch = saving->state();
  const std::vector<float> rest = first_values(*saving, run);

  auto restoring = make_engine(40, s);
  restoring->restore(mid_epoch);
  EXPECT_EQ(restoring->next_steps(), std::vector<chain_step>{make_step("random_brightness")});
  EXPECT_EQ(first_values(*restoring, restoring->start_next()), rest);
  EXPECT_GT(changed_samples(s, planned_names(s, 40, 0, 1), rest), 0);

  // A state without a chain (checked elsewhere) keeps the engine's: since
  // the resumed epoch started, the one the saving engine set for the next.
  restoring->restore(saved_at({1, 0}, 11));
  EXPECT_EQ(restoring->next_steps(), std::vector<chain_step>{make_step("random_blur", 3.0)});
}

std::string config_of(const loader_state& state, const std::string& key) {
  for (const auto& [name, value] : state.config) {
    if (name == key) return value;
  }
  return "(none)";
}

TEST(LoaderEngine, AStateSavedMidEpochCarriesTheChainSetForTheEpochsAfterIt) {
  const loader_settings s = small_settings();
  auto saving = make_engine(40, s);
  saving->set_steps({make_step("random_brightness")});
  auto run = saving->start_next();
  ASSERT_TRUE(take(*saving, run));
  saving->set_steps({make_step("random_blur", 3.0)});
  loader_state mid_epoch = saving->state();
  EXPECT_EQ(config_of(mid_epoch, "augment"), "random_brightness(0)");
  EXPECT_EQ(config_of(mid_epoch, "augment_after"), "random_blur(3)");
  // Brightness changes the entries' uniform values, a blur does not.
  const std::vector<float> rest = first_values(*saving, run);
  EXPECT_GT(changed_samples(s, planned_names(s, 40, 0, 1), rest), 0);
  const std::vector<float> next_epoch = first_values(*saving, saving->start_next());
  EXPECT_EQ(changed_samples(s, planned_names(s, 40, 1), next_epoch), 0);

  auto restoring = make_engine(40, s);
  restoring->restore(mid_epoch);
  EXPECT_EQ(restoring->state().config, mid_epoch.config);  // before the resumed epoch starts
  EXPECT_EQ(first_values(*restoring, restoring->start_next()), rest);
  EXPECT_EQ(restoring->next_steps(), std::vector<chain_step>{make_step("random_blur", 3.0)});
  EXPECT_EQ(first_values(*restoring, restoring->start_next()), next_epoch);

  // set_steps after a restore wins over both saved chains.
  auto overriding = make_engine(40, s);
  overriding->restore(mid_epoch);
  overriding->set_steps({});
  EXPECT_EQ(changed_samples(s, planned_names(s, 40, 0, 1), first_values(*overriding, overriding->start_next())), 0);
  EXPECT_TRUE(overriding->next_steps().empty());

  // Without "augment_after" (states written before it was saved), the
  // saved chain goes on after the resumed epoch.
  auto& config = mid_epoch.config;
  config.erase(std::remove_if(config.begin(), config.end(), [](const auto& kv) { return kv.first == "augment_after"; }),
               config.end());
  auto older = make_engine(40, s);
  older->restore(mid_epoch);
  EXPECT_EQ(first_values(*older, older->start_next()), rest);
  EXPECT_EQ(older->next_steps(), std::vector<chain_step>{make_step("random_brightness")});
}

TEST(LoaderEngine, AChainTheLoaderCannotRunIsRefusedAndNothingChanges) {
  const loader_settings s = small_settings();  // the exact chain
  auto engine = make_engine(12, s);
  const std::vector<chain_step> fast_only = {make_step("random_resized_crop")};
  EXPECT_THROW(engine->set_steps(fast_only), std::invalid_argument);
  loader_state state = saved_at({2, 1}, 99);
  state.config = {{"augment", steps_text(fast_only)}};
  try {
    engine->restore(state);
    ADD_FAILURE() << "restored";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("the state's config[\"augment\"]: step random_resized_crop runs only "
                                             "in the fast chain"),
              std::string::npos)
        << error.what();
  }
  state.config = {{"augment", "random_blur(7"}};
  EXPECT_THROW(engine->restore(state), std::invalid_argument);
  EXPECT_TRUE(engine->next_steps().empty());
  EXPECT_EQ(engine->seed(), 11u);
  EXPECT_EQ(engine->position().epoch, 0u);
}

TEST(LoaderEngine, TheComparedConfigurationLeavesTheChainOutButNeedsIt) {
  auto engine = make_engine(12);
  auto config = engine->configuration();
  for (auto& [key, value] : config) {
    if (key == "augment") value = "random_flip(0)";
  }
  EXPECT_NO_THROW(engine->check_configuration(config));
  config.erase(std::remove_if(config.begin(), config.end(), [](const auto& kv) { return kv.first == "augment"; }),
               config.end());
  EXPECT_THROW(engine->check_configuration(config), std::invalid_argument);
}

// ---- several threads at once ---------------------------------------------------

TEST(LoaderEngine, SetStepsRacingStartsAndTakesLeavesEveryRunWithOneChain) {
  const loader_settings s = small_settings(4, 2);
  auto engine = make_engine(16, s);
  const std::vector<chain_step> brightness = {make_step("random_brightness")};
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::thread setter([&] {
    while (!go) std::this_thread::yield();
    for (int i = 0; !done; ++i) {
      engine->set_steps(i % 2 ? brightness : std::vector<chain_step>{});
      (void)engine->state();
    }
  });
  go = true;
  for (int round = 0; round < 20; ++round) {
    auto run = engine->start_next();
    (void)first_values(*engine, run);
  }
  done = true;
  setter.join();
  // Afterwards the chain set last is the one the next epoch runs.
  engine->set_steps({});
  const std::uint64_t epoch = engine->next_epoch();
  EXPECT_EQ(changed_samples(s, planned_names(s, 16, epoch), first_values(*engine, engine->start_next())), 0);
}

TEST(LoaderEngine, StartsRestoresAndTakesFromManyThreadsLeaveOneConsistentRun) {
  const loader_settings s = small_settings(3, 2);
  auto engine = make_engine(15, s);
  const int before = threads_before();
  std::atomic<bool> go{false};
  std::atomic<int> batches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int round = 0; round < 25; ++round) {
        try {
          loader_engine::run_handle run;
          if (t % 2 == 0) run = engine->start_next();
          if (t % 2 == 1) engine->restore(saved_at({static_cast<std::uint64_t>(round % 3), 1}, 11));
          if (run && take(*engine, run)) ++batches;
        } catch (const run_ended_elsewhere&) {
          // Another thread ended the run this one took from: expected here.
        }
        (void)engine->position();
        (void)engine->seed();
      }
    });
  }
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(batches.load(), 0);
  // Whatever happened, the engine runs a whole, correct epoch afterwards.
  engine->restore(saved_at({2, 0}, 11));
  EXPECT_EQ(names_of_run(*engine, engine->start_next()), planned_names(s, 15, 2));
  engine->close();
  EXPECT_EQ(tasks_settling_at(before), before);
}

TEST(LoaderEngine, CloseRacingStartsLeavesNoThreadAndRefusesLaterStarts) {
  const int before = threads_before();
  for (int round = 0; round < 20; ++round) {
    auto engine = make_engine(12);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        try {
          if (t == 0) engine->close();
          else take(*engine, engine->start_next());
        } catch (const run_ended_elsewhere&) {
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "the loader is closed");
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(engine->closed());
    EXPECT_EQ(tasks_settling_at(before), before);
    EXPECT_THROW(engine->start_next(), std::runtime_error);
  }
}

// ---- a load that does not return ------------------------------------------------

TEST(LoaderEngine, CloseWaitsForALoadThatDoesNotReturnUntilItDoes) {
  auto door = std::make_shared<gate>();
  loader_settings s = small_settings();
  s.shuffle = false;
  auto engine = std::make_shared<loader_engine>(std::make_shared<memory_dataset>(8, 1, door), s);
  const int before = threads_before();
  engine->start(0, 0);
  door->await_visitor();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    engine->close();
    closed = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(closed.load());  // still waiting for the load
  door->open();
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(tasks_settling_at(before), before);
}

TEST(LoaderEngineExit, TheBoundedCloseLeavesAStuckLoadBehindAndNamesIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // In a child process: the threads left behind and the refusal of new
  // threads are the process's for good.
  EXPECT_EXIT(
      {
        auto door = std::make_shared<gate>();
        loader_settings s = small_settings();
        s.shuffle = false;
        auto stuck = std::make_shared<loader_engine>(std::make_shared<memory_dataset>(8, 5, door), s);
        auto idle = make_engine(8);  // its threads stop at once
        stuck->start(0, 0);
        idle->start(0, 0);
        door->await_visitor();
        // Returns (a hang here ends the test at CTest's time-out).
        const std::vector<std::string> left = close_all_engines(300ms);
        std::weak_ptr<loader_engine> kept = stuck;
        stuck.reset();
        for (const std::string& line : left) std::cerr << "LEFT " << line << "\n";
        bool refused = false;
        try {
          idle->start(1, 0);
        } catch (const std::runtime_error&) {
          refused = true;
        }
        const bool ok = left.size() == 1 && !kept.expired() && idle->closed() && refused;
        std::cerr << (ok ? "BOUNDED" : "WRONG") << std::endl;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0),
      "LEFT thread vintrel-loader \\(system thread id [0-9]+\\) and its loading threads, preparing epoch 0, "
      "batch 1 of a loader over 8 entries \\(entries e4, e5, e6, e7\\)\nBOUNDED");
}

}  // namespace
