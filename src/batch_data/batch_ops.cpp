// The batch-wide operations: each applies one per-sample operation to the
// samples at positions 0 .. batch_size - 1, in order, on the calling thread.
// Every sample draws from its own stream, so random choices differ between
// samples. An exception leaves the loop at the failing sample: the samples
// before it have been changed, the ones after it have not.

#include <cstddef>
#include <vector>

#include "batch_data/batch_data_class.h"
#include "pipeline/chain_settings.h"

namespace {

template <typename Operation>
void for_each_sample(std::vector<data_class>& samples, int batch_size, Operation operation) {
  for (int i = 0; i < batch_size; ++i) operation(samples.at(static_cast<std::size_t>(i)));
}

}  // namespace

void batch_data_class::create_heatmap(int downscale, float sigma) {
  for_each_sample(data_vec, batch_size, [&](data_class& sample) {
    sample.set_heatmap_(true);
    sample.create_heatmap(downscale, sigma);
  });
}

bool batch_data_class::get_heatmap_() { return _heatmap; }

void batch_data_class::center_crop(double crop_label_threshold) {
  for_each_sample(data_vec, batch_size, [&](data_class& sample) {
    sample.center_crop(out_w, out_h, crop_label_threshold);
  });
}

void batch_data_class::normalize(std::vector<float> bgr_mean, std::vector<float> bgr_std) {
  // The per-sample call takes its vectors by value: each sample gets copies.
  for_each_sample(data_vec, batch_size,
                  [&](data_class& sample) { sample.normalize(bgr_mean, bgr_std); });
}

void batch_data_class::transform_data_type() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.transform_data_type(); });
}

void batch_data_class::rand_crop(double crop_label_threshold) {
  for_each_sample(data_vec, batch_size,
                  [&](data_class& sample) { sample.rand_crop(crop_label_threshold); });
}

void batch_data_class::rand_scale() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_scale(); });
}

void batch_data_class::resize_to_out() {
  for_each_sample(data_vec, batch_size,
                  [&](data_class& sample) { sample.resize_to_out(out_w, out_h); });
}

void batch_data_class::horizonta_flip() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.horizonta_flip(); });
}

void batch_data_class::vertical_flip() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.vertical_flip(); });
}

void batch_data_class::rand_flip() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_flip(); });
}

void batch_data_class::rand_rotate_90() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_rotate_90(); });
}

void batch_data_class::rand_rotate_angle() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_rotate_angle(); });
}

void batch_data_class::rand_brightness() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_brightness(); });
}

void batch_data_class::rand_blur() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.rand_blur(vintrel::producer_blur_size); });
}

void batch_data_class::gaussian_blur() {
  for_each_sample(data_vec, batch_size, [](data_class& sample) { sample.gaussian_blur(); });
}
