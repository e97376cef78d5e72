#include "pipeline/batch_writer.h"

#include <cstdint>
#include <stdexcept>

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "pipeline/output_fit.h"

namespace vintrel {

namespace {

// dst[i] = src[i] * scale[i] + offset[i] for i < count, through OpenCV's
// universal intrinsics (SSE2 on x86-64, NEON on aarch64). With `streaming`
// the aligned middle part is written with no-cache stores: the batch is far
// larger than any cache and nothing reads it before Python does (streaming
// stores on x86 skip reading each destination line into the cache before
// overwriting it; plain stores elsewhere). A scratch row that is read right
// away is written with plain stores.
void scale_into(const unsigned char* src, const float* scale, const float* offset, float* dst, int count,
                bool streaming) {
  int i = 0;
  for (; i < count && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0; ++i) {
    dst[i] = static_cast<float>(src[i]) * scale[i] + offset[i];
  }
#if CV_SIMD128
  for (; i + 16 <= count; i += 16) {
    cv::v_uint16x8 low, high;
    cv::v_expand(cv::v_load(src + i), low, high);
    cv::v_uint32x4 words[4];
    cv::v_expand(low, words[0], words[1]);
    cv::v_expand(high, words[2], words[3]);
    for (int k = 0; k < 4; ++k) {
      const cv::v_float32x4 value = cv::v_cvt_f32(cv::v_reinterpret_as_s32(words[k]));
      const cv::v_float32x4 result = value * cv::v_load(scale + i + 4 * k) + cv::v_load(offset + i + 4 * k);
      if (streaming) {
        cv::v_store_aligned_nocache(dst + i + 4 * k, result);
      } else {
        cv::v_store_aligned(dst + i + 4 * k, result);
      }
    }
  }
#endif
  for (; i < count; ++i) dst[i] = static_cast<float>(src[i]) * scale[i] + offset[i];
}

// The planar form of scale_into for one row of `pixels` interleaved B, G, R
// values: planes[c][x] = src[3 x + c] * scale[c] + offset[c], the same
// arithmetic value for value.
void split_scale_into(const unsigned char* src, const float* scale, const float* offset, float* const planes[3],
                      int pixels) {
  int x = 0;
#if CV_SIMD128
  const cv::v_float32x4 scales[3] = {cv::v_setall_f32(scale[0]), cv::v_setall_f32(scale[1]),
                                     cv::v_setall_f32(scale[2])};
  const cv::v_float32x4 offsets[3] = {cv::v_setall_f32(offset[0]), cv::v_setall_f32(offset[1]),
                                      cv::v_setall_f32(offset[2])};
  for (; x + 16 <= pixels; x += 16) {
    cv::v_uint8x16 channel[3];
    cv::v_load_deinterleave(src + 3 * x, channel[0], channel[1], channel[2]);
    for (int c = 0; c < 3; ++c) {
      cv::v_uint16x8 low, high;
      cv::v_expand(channel[c], low, high);
      cv::v_uint32x4 words[4];
      cv::v_expand(low, words[0], words[1]);
      cv::v_expand(high, words[2], words[3]);
      for (int k = 0; k < 4; ++k) {
        const cv::v_float32x4 value = cv::v_cvt_f32(cv::v_reinterpret_as_s32(words[k]));
        cv::v_store(planes[c] + x + 4 * k, value * scales[c] + offsets[c]);
      }
    }
  }
#endif
  for (; x < pixels; ++x) {
    for (int c = 0; c < 3; ++c) planes[c][x] = static_cast<float>(src[3 * x + c]) * scale[c] + offset[c];
  }
}

// dst = src with each pixel's three values in reverse order (B, G, R to
// R, G, B), for `pixels` pixels.
void reverse_pixels(const unsigned char* src, unsigned char* dst, int pixels) {
  int x = 0;
#if CV_SIMD128
  for (; x + 16 <= pixels; x += 16) {
    cv::v_uint8x16 b, g, r;
    cv::v_load_deinterleave(src + 3 * x, b, g, r);
    cv::v_store_interleave(dst + 3 * x, r, g, b);
  }
#endif
  for (; x < pixels; ++x) {
    dst[3 * x] = src[3 * x + 2];
    dst[3 * x + 1] = src[3 * x + 1];
    dst[3 * x + 2] = src[3 * x];
  }
}

// Row `src` of `pixels` B, G, R pixels in the batch's channel order: as it is,
// or turned round into `turned` (one row long) for an RGB batch.
const unsigned char* ordered_row(const unsigned char* src, std::vector<unsigned char>& turned, bool reversed,
                                 int pixels) {
  if (!reversed) return src;
  reverse_pixels(src, turned.data(), pixels);
  return turned.data();
}

// Makes the no-cache stores visible to the thread that takes the batch.
void publish_stores() {
#if CV_SSE2
  // x86's streaming stores are weakly ordered: fence them before the batch
  // is queued. Other platforms' no-cache stores are plain stores, which the
  // queue's lock orders.
  _mm_sfence();
#endif
}

// A 256 x 1 image whose pixel v holds level v in every channel.
cv::Mat every_level() {
  cv::Mat levels(1, 256, CV_8UC3);
  for (int v = 0; v < 256; ++v) levels.at<cv::Vec3b>(0, v) = cv::Vec3b(v, v, v);
  return levels;
}

}  // namespace

batch_writer::batch_writer(const chain_settings& chain) : chain_(chain) {
  // Per channel the exact chain's normalisation is x * scale + offset with
  // these float factors (see data_class::normalize): level 0 gives the
  // offset, and the scale is read from the spread of the levels.
  data_class probe;
  cv::Mat levels = every_level();
  probe.set_image(levels);
  probe.normalize({chain.mean.begin(), chain.mean.end()}, {chain.std.begin(), chain.std.end()});
  const cv::Mat values = probe.get_image();
  const std::size_t values_per_row = static_cast<std::size_t>(chain.out_w) * 3;
  for (const image_channels order : {image_channels::bgr, image_channels::rgb}) {
    std::vector<float>& scale = row_scale_[static_cast<std::size_t>(order)];
    std::vector<float>& offset = row_offset_[static_cast<std::size_t>(order)];
    scale.resize(values_per_row);
    offset.resize(values_per_row);
    for (std::size_t i = 0; i < values_per_row; ++i) {
      // Value i of an RGB row holds B, G, R channel 2 - i % 3.
      const int c = in_channel_order(order, std::array<int, 3>{0, 1, 2})[i % 3];
      offset[i] = values.at<cv::Vec3f>(0, 0)[c];
      scale[i] = (values.at<cv::Vec3f>(0, 255)[c] - offset[i]) / 255.0f;
    }
  }
}

void batch_writer::finish(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const {
  if (chain_.resize != resize_mode::stretch) {
    // Letterbox and cover leave the 8-bit output with its boxes, as a
    // planned sample arrives (the exact chain, which only stretches, never
    // gets here).
    fit_sample(sample, chain_);
    finish_planned(sample, batch, slot, name);
    return;
  }
  const bool normalised = batch.dtype != image_dtype::uint8;  // uint8: the picture before normalisation
  if (!chain_.exact && sample.get_image().depth() == CV_8U && normalised) {
    sample.resize_to_out(chain_.out_w, chain_.out_h);
    finish_planned(sample, batch, slot, name);
    return;
  }
  if (normalised) {
    sample.normalize({chain_.mean.begin(), chain_.mean.end()}, {chain_.std.begin(), chain_.std.end()});
  }
  store_resized(sample, batch, slot, name);
}

void batch_writer::store_resized(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const {
  if (batch.layout == image_layout::nhwc && sample.get_image().type() == slot_image(batch, slot).type()) {
    // Resized straight into the slot: no full-size image to copy (an RGB
    // slot is turned round where it is).
    cv::Mat into = slot_image(batch, slot);
    sample.resize_to_out_into(chain_.out_w, chain_.out_h, into);
    if (batch.channels == image_channels::rgb) reverse_channels(into, into);
    add_heatmaps(sample, chain_);
    store_labels(batch, slot, sample, name);
    return;
  }
  sample.resize_to_out(chain_.out_w, chain_.out_h);
  add_heatmaps(sample, chain_);
  store_sample(batch, slot, sample, name);  // in the batch's layout, channel order and dtype
}

void batch_writer::finish_planned(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const {
  add_heatmaps(sample, chain_);
  if (batch.dtype == image_dtype::uint8) {
    store_sample(batch, slot, sample, name);  // the picture as it is, in the batch's layout
    return;
  }
  write_normalized(sample.get_image(), batch, slot);
  store_labels(batch, slot, sample, name);
}

void batch_writer::write_normalized(const cv::Mat& image, prepared_batch& batch, int slot) const {
  if (image.rows != batch.rows || image.cols != batch.cols || image.type() != CV_8UC3) {
    throw std::invalid_argument("batch_writer: the resized image is " + std::to_string(image.cols) + " x " +
                                std::to_string(image.rows) + ", the batch wants " + std::to_string(batch.cols) +
                                " x " + std::to_string(batch.rows) + " in 8-bit BGR");
  }
  if (batch.dtype == image_dtype::float16) {
    write_halves(image, batch, slot);
    return;
  }
  const std::size_t plane = static_cast<std::size_t>(batch.rows) * static_cast<std::size_t>(batch.cols);
  float* const out = reinterpret_cast<float*>(batch.images.get()) + plane * 3 * static_cast<std::size_t>(slot);
  const int values = image.cols * 3;
  const bool reversed = batch.channels == image_channels::rgb;
  const std::vector<float>& scale = row_scale_[static_cast<std::size_t>(batch.channels)];
  const std::vector<float>& offset = row_offset_[static_cast<std::size_t>(batch.channels)];
  std::vector<unsigned char> turned(reversed && batch.layout == image_layout::nhwc ? values : 0);
  for (int y = 0; y < image.rows; ++y) {
    const unsigned char* src = image.ptr<unsigned char>(y);
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.cols);
    if (batch.layout == image_layout::nhwc) {
      // One multiply-add per value over a row-long coefficient pattern,
      // where table look-ups would gather. An RGB row is turned round in a
      // scratch row that stays in the cache, then scaled by its own pattern.
      scale_into(ordered_row(src, turned, reversed, image.cols), scale.data(), offset.data(), out + row * 3, values, true);
    } else {
      // B, G, R factors; an RGB batch's planes in reverse.
      float* const planes[3] = {out + row, out + plane + row, out + 2 * plane + row};
      float* const turned_planes[3] = {planes[2], planes[1], planes[0]};
      split_scale_into(src, row_scale_[0].data(), row_offset_[0].data(), reversed ? turned_planes : planes,
                       image.cols);
    }
  }
  publish_stores();
}

void batch_writer::write_halves(const cv::Mat& image, prepared_batch& batch, int slot) const {
  const std::size_t plane = static_cast<std::size_t>(batch.rows) * static_cast<std::size_t>(batch.cols);
  auto* const out = reinterpret_cast<cv::float16_t*>(batch.images.get()) + plane * 3 * static_cast<std::size_t>(slot);
  // Each row is normalised into a scratch row that stays in the cache, by
  // the very arithmetic of the float32 batches, then rounded to float16 by
  // OpenCV's converter (F16C where the CPU has it, picked at run time;
  // round to nearest even, as NumPy's float16 conversion): a float16 batch
  // is the float32 batch converted.
  const int values = image.cols * 3;
  const bool reversed = batch.channels == image_channels::rgb;
  const std::vector<float>& row_scale = row_scale_[static_cast<std::size_t>(batch.channels)];
  const std::vector<float>& row_offset = row_offset_[static_cast<std::size_t>(batch.channels)];
  std::vector<float> scratch(static_cast<std::size_t>(values));
  std::vector<unsigned char> turned(reversed && batch.layout == image_layout::nhwc ? values : 0);
  for (int y = 0; y < image.rows; ++y) {
    const unsigned char* src = image.ptr<unsigned char>(y);
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.cols);
    if (batch.layout == image_layout::nhwc) {
      scale_into(ordered_row(src, turned, reversed, image.cols), row_scale.data(), row_offset.data(), scratch.data(),
                 values, false);
      cv::hal::cvt32f16f(scratch.data(), out + row * 3, values);
      continue;
    }
    // The float32 planes of the row in the scratch row, then each rounded
    // into its plane: B, G, R factors, an RGB batch's planes in reverse.
    float* const planes[3] = {scratch.data(), scratch.data() + image.cols, scratch.data() + 2 * image.cols};
    split_scale_into(src, row_scale_[0].data(), row_offset_[0].data(), planes, image.cols);
    for (int c = 0; c < 3; ++c) {
      const std::size_t plane_index = static_cast<std::size_t>(reversed ? 2 - c : c);
      cv::hal::cvt32f16f(planes[c], out + plane_index * plane + row, image.cols);
    }
  }
}

}  // namespace vintrel
