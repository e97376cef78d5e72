#pragma once

// Running a loader engine's epochs in the C++ tests: taking its batches one
// by one, and an epoch's images as bytes to compare runs with.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/batch_arrays.h"
#include "pipeline/batch_queue.h"
#include "pipeline/loader_engine.h"

namespace fixtures {

// Takes the next batch of `run`, waiting as long as it takes; null at the
// end of the run (queue_drained).
inline std::shared_ptr<vintrel::prepared_batch> take(vintrel::loader_engine& engine,
                                                     const vintrel::loader_engine::run_handle& run) {
  std::shared_ptr<vintrel::prepared_batch> batch;
  try {
    while (!engine.try_next(run, batch, std::chrono::milliseconds(50))) {
    }
  } catch (const vintrel::queue_drained&) {
    return nullptr;
  }
  return batch;
}

// The bytes of a batch's images.
inline std::string image_bytes_of(const vintrel::prepared_batch& batch) {
  return std::string(reinterpret_cast<const char*>(batch.images.get()),
                     vintrel::image_bytes(batch) * static_cast<std::size_t>(batch.count));
}

}  // namespace fixtures
