#include "pipeline/batch_writer.h"

#include <cstdint>
#include <stdexcept>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <opencv2/core.hpp>
#include <opencv2/core/hal/hal.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include "pipeline/output_fit.h"

namespace vintrel {

namespace {

// The bytes of a cache line: no-cache stores pay off when they fill whole
// lines (a line they leave part-written costs a read of memory).
constexpr std::uintptr_t cache_line = 64;

#if CV_SIMD128
// The four float vectors of 16 8-bit values, in order.
inline void expand_to_floats(const cv::v_uint8x16& bytes, cv::v_float32x4 out[4]) {
  cv::v_uint16x8 low, high;
  cv::v_expand(bytes, low, high);
  cv::v_uint32x4 words[4];
  cv::v_expand(low, words[0], words[1]);
  cv::v_expand(high, words[2], words[3]);
  for (int k = 0; k < 4; ++k) out[k] = cv::v_cvt_f32(cv::v_reinterpret_as_s32(words[k]));
}
#endif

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
  // Streaming starts at a line, so that each 16 values fill one.
  const std::uintptr_t boundary = streaming ? cache_line : 16;
  for (; i < count && (reinterpret_cast<std::uintptr_t>(dst + i) & (boundary - 1)) != 0; ++i) {
    dst[i] = static_cast<float>(src[i]) * scale[i] + offset[i];
  }
#if CV_SIMD128
  for (; i + 16 <= count; i += 16) {
    cv::v_float32x4 values[4];
    expand_to_floats(cv::v_load(src + i), values);
    for (int k = 0; k < 4; ++k) {
      const cv::v_float32x4 result = values[k] * cv::v_load(scale + i + 4 * k) + cv::v_load(offset + i + 4 * k);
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

// Whether three float rows written together can take aligned (streaming)
// stores at the same index: each must be 4-byte aligned and all three the
// same distance from a `boundary`-byte boundary (a power of two; true of
// every planar batch whose plane holds a multiple of boundary / 4 values,
// 640 x 640 among them).
bool aligned_alike(float* const rows[3], std::uintptr_t boundary) {
  const std::uintptr_t mask = boundary - 1;
  const std::uintptr_t misalign = reinterpret_cast<std::uintptr_t>(rows[0]) & mask;
  return (misalign & 3) == 0 && (reinterpret_cast<std::uintptr_t>(rows[1]) & mask) == misalign &&
         (reinterpret_cast<std::uintptr_t>(rows[2]) & mask) == misalign;
}

// Pixel x of `pixels` interleaved B, G, R values into planes[c][x] =
// src[3 x + c] * scale[c] + offset[c], the arithmetic of scale_into.
inline void split_scale_pixel(const unsigned char* src, const float* scale, const float* offset,
                              float* const planes[3], int x) {
  for (int c = 0; c < 3; ++c) planes[c][x] = static_cast<float>(src[3 * x + c]) * scale[c] + offset[c];
}

#if defined(__x86_64__) && defined(__GNUC__)
#define VINTREL_WRITER_AVX2 1
// split_scale_into with AVX2, picked at run time where the CPU has it: x86-64
// builds target SSE2, whose byte deinterleave alone costs more than the
// rest of the row. The same arithmetic (one multiply, then one add: no
// fused multiply-add, which AVX2 does not bring), so the same values.
// Returns the pixels done: a multiple of 16 from 0, the rest is the
// caller's. `streaming`: as split_scale_into.
__attribute__((target("avx2"))) int split_scale_avx2(const unsigned char* src, const float* scale,
                                                     const float* offset, float* const planes[3], int pixels,
                                                     bool streaming) {
  int x = 0;
  streaming = streaming && aligned_alike(planes, cache_line);
  if (streaming) {
    for (; x < pixels && (reinterpret_cast<std::uintptr_t>(planes[0] + x) & (cache_line - 1)) != 0; ++x) {
      split_scale_pixel(src, scale, offset, planes, x);
    }
  }
  // 48 bytes B G R B G R ... into 16 B, 16 G and 16 R: blend the bytes of
  // each channel into one register, then put them in order.
  const __m128i from_second = _mm_setr_epi8(0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0);
  const __m128i from_third = _mm_setr_epi8(0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0, -1, 0, 0);
  const __m128i order_b = _mm_setr_epi8(0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14, 1, 4, 7, 10, 13);
  const __m128i order_g = _mm_setr_epi8(1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15, 2, 5, 8, 11, 14);
  const __m128i order_r = _mm_setr_epi8(2, 5, 8, 11, 14, 1, 4, 7, 10, 13, 0, 3, 6, 9, 12, 15);
  const __m256 scales[3] = {_mm256_set1_ps(scale[0]), _mm256_set1_ps(scale[1]), _mm256_set1_ps(scale[2])};
  const __m256 offsets[3] = {_mm256_set1_ps(offset[0]), _mm256_set1_ps(offset[1]), _mm256_set1_ps(offset[2])};
  for (; x + 16 <= pixels; x += 16) {
    const __m128i s0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x));
    const __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 16));
    const __m128i s2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 3 * x + 32));
    __m128i channel[3];
    channel[0] = _mm_shuffle_epi8(
        _mm_blendv_epi8(_mm_blendv_epi8(s0, s1, from_second), s2, from_third), order_b);
    channel[1] = _mm_shuffle_epi8(
        _mm_blendv_epi8(_mm_blendv_epi8(s1, s2, from_second), s0, from_third), order_g);
    channel[2] = _mm_shuffle_epi8(
        _mm_blendv_epi8(_mm_blendv_epi8(s2, s0, from_second), s1, from_third), order_r);
    for (int c = 0; c < 3; ++c) {
      for (int half = 0; half < 2; ++half) {
        const __m128i bytes = half == 0 ? channel[c] : _mm_srli_si128(channel[c], 8);
        const __m256 value = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
        const __m256 result = _mm256_add_ps(_mm256_mul_ps(value, scales[c]), offsets[c]);
        float* const to = planes[c] + x + 8 * half;
        if (streaming) {
          _mm256_stream_ps(to, result);
        } else {
          _mm256_storeu_ps(to, result);
        }
      }
    }
  }
  return x;
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The planar form of scale_into for one row of `pixels` interleaved B, G, R
// values: planes[c][x] = src[3 x + c] * scale[c] + offset[c], the same
// arithmetic value for value, in one pass with no scratch row. With
// `streaming`, as scale_into, the planes are written with no-cache stores
// where they are aligned alike at a cache line (aligned_alike), single
// pixels first up to a line's start, so that every 16 pixels fill one whole
// line of each plane (a line left part-written by no-cache stores costs a
// read of memory); plain stores otherwise.
void split_scale_into(const unsigned char* src, const float* scale, const float* offset, float* const planes[3],
                      int pixels, bool streaming) {
  int x = 0;
#ifdef VINTREL_WRITER_AVX2
  if (cpu_has_avx2()) {
    x = split_scale_avx2(src, scale, offset, planes, pixels, streaming);
    for (; x < pixels; ++x) split_scale_pixel(src, scale, offset, planes, x);
    return;
  }
#endif
#if CV_SIMD128
  streaming = streaming && aligned_alike(planes, cache_line);
  if (streaming) {
    for (; x < pixels && (reinterpret_cast<std::uintptr_t>(planes[0] + x) & (cache_line - 1)) != 0; ++x) {
      split_scale_pixel(src, scale, offset, planes, x);
    }
  }
  const cv::v_float32x4 scales[3] = {cv::v_setall_f32(scale[0]), cv::v_setall_f32(scale[1]),
                                     cv::v_setall_f32(scale[2])};
  const cv::v_float32x4 offsets[3] = {cv::v_setall_f32(offset[0]), cv::v_setall_f32(offset[1]),
                                      cv::v_setall_f32(offset[2])};
  for (; x + 16 <= pixels; x += 16) {
    cv::v_uint8x16 channel[3];
    cv::v_load_deinterleave(src + 3 * x, channel[0], channel[1], channel[2]);
    for (int c = 0; c < 3; ++c) {
      cv::v_float32x4 values[4];
      expand_to_floats(channel[c], values);
      for (int k = 0; k < 4; ++k) {
        const cv::v_float32x4 result = values[k] * scales[c] + offsets[c];
        if (streaming) {
          cv::v_store_aligned_nocache(planes[c] + x + 4 * k, result);
        } else {
          cv::v_store(planes[c] + x + 4 * k, result);
        }
      }
    }
  }
#else
  (void)streaming;
#endif
  for (; x < pixels; ++x) split_scale_pixel(src, scale, offset, planes, x);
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

// The scratch row an RGB NHWC batch's rows are turned round in (none
// otherwise).
std::size_t turned_row_size(const prepared_batch& batch) {
  const bool turned = batch.channels == image_channels::rgb && batch.layout == image_layout::nhwc;
  return turned ? static_cast<std::size_t>(batch.cols) * 3 : 0;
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
  const bool interleaved = batch.layout == image_layout::nhwc;
  std::vector<unsigned char> turned(turned_row_size(batch));
  for (int y = 0; y < image.rows; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.cols);
    normalize_row(image.ptr<unsigned char>(y), image.cols, batch, out + (interleaved ? row * 3 : row), plane, turned,
                  true);
  }
  publish_stores();
}

