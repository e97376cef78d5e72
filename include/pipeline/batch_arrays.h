#pragma once

#include <array>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "data/box.h"
#include "data/data_class.h"
#include "pipeline/output_fit.h"

namespace vintrel {

// How a batch's images are laid out: (N, H, W, 3) or (N, 3, H, W).
enum class image_layout { nhwc, nchw };
// The keyword texts of the layouts, in the enumeration's order.
inline constexpr std::array<const char*, 2> image_layout_names = {"NHWC", "NCHW"};

// The element type of a batch's images: normalised float32 or float16
// values, or the 8-bit picture before normalisation.
enum class image_dtype { float32, float16, uint8 };
// The keyword texts of the element types (NumPy's names), in the
// enumeration's order.
inline constexpr std::array<const char*, 3> image_dtype_names = {"float32", "float16", "uint8"};
// The order of a batch's image channels. The chain works on B, G, R
// pictures; an RGB batch is written with them reversed.
enum class image_channels { bgr, rgb };
// The keyword texts of the orders, in the enumeration's order.
inline constexpr std::array<const char*, 2> image_channels_names = {"BGR", "RGB"};
// `values` per B, G, R channel in the order of `channels`, and back (the
// reversal is its own inverse).
template <typename T>
std::array<T, 3> in_channel_order(image_channels channels, std::array<T, 3> values) {
  if (channels == image_channels::rgb) std::swap(values[0], values[2]);
  return values;
}

// Bytes of one image value of `dtype`.
std::size_t element_size(image_dtype dtype);

// Buffers for whole batches, reused once nothing holds them.
//
// acquire() hands out a buffer as a shared_ptr. When its last holder lets
// go (the batch, or the NumPy array that took it over), the buffer goes back
// to the ring if the ring still exists and keeps fewer than `keep` free
// buffers; otherwise it is freed. A buffer is reused only for a request of
// its own byte size. A buffer is never
// handed out while anything holds it, so a batch Python keeps is never
// overwritten: the ring makes a new buffer instead. Thread-safe.
class buffer_ring : public std::enable_shared_from_this<buffer_ring> {
 public:
  static std::shared_ptr<buffer_ring> create(std::size_t keep);
  // Frees the free buffers; buffers still held are freed by their holders.
  ~buffer_ring();
  buffer_ring(const buffer_ring&) = delete;
  buffer_ring& operator=(const buffer_ring&) = delete;
  // A buffer of `bytes` bytes, aligned for any scalar type, contents
  // unspecified.
  std::shared_ptr<unsigned char> acquire(std::size_t bytes) EXCLUDES(mu_);
  // A buffer of `count` values of T (a scalar type), sharing acquire()'s
  // ownership.
  template <typename T>
  std::shared_ptr<T> acquire_values(std::size_t count) {
    std::shared_ptr<unsigned char> bytes = acquire(count * sizeof(T));
    T* values = reinterpret_cast<T*>(bytes.get());
    return std::shared_ptr<T>(std::move(bytes), values);
  }
  // Buffers allocated so far (not counting reuses): for tests.
  std::size_t allocations() EXCLUDES(mu_);
  // Held across fork() (see process_lifetime.h): the child's ring is then
  // whole, and its lock free.
  void lock_for_fork() ACQUIRE(mu_) { mu_.lock(); }
  void unlock_after_fork() RELEASE(mu_) { mu_.unlock(); }

 private:
  explicit buffer_ring(std::size_t keep) : keep_(keep) {}
  void give_back(unsigned char* buffer, std::size_t bytes) EXCLUDES(mu_);

  const std::size_t keep_;
  mutex mu_;
  std::vector<std::pair<unsigned char*, std::size_t>> free_ GUARDED_BY(mu_);  // (buffer, bytes)
  std::size_t allocations_ GUARDED_BY(mu_) = 0;
};

// One prepared batch of a loader object, as whole arrays.
struct prepared_batch {
  int count = 0;  // samples delivered
  int rows = 0;   // image height
  int cols = 0;   // image width
  image_layout layout = image_layout::nhwc;
  image_dtype dtype = image_dtype::float32;
  image_channels channels = image_channels::bgr;
  // count x 3 x rows x cols values of `dtype` in `layout` (image_bytes()
  // bytes a slot).
  std::shared_ptr<unsigned char> images;
  std::shared_ptr<float> heatmaps;  // count x 5 x heat_rows x heat_cols, or null
  int heat_rows = 0;
  int heat_cols = 0;
  LABEL_TYPE label_type = DETECTION;
  std::vector<std::vector<float>> boxes;  // per sample: rows of 5 (relative corners, class)
  std::vector<std::int64_t> labels;       // classification: the class of each sample
  std::vector<std::string> names;         // the dataset entries, in order
  // Loader batches, per sample: the decoded picture's size (after its EXIF
  // orientation) and the chain's final resize of what the steps left, as
  // output = picture * scale + offset (pipeline/output_fit.h). Empty in
  // batches that do not set them.
  std::vector<cv::Size> original_sizes;
  std::vector<output_mapping> mappings;
  // Detection loader batches, per sample: its boxes, row for row as in
  // `boxes`, in output pixels before they were truncated to whole pixels
  // (unrounded_fit_boxes), for mapping them back exactly. Empty in batches
  // that do not set them.
  std::vector<std::vector<box_corners>> unrounded_boxes;
  std::uint64_t epoch = 0;
  std::size_t index = 0;  // batch number within the epoch
  // Samples that were bad: (entry name, problem), left out or replaced.
  std::vector<std::pair<std::string, std::string>> bad;
  // Under replace, the entries first found bad in this batch: the loader
  // remembers them once the batch is taken.
  std::vector<std::size_t> known_bad;
};

// The boxes of `sample` as rows of five floats: corners divided by the
// current image's width and height (quotients in double, stored as float),
// then the class.
std::vector<float> relative_box_rows(const data_class& sample);

// Whether a module-function batch carries heatmaps: the first sample
// decides for the whole batch (false for an empty one).
bool batch_has_heatmaps(const std::vector<data_class>& batch);

// Bytes of one slot of the batch's images.
std::size_t image_bytes(const prepared_batch& batch);

// The OpenCV depth of the batch's image values (CV_32F, CV_16F, CV_8U).
int image_depth(const prepared_batch& batch);

// Writes `sample` (a 3-channel image of batch.rows x batch.cols of the
// batch's depth, or CV_32FC3, which is converted to it: rounded to
// nearest, and saturated for uint8; heatmaps of heat_rows x heat_cols when
// batch.heatmaps is set) into slot `slot` of the batch's arrays, in the
// batch's layout and channel order, and its labels and name into the per-sample vectors
// (which must already hold the slot). Distinct slots may be written
// concurrently. Throws std::invalid_argument when the image or a map has
// another size or type than the batch.
void store_sample(prepared_batch& batch, int slot, data_class& sample, const std::string& name);

// `to` = `from` (3 channels) with each pixel's channels reversed; `to` has
// from's size and type (allocated if empty) and may be `from` itself.
void reverse_channels(const cv::Mat& from, cv::Mat& to);

// Slot `slot` of an NHWC batch's images as a rows x cols 3-channel matrix
// of the batch's depth that shares the batch's memory.
cv::Mat slot_image(prepared_batch& batch, int slot);

// As store_sample, but only the heatmaps, labels and name: the image was
// written into the slot already.
void store_labels(prepared_batch& batch, int slot, data_class& sample, const std::string& name);

// Moves slot `from` to slot `to` (< from) in every array and vector, for a
// batch that leaves samples out.
void move_slot(prepared_batch& batch, int from, int to);

}  // namespace vintrel
