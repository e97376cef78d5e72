#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/batch_arrays.h"
#include "records.h"

namespace py = pybind11;

namespace {

void require_two_dimensions(const cv::Mat& input, const char* caller) {
  if (input.dims > 2) {
    throw std::invalid_argument(std::string(caller) + ": expected a two-dimensional matrix, got " +
                                std::to_string(input.dims) + " dimensions");
  }
}

// Copies the pixels of `input` into `out`, which holds rows x cols x channels
// elements. A window into a larger image (after a crop) is not continuous, so
// it is copied row by row and nothing outside the window is read.
void copy_pixels(const cv::Mat& input, void* out) {
  const std::size_t row_bytes = static_cast<std::size_t>(input.cols) * input.elemSize();
  if (row_bytes == 0 || input.rows == 0) return;
  auto* dst = static_cast<unsigned char*>(out);
  if (input.isContinuous()) {
    std::memcpy(dst, input.data, row_bytes * static_cast<std::size_t>(input.rows));
    return;
  }
  for (int row = 0; row < input.rows; ++row) {
    std::memcpy(dst + row_bytes * static_cast<std::size_t>(row), input.ptr(row), row_bytes);
  }
}

// A new C-contiguous (rows, cols, channels) array holding a copy of `input`,
// whose depth must match T.
template <typename T>
py::array_t<T> matrix_to_array(const cv::Mat& input) {
  py::array_t<T> result({static_cast<py::ssize_t>(input.rows), static_cast<py::ssize_t>(input.cols),
                         static_cast<py::ssize_t>(input.channels())});
  copy_pixels(input, result.mutable_data());
  return result;
}

py::array_t<float> image_to_float_array(const cv::Mat& image) {
  if (image.depth() != CV_8U) return cv_mat_float_to_numpy(image);
  // NumPy casts the 8-bit copy exactly (0..255, no scaling) into a new array.
  py::array_t<unsigned char> bytes = cv_mat_uint8_to_numpy(image);
  return py::array_t<float, py::array::c_style | py::array::forcecast>(bytes);
}

}  // namespace

py::array_t<float> cv_mat_float_to_numpy(cv::Mat input) {
  require_two_dimensions(input, "cv_mat_float_to_numpy");
  if (input.depth() == CV_32F) return matrix_to_array<float>(input);
  // Another depth is converted value for value rather than read as floats.
  cv::Mat converted;
  input.convertTo(converted, CV_32F);
  return matrix_to_array<float>(converted);
}

py::array_t<float> vintrel::cv_mat_float_to_numpy_taken(cv::Mat input) {
  require_two_dimensions(input, "cv_mat_float_to_numpy_taken");
  // refcount 1: this header is the buffer's only owner, so no record, queue
  // or other array can read or write it once the array has it.
  const bool sole_owner = input.u != nullptr && input.u->refcount == 1;
  if (input.depth() != CV_32F || !sole_owner || input.empty()) return cv_mat_float_to_numpy(input);
  const auto rows = static_cast<py::ssize_t>(input.rows);
  const auto cols = static_cast<py::ssize_t>(input.cols);
  const auto channels = static_cast<py::ssize_t>(input.channels());
  const auto row_step = static_cast<py::ssize_t>(input.step[0]);
  const auto pixel_step = static_cast<py::ssize_t>(input.elemSize());
  auto* data = reinterpret_cast<float*>(input.data);
  auto owner = std::make_unique<cv::Mat>(std::move(input));
  // The capsule frees the matrix (and with it the buffer) when the array
  // goes; that needs no Python.
  py::capsule base(owner.get(), [](void* matrix) { delete static_cast<cv::Mat*>(matrix); });
  owner.release();
  return py::array_t<float>({rows, cols, channels},
                            {row_step, pixel_step, static_cast<py::ssize_t>(sizeof(float))}, data,
                            base);
}

py::array_t<unsigned char> cv_mat_uint8_to_numpy(cv::Mat input) {
  require_two_dimensions(input, "cv_mat_uint8_to_numpy");
  if (input.depth() != CV_8U) {
    throw std::invalid_argument("cv_mat_uint8_to_numpy: expected an 8-bit matrix, got depth " +
                                std::to_string(input.depth()));
  }
  return matrix_to_array<unsigned char>(input);
}

cv::Mat numpy_uint8_3c_to_cv_mat(py::array_t<unsigned char>& input) {
  if (input.ndim() != 3) {
    std::printf("dim is not 3!\n");
    std::fflush(stdout);
    return cv::Mat();
  }
  const bool three_channels = input.shape(2) == 3;
  const bool c_contiguous = (input.flags() & py::array::c_style) != 0;
  if (!three_channels || !c_contiguous) return cv::Mat();
  py::buffer_info buffer = input.request();
  const int rows = static_cast<int>(buffer.shape[0]);
  const int cols = static_cast<int>(buffer.shape[1]);
  // A view: the matrix neither copies nor owns the array's memory.
  return cv::Mat(rows, cols, CV_8UC3, buffer.ptr, static_cast<std::size_t>(cols) * 3);
}

void get_image_batch(std::vector<py::array_t<float>>& images, std::vector<data_class>& data) {
  for (data_class& sample : data) images.push_back(image_to_float_array(sample.get_image()));
}

void get_class_label_batch(std::vector<std::vector<int>>& labels, std::vector<data_class>& data) {
  for (data_class& sample : data) labels.push_back(sample.get_label_class());
}

void get_box_label_batch(std::vector<std::vector<std::vector<float>>>& boxes,
                         std::vector<data_class>& data) {
  for (data_class& sample : data) {
    // The core computes the rows; a record holds them one list each.
    const std::vector<float> flat = vintrel::relative_box_rows(sample);
    std::vector<std::vector<float>> rows;
    for (std::size_t k = 0; k + 5 <= flat.size(); k += 5) rows.emplace_back(flat.begin() + k, flat.begin() + k + 5);
    boxes.push_back(std::move(rows));
  }
}

void get_heatmap_label_batch(std::vector<std::vector<py::array_t<float>>>& heatmaps,
                             std::vector<data_class>& data) {
  for (data_class& sample : data) {
    std::vector<py::array_t<float>> maps;
    for (const cv::Mat& map : sample.get_heatmap()) maps.push_back(cv_mat_float_to_numpy(map));
    heatmaps.push_back(std::move(maps));
  }
}
