/*
 * Packs prepared samples into the flat arrays of a prepared_batch and recycles the buffers behind
 * them. Slot k owns image_bytes(batch) bytes at k times that offset in images and, when heatmaps
 * is set, five heat_rows by heat_cols float planes in heatmaps; names, boxes or labels and the
 * other per-slot vectors are indexed by k. store_sample writes the image, then the labels, and
 * move_slot copies one whole slot over another. buffer_ring hands out byte buffers whose
 * shared_ptr deleter returns them to its free list, which holds at most keep_ buffers.
 */
#include "pipeline/batch_arrays.h"

#include <cstring>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace vintrel {

namespace {

// The number of planes per sample; store_heatmaps refuses any other count.
constexpr int heatmap_count = 5;

unsigned char* slot_bytes(prepared_batch& batch, int slot) {
  // Offsets are computed in size_t: a 640 x 640 float32 batch has 4,915,200 bytes per slot, so
  // slot 2 starts at byte 9,830,400.
  return batch.images.get() + image_bytes(batch) * static_cast<std::size_t>(slot);
}

std::size_t heatmap_floats(const prepared_batch& batch) {
  return static_cast<std::size_t>(batch.heat_rows) * static_cast<std::size_t>(batch.heat_cols) *
         heatmap_count;
}

void require_size(const cv::Mat& matrix, int rows, int cols, int type, const char* what) {
  if (matrix.rows != rows || matrix.cols != cols || matrix.type() != type) {
    throw std::invalid_argument(std::string("store_sample: the ") + what + " is " +
                                std::to_string(matrix.cols) + " x " + std::to_string(matrix.rows) +
                                " of type " + std::to_string(matrix.type()) + ", the batch wants " +
                                std::to_string(cols) + " x " + std::to_string(rows) + " of type " +
                                std::to_string(type));
  }
}

void store_image(prepared_batch& batch, int slot, const cv::Mat& image) {
  const int depth = image_depth(batch);
  // A float32 image is accepted whatever the batch dtype and converted below; any other image must
  // already have the batch's depth, so a uint8 image for a float16 batch is refused.
  const int type = image.type() == CV_32FC3 ? CV_32FC3 : CV_MAKETYPE(depth, 3);
  require_size(image, batch.rows, batch.cols, type, "image");
  cv::Mat values = image;
  // convertTo rounds to nearest (even, for float16) and saturates uint8.
  if (image.depth() != depth) image.convertTo(values, depth);
  unsigned char* out = slot_bytes(batch, slot);
  // An RGB batch stores the channels of the blue-green-red image in reverse order.
  const bool reversed = batch.channels == image_channels::rgb;
  if (batch.layout == image_layout::nhwc) {
    // A Mat header over the slot's own bytes with the same size and type, so the copy writes
    // straight into the batch.
    cv::Mat slot_values(batch.rows, batch.cols, CV_MAKETYPE(depth, 3), out);
    if (!reversed) {
      values.copyTo(slot_values);
      return;
    }
    reverse_channels(values, slot_values);
    return;
  }
  // NCHW: one plane a channel, written by split straight into the batch
  // (an RGB batch's planes in reverse).
  const std::size_t plane_bytes = image_bytes(batch) / 3;
  std::vector<cv::Mat> planes;
  for (int c = 0; c < 3; ++c) {
    // When reversed, source channel 0 (blue) goes to plane 2, so plane 0 holds red.
    const int plane = reversed ? 2 - c : c;
    planes.emplace_back(batch.rows, batch.cols, CV_MAKETYPE(depth, 1), out + plane_bytes * plane);
  }
  // The headers already have the size and type that split needs, so it fills the batch in place
  // and allocates nothing.
  cv::split(values, planes);
}

void store_heatmaps(prepared_batch& batch, int slot, const std::vector<cv::Mat>& maps) {
  if (static_cast<int>(maps.size()) != heatmap_count) {
    throw std::invalid_argument("store_sample: the sample has " + std::to_string(maps.size()) +
                                " heatmaps, the batch wants 5");
  }
  const std::size_t plane = static_cast<std::size_t>(batch.heat_rows) * static_cast<std::size_t>(batch.heat_cols);
  // Each slot owns five consecutive planes, so slot 3 starts 15 planes in.
  float* out = batch.heatmaps.get() + heatmap_floats(batch) * static_cast<std::size_t>(slot);
  for (int m = 0; m < heatmap_count; ++m) {
    require_size(maps[static_cast<std::size_t>(m)], batch.heat_rows, batch.heat_cols, CV_32FC1, "heatmap");
    // The size and type are checked first, so copyTo writes into plane m of the slot and never
    // reallocates away from the batch.
    maps[static_cast<std::size_t>(m)].copyTo(cv::Mat(batch.heat_rows, batch.heat_cols, CV_32FC1, out + plane * m));
  }
}

}  // namespace

