#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/worker_pool.h"

namespace {

constexpr int heatmap_downscale = 4;
constexpr float heatmap_sigma = 2.65f;

// One sample of the batch being prepared and what went wrong with it.
struct sample_slot {
  data_class sample;
  std::vector<std::string> image_problems;
  std::vector<std::string> label_problems;
  std::string failure;   // what the augmentation chain threw
  bool skipped = false;  // a stop request came before the sample was started
};

// The fixed chain on one loaded sample, in the order it runs: the random
// augmentation steps, then normalisation (blue channel first), resizing to
// the output size and the heatmap targets. Every random step draws from the
// sample's own stream, so samples may go through it on any thread.
void augment_sample(data_class& sample, int out_w, int out_h, bool heatmap) {
  sample.rand_blur(7);
  sample.rand_rotate_90();
  sample.horizonta_flip();
  sample.vertical_flip();
  sample.rand_flip();
  sample.rand_brightness();
  // Built here rather than kept as static vectors: a producer still finishing
  // while the process exits must not read objects that static destruction
  // has already freed.
  sample.normalize({0.406f, 0.456f, 0.485f}, {0.225f, 0.224f, 0.229f});
  sample.resize_to_out(out_w, out_h);
  if (heatmap) {
    sample.set_heatmap_(true);
    sample.create_heatmap(heatmap_downscale, heatmap_sigma);
  }
}

// Loads list entry `entry` into `slot` and runs the chain on it, unless a
// stop was requested first. A sample that failed to load is left as loaded:
// its batch becomes an error entry anyway. Throws nothing but what
// recording a problem may throw (memory).
void prepare_sample(batch_data_class& loader, int entry, std::uint64_t pass, sample_slot& slot) {
  if (stop_requested()) {
    slot.skipped = true;
    return;
  }
  loader.load_entry(entry, pass, slot.sample, slot.image_problems, slot.label_problems);
  if (!slot.image_problems.empty() || !slot.label_problems.empty()) return;
  try {
    augment_sample(slot.sample, loader.get_out_w(), loader.get_out_h(), loader.get_heatmap_());
  } catch (const std::exception& e) {
    slot.failure = e.what();
  } catch (...) {
    slot.failure = "unknown error";
  }
}

std::string batch_place(int begin, int batch_size) {
  return "batch of list entries " + std::to_string(begin) + " to " +
         std::to_string(begin + batch_size - 1) + ": ";
}

// For errors that do not name their file (an OpenCV error in augmentation):
// lists the images the batch held when it struck.
std::string with_image_names(std::vector<sample_slot>& slots, std::string message) {
  message += "\nimages of this batch:";
  for (sample_slot& slot : slots) message += "\n  " + slot.sample.get_image_name();
  return message;
}

// Every load problem of the batch, one a line: the images' problems in list
// order, then the annotations'. Empty when every sample loaded.
std::string load_problems(const std::vector<sample_slot>& slots) {
  std::string joined;
  auto append = [&joined](const std::vector<std::string>& lines) {
    for (const std::string& line : lines) joined += (joined.empty() ? "" : "\n") + line;
  };
  for (const sample_slot& slot : slots) append(slot.image_problems);
  for (const sample_slot& slot : slots) append(slot.label_problems);
  return joined;
}

// Prepares the batch starting at list entry `begin`, every sample on
// whichever pool thread is free, and queues it, or queues the error that
// prevented it. Returns false when a stop request ended the pass (nothing is
// queued for an incomplete batch).
bool produce_one(batch_data_class& loader, worker_pool& pool, int begin) {
  const int batch_size = loader.get_batch_size();
  const std::string place = batch_place(begin, batch_size);
  std::vector<sample_slot> slots(static_cast<std::size_t>(batch_size));
  std::string failure;
  try {
    const std::uint64_t pass = loader.prepare_batch_load(begin);
    pool.run(batch_size, [&](int k) {
      prepare_sample(loader, begin + k, pass, slots[static_cast<std::size_t>(k)]);
    });
    if (stop_requested()) return false;
    for (const sample_slot& slot : slots) {
      if (slot.skipped) return false;
    }
    failure = load_problems(slots);
    if (!failure.empty()) {
      failure = place + failure;  // already names every bad file
    } else {
      for (const sample_slot& slot : slots) {
        if (slot.failure.empty()) continue;
        failure = with_image_names(slots, place + slot.failure);
        break;
      }
    }
    if (failure.empty()) {
      std::vector<data_class> batch;
      batch.reserve(slots.size());
      for (sample_slot& slot : slots) batch.push_back(std::move(slot.sample));
      push_batch(std::move(batch));
      return true;
    }
  } catch (const std::exception& e) {
    failure = with_image_names(slots, place + e.what());
  } catch (...) {
    failure = with_image_names(slots, place + "unknown error");
  }
  push_error(std::move(failure));
  return true;
}

void run_pass(batch_data_class loader) {
  const int batch_size = loader.get_batch_size();
  const int entries = loader.get_epoch_size();
  if (batch_size < 1) {
    throw std::invalid_argument("producer: batch_size must be at least 1, got " +
                                std::to_string(batch_size));
  }
  // Kept for the whole pass and joined when this function ends, before the
  // producer unregisters. More threads than samples would have nothing to do.
  worker_pool pool(std::min(loader.get_thread_num(), batch_size));
  for (int begin = 0; begin <= entries - batch_size; begin += batch_size) {
    if (!wait_for_room()) return;
    if (!produce_one(loader, pool, begin)) return;
  }
  std::printf("batch_size:%depoch:%d\n", batch_size, entries);
  std::fflush(stdout);
}

void queue_failure_quietly(const std::string& message) noexcept {
  try {
    push_error(message);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done on this thread.
  }
}

}  // namespace

void producer(batch_data_class batch_data) {
  try {
    run_pass(std::move(batch_data));
  } catch (const std::exception& e) {
    queue_failure_quietly(std::string("producer ended early: ") + e.what());
  } catch (...) {
    queue_failure_quietly("producer ended early: unknown error");
  }
  // Last act: the loader copy is gone, so a process exiting once the count
  // reaches zero finds this thread holding nothing.
  unregister_producer();
}

void launch_producer(batch_data_class batch_data) {
  if (batch_data.get_batch_size() < 1) {
    throw std::invalid_argument("start_producer: batch_size must be at least 1, got " +
                                std::to_string(batch_data.get_batch_size()));
  }
  batch_data.set_pass_number(next_pass_number());
  register_producer();
  try {
    std::thread(producer, std::move(batch_data)).detach();
  } catch (...) {
    unregister_producer();
    throw;
  }
}