void batch_writer::write_halves(const cv::Mat& image, prepared_batch& batch, int slot) const {
  const std::size_t plane = static_cast<std::size_t>(batch.rows) * static_cast<std::size_t>(batch.cols);
  auto* const out = reinterpret_cast<cv::float16_t*>(batch.images.get()) + plane * 3 * static_cast<std::size_t>(slot);
  // Each row is normalised into a scratch row that stays in the cache, by
  // the very arithmetic of the float32 batches and in the batch's layout
  // and channel order, then rounded to float16 by OpenCV's converter (F16C
  // where the CPU has it, picked at run time; round to nearest even, as
  // NumPy's float16 conversion): a float16 batch is the float32 batch
  // converted.
  const int values = image.cols * 3;
  const auto cols = static_cast<std::size_t>(image.cols);
  std::vector<float> scratch(static_cast<std::size_t>(values));
  std::vector<unsigned char> turned(turned_row_size(batch));
  for (int y = 0; y < image.rows; ++y) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.cols);
    normalize_row(image.ptr<unsigned char>(y), image.cols, batch, scratch.data(), cols, turned, false);
    if (batch.layout == image_layout::nhwc) {
      cv::hal::cvt32f16f(scratch.data(), out + row * 3, values);
      continue;
    }
    for (std::size_t c = 0; c < 3; ++c) {
      cv::hal::cvt32f16f(scratch.data() + c * cols, out + c * plane + row, image.cols);
    }
  }
}

void batch_writer::normalize_row(const unsigned char* src, int pixels, const prepared_batch& batch, float* dst,
                                 std::size_t plane_stride, std::vector<unsigned char>& turned, bool streaming) const {
  const bool reversed = batch.channels == image_channels::rgb;
  if (batch.layout == image_layout::nhwc) {
    // One multiply-add per value over a row-long coefficient pattern,
    // where table look-ups would gather. An RGB row is turned round in a
    // scratch row that stays in the cache, then scaled by its own pattern.
    const std::size_t order = static_cast<std::size_t>(batch.channels);
    scale_into(ordered_row(src, turned, reversed, pixels), row_scale_[order].data(), row_offset_[order].data(), dst,
               pixels * 3, streaming);
    return;
  }
  // B, G, R factors; an RGB batch's planes in reverse.
  float* const planes[3] = {dst, dst + plane_stride, dst + 2 * plane_stride};
  float* const turned_planes[3] = {planes[2], planes[1], planes[0]};
  split_scale_into(src, row_scale_[0].data(), row_offset_[0].data(), reversed ? turned_planes : planes, pixels,
                   streaming);
}

}  // namespace vintrel