void reverse_channels(const cv::Mat& from, cv::Mat& to) {
  if (from.depth() == CV_8U || from.depth() == CV_32F) {
    cv::cvtColor(from, to, cv::COLOR_BGR2RGB);  // vectorised, and safe in place
    return;
  }
  // cvtColor takes no float16; mixChannels reads no value it has written
  // only when the two do not overlap.
  const cv::Mat source = from.data == to.data ? from.clone() : from;
  // Read in pairs (0 to 2, 1 to 1, 2 to 0): blue and red swap and green stays.
  const int swap[] = {0, 2, 1, 1, 2, 0};  // source channel, target channel
  cv::mixChannels(&source, 1, &to, 1, swap, 3);
}

std::size_t element_size(image_dtype dtype) {
  switch (dtype) {
    case image_dtype::float16: return 2;
    case image_dtype::uint8: return 1;
    // Every dtype other than float16 and uint8 takes four bytes, matching the CV_32F default of
    // image_depth.
    default: return 4;
  }
}

std::shared_ptr<buffer_ring> buffer_ring::create(std::size_t keep) {
  // The ring is owned by a shared_ptr from the start, because acquire relies on weak_from_this,
  // which is empty for an object not owned that way.
  return std::shared_ptr<buffer_ring>(new buffer_ring(keep));
}

buffer_ring::~buffer_ring() {
  // No holder can give a buffer back any more (their weak references have
  // expired), so the free list is the ring's alone.
  for (const auto& [buffer, count] : free_) delete[] buffer;
}

std::shared_ptr<unsigned char> buffer_ring::acquire(std::size_t bytes) {
  unsigned char* buffer = nullptr;
  {
    mutex_lock lock(mu_);
    // Only a free buffer of exactly the requested size is reused; buffers of other sizes stay on
    // the list.
    for (std::size_t k = 0; k < free_.size(); ++k) {
      if (free_[k].second != bytes) continue;
      buffer = free_[k].first;
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(k));
      break;
    }
    // Only misses are counted, under the lock; the new[] itself runs after the lock is released.
    if (buffer == nullptr) ++allocations_;
  }
  // new[] aligns for every scalar type (__STDCPP_DEFAULT_NEW_ALIGNMENT__).
  if (buffer == nullptr) buffer = new unsigned char[bytes];
  // The deleter may run on any thread, after the ring is gone: it holds
  // the ring weakly.
  std::weak_ptr<buffer_ring> ring = weak_from_this();
  // The deleter captures bytes, so a returned buffer is filed under its real size and matched
  // correctly by a later acquire.
  return std::shared_ptr<unsigned char>(buffer, [ring, bytes](unsigned char* released) {
    if (std::shared_ptr<buffer_ring> owner = ring.lock()) {
      owner->give_back(released, bytes);
    } else {
      delete[] released;
    }
  });
}

void buffer_ring::give_back(unsigned char* buffer, std::size_t bytes) {
  {
    mutex_lock lock(mu_);
    // Once keep_ buffers are listed, a returned buffer is freed instead, and that delete runs
    // outside the lock.
    if (free_.size() < keep_) {
      free_.emplace_back(buffer, bytes);
      return;
    }
  }
  delete[] buffer;
}

