#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/pipeline.h"
#include "python/records.h"

namespace py = pybind11;

namespace {

// How long one wait for a batch lasts before Python gets the chance to run
// its signal handlers (Ctrl-C) again.
constexpr std::chrono::milliseconds wait_slice{50};

// Set once the module's exit hook runs; `exit_hook_thread` is the thread
// running it (the interpreter's main thread).
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exit_hook_thread{};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread must not ask for the GIL again: the interpreter is
// shutting down and the thread is one of the daemon threads it abandons.
bool abandoned_at_exit() {
  if (interpreter_finalizing()) return true;
  return exiting.load() && exit_hook_thread.load() != std::this_thread::get_id();
}

// Re-takes the GIL after a wait. During shutdown Python ends a thread that
// asks for the GIL by unwinding it from inside that call, and unwinding
// through a destructor or a noexcept frame ends the whole process. A daemon
// thread still waiting at exit is therefore parked for good instead, as
// newer Pythons do themselves.
void retake_gil(PyThreadState* saved) {
  if (abandoned_at_exit()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(saved);
}

// One slice of waiting for a batch, with the GIL released: the queue holds
// native samples only, so other Python threads may run meanwhile.
bool wait_slice_without_gil(std::vector<data_class>& batch) {
  PyThreadState* saved = PyEval_SaveThread();
  bool taken = false;
  try {
    taken = try_consume(batch, wait_slice);
  } catch (...) {
    retake_gil(saved);
    throw;
  }
  retake_gil(saved);
  return taken;
}

// Takes the next queued batch. Waits in slices and raises pending signals
// (for instance KeyboardInterrupt) between them.
std::vector<data_class> wait_for_batch() {
  std::vector<data_class> batch;
  while (!wait_slice_without_gil(batch)) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
  return batch;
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

namespace {

// Empties `sample` and returns its image: the record's own headers are gone,
// so the image buffer is shared with nothing the record held.
cv::Mat take_image(data_class& sample) {
  cv::Mat image = sample.get_image();
  sample = data_class();
  return image;
}

}  // namespace

batch_classification hand_over_classification_batch(std::vector<data_class>& data) {
  batch_classification record;
  get_class_label_batch(record.labels, data);
  for (data_class& sample : data) {
    record.images.push_back(cv_mat_float_to_numpy_taken(take_image(sample)));
  }
  return record;
}

batch_detection hand_over_detection_batch(std::vector<data_class>& data) {
  batch_detection record;
  get_box_label_batch(record.box_labels, data);
  // The first sample decides for the whole batch.
  const bool heatmaps = !data.empty() && data.front().get_heatmap_();
  for (data_class& sample : data) {
    std::vector<cv::Mat> maps = heatmaps ? sample.get_heatmap() : std::vector<cv::Mat>();
    record.images.push_back(cv_mat_float_to_numpy_taken(take_image(sample)));
    if (!heatmaps) continue;
    std::vector<py::array_t<float>> arrays;
    for (cv::Mat& map : maps) arrays.push_back(cv_mat_float_to_numpy_taken(std::move(map)));
    record.heatmap_labels.push_back(std::move(arrays));
  }
  return record;
}

batch_classification next_batch_classification() {
  std::vector<data_class> batch = wait_for_batch();
  return hand_over_classification_batch(batch);
}

batch_detection next_batch_detection() {
  std::vector<data_class> batch = wait_for_batch();
  return hand_over_detection_batch(batch);
}

void start_producer(batch_data_class batch_data) { launch_producer(std::move(batch_data)); }

void prepare_for_interpreter_exit(std::chrono::milliseconds producer_wait) {
  exit_hook_thread.store(std::this_thread::get_id());
  exiting.store(true);
  // Producers need no GIL to reach their next safe point.
  py::gil_scoped_release release;
  stop_producers(producer_wait);
}
