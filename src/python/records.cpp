#include <chrono>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"
#include "python/records.h"

namespace py = pybind11;

namespace {

// How long one wait for a batch lasts before Python gets the chance to run
// its signal handlers (Ctrl-C) again.
constexpr std::chrono::milliseconds wait_slice{50};

// Takes the next queued batch. Waits in slices with the GIL released, so
// other Python threads run meanwhile, and raises pending signals (for
// instance KeyboardInterrupt) between slices.
std::vector<data_class> wait_for_batch() {
  std::vector<data_class> batch;
  for (;;) {
    bool taken = false;
    {
      // Safe without the GIL: the queue holds native samples only.
      py::gil_scoped_release release;
      taken = try_consume(batch, wait_slice);
    }
    if (taken) return batch;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

}  // namespace

batch_classification transform_classification_data_to_python(std::vector<data_class>& data) {
  batch_classification record;
  get_image_batch(record.images, data);
  get_class_label_batch(record.labels, data);
  return record;
}

batch_detection transform_detection_data_to_python(std::vector<data_class>& data) {
  batch_detection record;
  get_image_batch(record.images, data);
  get_box_label_batch(record.box_labels, data);
  // The first sample decides for the whole batch.
  if (!data.empty() && data.front().get_heatmap_()) {
    get_heatmap_label_batch(record.heatmap_labels, data);
  }
  return record;
}

batch_classification next_batch_classification() {
  std::vector<data_class> batch = wait_for_batch();
  return transform_classification_data_to_python(batch);
}

batch_detection next_batch_detection() {
  std::vector<data_class> batch = wait_for_batch();
  return transform_detection_data_to_python(batch);
}

void start_producer(batch_data_class batch_data) { launch_producer(std::move(batch_data)); }
