#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "data/affine.h"
#include "data/box.h"
#include "data/color_jitter.h"
#include "data/moves.h"
#include "data/random_source.h"
#include "data/resized_crop.h"

// One training sample: the decoded image, the working image that augmentation
// changes, the file path, labels and heatmap targets.
//
// A plain value type. Copies duplicate names, labels, flags and the random
// stream, and share the pixel buffers of every matrix (OpenCV reference
// counts). That sharing is safe because the buffers are copy-on-write: an
// operation that writes `image` in place first gives the record a buffer of
// its own when another header (a copy, a snapshot, a header from
// get_image) shares it, so a copy keeps the pixels it was made with. Loading
// clones a fresh `image`; heatmaps are rebuilt as new matrices.
//
// Per-sample operations change `image`, `label_box`, `heatmap_vec` and the
// flags in place; none touches `src_image`. A record is used by one thread at
// a time. Random operations draw from the sample's own `random()` stream.
class data_class {
 public:
  // ---- accessors -------------------------------------------------------
  // Header copy: shares pixels with the argument.
  void set_src_image(cv::Mat& src_image);
  // Deep copy: later changes to either side do not reach the other.
  void set_image(cv::Mat& image);
  void set_label_class(std::vector<int> label_class);
  void set_label_box(std::vector<box> label_box);
  void set_label_type(LABEL_TYPE label_type);
  void set_image_name(std::string& image_name);
  void set_heatmap_(bool _heatmap);
  bool get_heatmap_();
  void set_data_type(bool data_type);
  bool get_data_type();
  std::string get_image_name();
  // Header copies: share pixels with the record (drawing into them changes it).
  cv::Mat get_src_image();
  cv::Mat get_image();
  std::vector<int> get_label_class();
  std::vector<box> get_label_box();
  LABEL_TYPE get_label_type();
  // The size a following random_affine brings `image` to, when a mosaic
  // left a canvas larger than the output (its border is cut by the affine);
  // empty (as in a new record) otherwise, and random_affine keeps the
  // image's size then.
  void set_canvas_output(cv::Size size) { canvas_output_ = size; }
  cv::Size canvas_output() const { return canvas_output_; }
  // The size of the picture the boxes count in, when it is not the
  // image's: a picture decoded already fitted to the size a mosaic or the
  // final letterbox brings it to keeps its boxes in the whole picture's
  // frame, so that the step that places it (render_mosaic, blend_pictures,
  // the final fit) scales them from there, as it scales a whole picture's.
  // Empty (as in a new record) when the boxes count in the image's pixels;
  // no other step reads it: a loader never runs one on such a sample.
  void set_box_frame(cv::Size size) { box_frame_ = size; }
  cv::Size box_frame() const { return box_frame_; }

  // ---- heatmap targets (heatmap.cpp) -----------------------------------
  // Replaces `heatmap_vec` by five new CV_32FC1 maps of
  // (image.rows / downscale) x (image.cols / downscale) grid cells:
  // centre heatmap, x offset, y offset, ln width, ln height. `sigma` is in
  // grid cells. A box whose centre cell lies outside the grid adds its
  // Gaussian to map 0 only. Throws std::invalid_argument for downscale < 1
  // and for a sigma that is not above 0, not finite, or whose 2 sigma^2 is
  // not a finite, non-zero float (each map would hold NaN or inf).
  void create_heatmap(int downscale, float sigma);
  // Header copies of the maps (shared pixels); empty before create_heatmap.
  std::vector<cv::Mat> get_heatmap();
  // Drops the maps and clears the heatmap flag (loading a new image does).
  void clear_heatmap();

  // ---- normalisation (photometric.cpp) ---------------------------------
  // Per channel c: x * scale + (-mean[c] / std[c]) into CV_32F, with scale
  // 1/std[c] when mean[0] > 1, else (1/255)/std[c]. Clears `data_type`.
  // Throws std::invalid_argument naming the value, leaving the image
  // untouched, when `mean` or `std` has fewer entries than the image has
  // channels, a used mean is NaN or infinite, a used std is 0, NaN, infinite
  // or denormal, or a channel's mapping of 0 .. 255 leaves the float range.
  void normalize(std::vector<float> mean, std::vector<float> std);
  // Converts `image` to 32-bit float without changing values; clears `data_type`.
  void transform_data_type();

