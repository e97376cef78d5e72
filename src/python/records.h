#pragma once

#include <chrono>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "batch_data/batch_data_class.h"
#include "data/data_class.h"

// The records that carry one prepared batch into Python. They hold Python
// objects, so they are created, copied and destroyed only with the GIL held.

struct batch_detection {
  std::vector<pybind11::array_t<float>> images;                 // one (rows, cols, ch) per sample
  std::vector<std::vector<std::vector<float>>> box_labels;      // per sample, rows of 5 floats
  std::vector<std::vector<pybind11::array_t<float>>> heatmap_labels;  // per sample, 5 (h, w, 1)
};

struct batch_classification {
  std::vector<pybind11::array_t<float>> images;
  std::vector<std::vector<int>> labels;
};

// ---- array conversion (array_conversion.cpp); GIL held -------------------
// New float32 (rows, cols, channels) array holding a copy of a CV_32F matrix;
// windows into larger images are copied row by row.
pybind11::array_t<float> cv_mat_float_to_numpy(cv::Mat input);
// New uint8 (rows, cols, channels) array holding a copy of a CV_8U matrix.
pybind11::array_t<unsigned char> cv_mat_uint8_to_numpy(cv::Mat input);
// A CV_8UC3 view of a C-contiguous (rows, cols, 3) uint8 array; prints
// "dim is not 3!" for a wrong number of dimensions and returns an empty
// matrix for any array of another shape or layout.
cv::Mat numpy_uint8_3c_to_cv_mat(pybind11::array_t<unsigned char>& input);

// A float32 (rows, cols, channels) array of a CV_32F matrix. When `input`
// is the only header of its buffer, the array takes that buffer over without
// copying (the array's base keeps it alive, and nothing else can reach it);
// otherwise, and for other depths, this is cv_mat_float_to_numpy. Pass the
// matrix with std::move so that the caller keeps no header of its own.
namespace vintrel {
pybind11::array_t<float> cv_mat_float_to_numpy_taken(cv::Mat input);
}  // namespace vintrel

void get_image_batch(std::vector<pybind11::array_t<float>>& images, std::vector<data_class>& data);
void get_class_label_batch(std::vector<std::vector<int>>& labels, std::vector<data_class>& data);
void get_box_label_batch(std::vector<std::vector<std::vector<float>>>& boxes,
                         std::vector<data_class>& data);
void get_heatmap_label_batch(std::vector<std::vector<pybind11::array_t<float>>>& heatmaps,
                             std::vector<data_class>& data);

// ---- records and next-batch calls (records.cpp) ---------------------------
batch_classification transform_classification_data_to_python(std::vector<data_class>& data);
batch_detection transform_detection_data_to_python(std::vector<data_class>& data);
// As the two above, for a batch that nothing else holds (one taken from the
// queue): the records are emptied as they are read, so every image and
// heatmap buffer is then owned by its array alone and handed over without a
// copy. The values are those the two above give.
namespace vintrel {
batch_classification hand_over_classification_batch(std::vector<data_class>& data);
batch_detection hand_over_detection_batch(std::vector<data_class>& data);
}  // namespace vintrel
// Take the next queued batch, waiting with the GIL released and checking for
// signals every ~50 ms. Raise vintrel.DataError for an error entry and
// StopIteration when the pass is over.
batch_classification next_batch_classification();
batch_detection next_batch_detection();
// Starts a producer on a copy of the loader.
void start_producer(batch_data_class batch_data);
