#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"

namespace {

constexpr int heatmap_downscale = 4;
constexpr float heatmap_sigma = 2.65f;

using batch_step = void (batch_data_class::*)();

// The augmentation steps of the fixed chain, in the order they run.
const batch_step augmentation_chain[] = {
    &batch_data_class::rand_blur,     &batch_data_class::rand_rotate_90,
    &batch_data_class::horizonta_flip, &batch_data_class::vertical_flip,
    &batch_data_class::rand_flip,     &batch_data_class::rand_brightness,
};

// Loads the batch starting at list entry `begin` and runs the fixed chain on
// it. Returns false when a stop request cut the work short; the batch is then
// incomplete and must not be queued.
bool prepare_batch(batch_data_class& loader, int begin) {
  loader.set_batch_data_multi_thread(begin);
  for (batch_step step : augmentation_chain) {
    if (stop_requested()) return false;
    (loader.*step)();
  }
  if (stop_requested()) return false;
  // Blue channel first. Built here rather than kept as static vectors: a
  // producer still finishing while the process exits must not read objects
  // that static destruction has already freed.
  loader.normalize({0.406f, 0.456f, 0.485f}, {0.225f, 0.224f, 0.229f});
  loader.resize_to_out();
  if (loader.get_heatmap_()) loader.create_heatmap(heatmap_downscale, heatmap_sigma);
  return !stop_requested();
}

std::string batch_place(int begin, int batch_size) {
  return "batch of list entries " + std::to_string(begin) + " to " +
         std::to_string(begin + batch_size - 1) + ": ";
}

// For errors that do not name their file (an OpenCV error in augmentation):
// lists the images the batch held when it struck.
std::string with_image_names(batch_data_class& loader, std::string message) {
  message += "\nimages of this batch:";
  for (data_class& sample : loader.get_batch_data()) message += "\n  " + sample.get_image_name();
  return message;
}

// Prepares and queues one batch, or queues the error that prevented it.
// Returns false when a stop request ended the pass.
bool produce_one(batch_data_class& loader, int begin) {
  const std::string place = batch_place(begin, loader.get_batch_size());
  std::string failure;
  try {
    if (!prepare_batch(loader, begin)) return false;
    push_batch(loader.get_batch_data());
    return true;
  } catch (const data_error& e) {
    failure = place + e.what();  // already names every bad file
  } catch (const std::exception& e) {
    failure = with_image_names(loader, place + e.what());
  } catch (...) {
    failure = with_image_names(loader, place + "unknown error");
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
  for (int begin = 0; begin <= entries - batch_size; begin += batch_size) {
    if (!wait_for_room()) return;
    if (!produce_one(loader, begin)) return;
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
