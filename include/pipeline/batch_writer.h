#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "data/data_class.h"
#include "pipeline/batch_arrays.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

// Finishes a sample whose chain steps have run and writes it into its slot
// of a loader batch.
//
// A letterbox or cover chain first fits the picture into the output
// (pipeline/output_fit.h) and then writes it as a planned sample. A stretch
// chain goes on as follows.
//
// The exact chain normalises the (8-bit) image, resizes the float image to
// the output size and copies it into the slot: bit-identical to the module
// functions. The fast chain resizes the 8-bit image and normalises it
// through per-channel tables straight into the slot, in the batch's layout:
// a quarter of the bytes through the resize and no full-image copy. Its
// values differ from the exact chain's only by the rounding of the 8-bit
// resize: at most one 8-bit level, i.e. |fast - exact| <= 1 / (255 * std)
// per channel (plus float rounding). Boxes and heatmaps are the same.
//
// An RGB batch (batch.channels) holds the same values with each pixel's
// channels reversed: the writer reads source channel 2 - c for channel c.
//
// The batch's dtype: float32 as above; float16 the float32 values rounded
// to nearest (even) float16, exactly what converting the float32 batch
// gives; uint8 the resized 8-bit picture itself, not normalised (the exact
// chain is float32 only: check_settings refuses the others).
class batch_writer {
 public:
  explicit batch_writer(const chain_settings& chain);
  // The rest of the chain on `sample` (8-bit after its steps), then its
  // image, heatmaps, labels and `name` into slot `slot` of `batch`.
  // Distinct slots may be written concurrently. Throws what the chain
  // throws.
  void finish(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const;
  // As finish for a planned sample of the fast chain, whose image is already
  // the 8-bit output (and its boxes in the output's frame): normalised into
  // the slot as finish normalises a resized image (a uint8 batch stores it
  // as it is).
  void finish_planned(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const;

 private:
  // Resizes the image as it is (8-bit for uint8 batches, float when
  // normalised first) and stores it in the batch's layout and dtype.
  void store_resized(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const;
  // The resized 8-bit image normalised into a float32 or float16 slot.
  void write_normalized(const cv::Mat& image, prepared_batch& batch, int slot) const;
  void write_halves(const cv::Mat& image, prepared_batch& batch, int slot) const;
  // One row of `pixels` 8-bit B, G, R pixels normalised into float32 in the
  // batch's layout and channel order: interleaved at `dst` (NHWC), or into
  // the planes dst, dst + plane_stride and dst + 2 plane_stride (NCHW).
  // `turned`: a scratch row of 3 `pixels` bytes for an RGB NHWC batch.
  // `streaming`: no-cache stores, for rows nothing reads soon.
  void normalize_row(const unsigned char* src, int pixels, const prepared_batch& batch, float* dst,
                     std::size_t plane_stride, std::vector<unsigned char>& turned, bool streaming) const;

  const chain_settings& chain_;
  // Normalisation factors for one output row of interleaved values, per
  // channel order (image_channels): [0] for B, G, R rows, [1] for rows
  // turned to R, G, B. The planar layouts read the first three of [0].
  std::array<std::vector<float>, 2> row_scale_;
  std::array<std::vector<float>, 2> row_offset_;
};

}  // namespace vintrel
