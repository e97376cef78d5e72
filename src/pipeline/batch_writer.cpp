#include "pipeline/batch_writer.h"

#include <cstdint>
#include <stdexcept>

#include <emmintrin.h>

#include <opencv2/core.hpp>

namespace vintrel {

namespace {

// dst[i] = src[i] * scale[i] + offset[i] for i < count. The batch is far
// larger than any cache and nothing reads it before Python does, so the
// aligned middle part is written with streaming stores: they skip reading
// each destination line into the cache before overwriting it.
void scale_into(const unsigned char* src, const float* scale, const float* offset, float* dst, int count) {
  int i = 0;
  for (; i < count && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0; ++i) {
    dst[i] = static_cast<float>(src[i]) * scale[i] + offset[i];
  }
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= count; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    const __m128i low = _mm_unpacklo_epi8(bytes, zero);
    const __m128i high = _mm_unpackhi_epi8(bytes, zero);
    const __m128i words[4] = {_mm_unpacklo_epi16(low, zero), _mm_unpackhi_epi16(low, zero),
                              _mm_unpacklo_epi16(high, zero), _mm_unpackhi_epi16(high, zero)};
    for (int k = 0; k < 4; ++k) {
      const __m128 value = _mm_cvtepi32_ps(words[k]);
      const __m128 result =
          _mm_add_ps(_mm_mul_ps(value, _mm_loadu_ps(scale + i + 4 * k)), _mm_loadu_ps(offset + i + 4 * k));
      _mm_stream_ps(dst + i + 4 * k, result);
    }
  }
  for (; i < count; ++i) dst[i] = static_cast<float>(src[i]) * scale[i] + offset[i];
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
  row_scale_.resize(values_per_row);
  row_offset_.resize(values_per_row);
  for (std::size_t i = 0; i < values_per_row; ++i) {
    const int c = static_cast<int>(i % 3);
    const float offset = values.at<cv::Vec3f>(0, 0)[c];
    row_offset_[i] = offset;
    row_scale_[i] = (values.at<cv::Vec3f>(0, 255)[c] - offset) / 255.0f;
  }
}

void batch_writer::finish(data_class& sample, prepared_batch& batch, int slot, const std::string& name) const {
  if (chain_.exact || sample.get_image().depth() != CV_8U) {
    sample.normalize({chain_.mean.begin(), chain_.mean.end()}, {chain_.std.begin(), chain_.std.end()});
    if (batch.layout == image_layout::nhwc && sample.get_image().type() == CV_32FC3) {
      // Resized straight into the slot: no full-size image to copy.
      sample.resize_to_out_into(chain_.out_w, chain_.out_h, slot_image(batch, slot));
      add_heatmaps(sample, chain_);
      store_labels(batch, slot, sample, name);
      return;
    }
    sample.resize_to_out(chain_.out_w, chain_.out_h);
    add_heatmaps(sample, chain_);
    store_sample(batch, slot, sample, name);
    return;
  }
  sample.resize_to_out(chain_.out_w, chain_.out_h);
  add_heatmaps(sample, chain_);
  write_normalized(sample.get_image(), batch, slot);
  store_labels(batch, slot, sample, name);
}

void batch_writer::write_normalized(const cv::Mat& image, prepared_batch& batch, int slot) const {
  if (image.rows != batch.rows || image.cols != batch.cols || image.type() != CV_8UC3) {
    throw std::invalid_argument("batch_writer: the resized image is " + std::to_string(image.cols) + " x " +
                                std::to_string(image.rows) + ", the batch wants " + std::to_string(batch.cols) +
                                " x " + std::to_string(batch.rows) + " in 8-bit BGR");
  }
  const std::size_t plane = static_cast<std::size_t>(batch.rows) * static_cast<std::size_t>(batch.cols);
  float* const out = batch.images.get() + plane * 3 * static_cast<std::size_t>(slot);
  const int values = image.cols * 3;
  for (int y = 0; y < image.rows; ++y) {
    const unsigned char* src = image.ptr<unsigned char>(y);
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(batch.cols);
    if (batch.layout == image_layout::nhwc) {
      // One multiply-add per value over a row-long coefficient pattern,
      // where table look-ups would gather.
      scale_into(src, row_scale_.data(), row_offset_.data(), out + row * 3, values);
    } else {
      for (int c = 0; c < 3; ++c) {
        float* dst = out + static_cast<std::size_t>(c) * plane + row;
        const float scale = row_scale_[static_cast<std::size_t>(c)];
        const float offset = row_offset_[static_cast<std::size_t>(c)];
        for (int x = 0; x < image.cols; ++x) dst[x] = static_cast<float>(src[3 * x + c]) * scale + offset;
      }
    }
  }
  // Streaming stores are weakly ordered: make them visible before the
  // batch is queued.
  _mm_sfence();
}

}  // namespace vintrel
