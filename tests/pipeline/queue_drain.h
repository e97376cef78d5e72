#pragma once

#include <chrono>
#include <vector>

#include "pipeline/pipeline.h"

// Takes every queued entry, batches and errors alike, without waiting, so
// the process-wide queue is empty for the next test. Call once no producer
// runs (after stop_producers), otherwise entries may still arrive.
inline void drain_queue() {
  std::vector<data_class> out;
  for (;;) {
    try {
      if (!vintrel::try_consume(out, std::chrono::milliseconds(0))) return;
    } catch (const vintrel::pass_ended&) {
      return;
    } catch (const data_error&) {
    }
  }
}
