/*
 * Turns queued batches of samples into the Python records that carry them. The two transform_*
 * functions read a batch the caller still holds, so they leave it unchanged. The hand_over_*
 * functions empty each sample as they read it, so image and heatmap buffers pass to their arrays
 * without a copy. next_batch_* wait with the GIL released for a batch of the requested label type,
 * then pass it to hand_over_*. This is allowed because the batch is a local vector that nothing
 * else holds. Labels must be read before any image is taken, because taking an image empties the
 * sample.
 */
#include <utility>
#include <vector>

#include "batch_data/pipeline.h"
#include "pipeline/batch_arrays.h"
#include "records.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// Takes the next queued batch of `expected` samples, waiting without the
// GIL; a batch of the other label type stays queued and is reported.
std::vector<data_class> wait_for_batch(LABEL_TYPE expected) {
  std::vector<data_class> batch;
  // The lambda is tried again until try_consume_samples returns true. Each try is bounded by
  // wait_slice, so signals can be checked between tries.
  wait_without_gil([&] { return vintrel::try_consume_samples(batch, wait_slice, expected); });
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
  // Without heatmaps, heatmap_labels stays empty instead of holding one empty entry per image.
  if (vintrel::batch_has_heatmaps(data)) {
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

batch_classification vintrel::hand_over_classification_batch(std::vector<data_class>& data) {
  batch_classification record;
  // Labels come first: take_image below resets every sample, after which no label could be read
  // from it.
  get_class_label_batch(record.labels, data);
  for (data_class& sample : data) {
    record.images.push_back(vintrel::cv_mat_float_to_numpy_taken(take_image(sample)));
  }
  return record;
}

batch_detection vintrel::hand_over_detection_batch(std::vector<data_class>& data) {
  batch_detection record;
  get_box_label_batch(record.box_labels, data);
  const bool heatmaps = vintrel::batch_has_heatmaps(data);
  for (data_class& sample : data) {
    // The heatmap headers are copied out before take_image resets the sample, so they become the
    // only headers of those buffers.
    std::vector<cv::Mat> maps = heatmaps ? sample.get_heatmap() : std::vector<cv::Mat>();
    record.images.push_back(vintrel::cv_mat_float_to_numpy_taken(take_image(sample)));
    if (!heatmaps) continue;
    std::vector<py::array_t<float>> arrays;
    // Moving each map leaves no header behind, so cv_mat_float_to_numpy_taken can take the buffer
    // over instead of copying it.
    for (cv::Mat& map : maps) arrays.push_back(vintrel::cv_mat_float_to_numpy_taken(std::move(map)));
    record.heatmap_labels.push_back(std::move(arrays));
  }
  return record;
}

batch_classification next_batch_classification() {
  std::vector<data_class> batch = wait_for_batch(CLASSIFICATION);
  return vintrel::hand_over_classification_batch(batch);
}

batch_detection next_batch_detection() {
  std::vector<data_class> batch = wait_for_batch(DETECTION);
  return vintrel::hand_over_detection_batch(batch);
}

void start_producer(batch_data_class batch_data) { vintrel::launch_producer(std::move(batch_data)); }