  // ---- cropping (crop.cpp) ---------------------------------------------
  // Adds black borders so `image` is at least out_w x out_h, centred (an odd
  // difference puts the extra column/row right/bottom); shifts all boxes.
  void cv_copy_mark_boarder(int out_w, int out_h);
  // Moves boxes by (-x1, -y1), clips them to the current `image` and keeps
  // those with a visible area whose visible share of area (rounded to float)
  // is >= threshold: a box with nothing visible is dropped whatever the
  // threshold. Call after `image` became the window. The crops throw
  // std::invalid_argument, changing nothing, for a NaN threshold.
  void crop_labels(int x1, int y1, double crop_label_threshold);
  // Borders as needed, then cuts the centred out_w x out_h window (a view, no
  // copy); corrects DETECTION boxes. Throws std::invalid_argument when the
  // window is below 1 x 1.
  void center_crop(int out_w, int out_h, double crop_label_threshold);
  // Cuts a random window of 0.5..0.9 times the image size (or nothing);
  // corrects DETECTION boxes. An empty window leaves the sample unchanged.
  void rand_crop(double crop_label_threshold);
  // Cuts the window draw_resized_crop draws (data/resized_crop.h) from the
  // sample's stream (a view, no copy); DETECTION boxes are clipped to it and
  // those with nothing visible dropped. The chain's final resize brings the
  // window to the output size.
  void random_resized_crop(const vintrel::resized_crop_ranges& ranges);

  // ---- geometry (geometry.cpp) -----------------------------------------
  // Box arithmetic is double precision (or 64-bit integer), stored by
  // truncation toward zero and clamped to +-box_coordinate_limit.
  void rand_scale();
  void resize_to_out(int out_w, int out_h);
  // As resize_to_out, with the resized image written into `destination`
  // (out_h x out_w of the image's type, e.g. a slot of a batch array) and
  // kept as the sample's image; the values are resize_to_out's bit for bit.
  // Throws std::invalid_argument when `destination` has another size or type.
  void resize_to_out_into(int out_w, int out_h, cv::Mat destination);
  // Makes `moves` (data/moves.h) in order on `image`; DETECTION boxes follow
  // exactly.
  void apply_moves(const std::vector<vintrel::plan_move>& moves);
  // The random flips and quarter turns: the moves drawn by
  // draw_horizontal_flip, draw_vertical_flip, draw_flip and draw_rotate_90
  // (data/random_moves.h) from the sample's stream, made by apply_moves.
  void horizonta_flip();
  void vertical_flip();
  void rand_flip();
  void rand_rotate_90();
  // With probability 1/2 rotates about the centre by +-5..45 degrees, keeping
  // the size; DETECTION boxes become the clipped enclosing box of their
  // rotated corners, and boxes with no area left are dropped.
  void rand_rotate_angle();

  // ---- photometry (photometric.cpp) ------------------------------------
  // An offset drawn by draw_brightness from the sample's stream, added by
  // apply_brightness (data/brightness.h); boxes untouched.
  void rand_brightness();
  // A kernel drawn by draw_box_blur from the sample's stream, applied by
  // apply_box_blur (data/box_blur.h); boxes untouched. Does nothing (and
  // draws nothing) for size < 1.
  void rand_blur(int size);
  void gaussian_blur();
  // ---- colour (color_jitter.cpp) ---------------------------------------
  // A colour jitter drawn by draw_color_jitter from the sample's stream and
  // applied by apply_color_jitter (data/color_jitter.h); boxes untouched.
  void color_jitter(const vintrel::jitter_amounts& amounts);
  // HSV factors drawn by draw_hsv_factors from the sample's stream and
  // applied by apply_hsv_factors; boxes untouched.
  void random_hsv(const vintrel::hsv_gains& gains);

  // ---- affine (affine.cpp) ---------------------------------------------
  // A transform drawn by draw_affine from the sample's stream (data/affine.h)
  // warps `image` to canvas_output() when a mosaic left one (the canvas's
  // centre then lands on the output's, before the drawn translation; the
  // size is cleared afterwards), else to its own size, the border `pad`
  // (per channel); DETECTION boxes follow (affine_boxes). All amounts 0
  // leave a picture without a canvas size exactly as it was.
  void random_affine(const vintrel::affine_amounts& amounts, const vintrel::pad_levels& pad);

  // ---- geometry (geometry.cpp) -----------------------------------------
  // Resize only; boxes untouched.
  void resize_out(int out_w, int out_h);

  // ---- randomness ------------------------------------------------------
  // Restarts this sample's draw stream (the loader does it on every load).
  void seed_random(std::uint64_t seed);
  // The sample's draw stream; tests script it to reach every branch.
  vintrel::random_source& random();

 private:
  // Copy-on-write: before an operation writes `image` in place, gives it a
  // buffer of its own (a clone) when another header shares its buffer.
  void own_image();

  cv::Mat src_image;
  cv::Mat image;
  std::string image_name;
  std::vector<int> label_class;
  std::vector<box> label_box;
  std::vector<cv::Mat> heatmap_vec;
  LABEL_TYPE label_type = CLASSIFICATION;
  bool _heatmap = false;
  bool data_type = false;
  vintrel::random_source rng;
  cv::Size canvas_output_;
  cv::Size box_frame_;
};

namespace vintrel {

// Refuses heatmaps for classification labels, which have no boxes to centre
// them on: throws std::invalid_argument("classification and heatmap is not
// match!"), the module functions' message.
void check_heatmap_labels(LABEL_TYPE label_type, bool heatmap);

}  // namespace vintrel