std::size_t buffer_ring::allocations() {
  mutex_lock lock(mu_);
  return allocations_;
}

std::vector<float> relative_box_rows(const data_class& sample) {
  data_class& record = const_cast<data_class&>(sample);  // the accessors are not const
  const cv::Mat image = record.get_image();
  std::vector<float> rows;
  // Five floats per box: xmin/cols, ymin/rows, xmax/cols, ymax/rows and the label; xmin 160 in a
  // 640-wide image gives 0.25.
  for (const box& b : record.get_label_box()) {
    // The quotients are taken in double precision, then stored as float.
    rows.push_back(static_cast<float>(static_cast<double>(b.xmin) / image.cols));
    rows.push_back(static_cast<float>(static_cast<double>(b.ymin) / image.rows));
    rows.push_back(static_cast<float>(static_cast<double>(b.xmax) / image.cols));
    rows.push_back(static_cast<float>(static_cast<double>(b.ymax) / image.rows));
    rows.push_back(static_cast<float>(b.label));
  }
  return rows;
}

bool batch_has_heatmaps(const std::vector<data_class>& batch) {
  // The first sample decides for the whole batch whether it has heatmaps; an empty batch has none.
  return !batch.empty() && const_cast<data_class&>(batch.front()).get_heatmap_();
}

std::size_t image_bytes(const prepared_batch& batch) {
  return static_cast<std::size_t>(batch.rows) * static_cast<std::size_t>(batch.cols) * 3 * element_size(batch.dtype);
}

int image_depth(const prepared_batch& batch) {
  switch (batch.dtype) {
    case image_dtype::float16: return CV_16F;
    case image_dtype::uint8: return CV_8U;
    default: return CV_32F;
  }
}

cv::Mat slot_image(prepared_batch& batch, int slot) {
  return cv::Mat(batch.rows, batch.cols, CV_MAKETYPE(image_depth(batch), 3), slot_bytes(batch, slot));
}

void store_sample(prepared_batch& batch, int slot, data_class& sample, const std::string& name) {
  store_image(batch, slot, sample.get_image());
  store_labels(batch, slot, sample, name);
}

void store_labels(prepared_batch& batch, int slot, data_class& sample, const std::string& name) {
  const auto k = static_cast<std::size_t>(slot);
  // Heatmaps are stored only when the batch holds an array for them.
  if (batch.heatmaps) store_heatmaps(batch, slot, sample.get_heatmap());
  batch.names[k] = name;
  if (batch.label_type == DETECTION) {
    batch.boxes[k] = relative_box_rows(sample);
  } else {
    const std::vector<int> classes = sample.get_label_class();
    // A classification slot keeps only the first class, and a sample without any class gets 0.
    batch.labels[k] = classes.empty() ? 0 : classes.front();
  }
}

void move_slot(prepared_batch& batch, int from, int to) {
  const auto f = static_cast<std::size_t>(from);
  const auto t = static_cast<std::size_t>(to);
  // memmove rather than memcpy because from may equal to, which makes the two regions the same.
  std::memmove(slot_bytes(batch, to), slot_bytes(batch, from), image_bytes(batch));
  if (batch.heatmaps) {
    std::memmove(batch.heatmaps.get() + heatmap_floats(batch) * t,
                 batch.heatmaps.get() + heatmap_floats(batch) * f, heatmap_floats(batch) * sizeof(float));
  }
  batch.names[t] = std::move(batch.names[f]);
  // Per-slot vectors that the batch does not keep are empty and are skipped.
  if (!batch.boxes.empty()) batch.boxes[t] = std::move(batch.boxes[f]);
  if (!batch.labels.empty()) batch.labels[t] = batch.labels[f];
  if (!batch.original_sizes.empty()) batch.original_sizes[t] = batch.original_sizes[f];
  if (!batch.mappings.empty()) batch.mappings[t] = batch.mappings[f];
  if (!batch.unrounded_boxes.empty()) batch.unrounded_boxes[t] = std::move(batch.unrounded_boxes[f]);
}

}  // namespace vintrel
