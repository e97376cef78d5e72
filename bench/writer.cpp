// Times the fast chain's last step: batch_writer::finish on an 8-bit image
// already at the output size, so what is measured is the conversion to the
// batch's element type written into the batch (the resize is a copy
// there): normalised float32 or float16, or the 8-bit picture itself.
//
// Usage: vintrel-bench-writer [WIDTH HEIGHT [RUNS]]   default 640 640 9
// Prints one line per element type, layout and channel order: the median, minimum and
// maximum over RUNS runs of the nanoseconds per image written (each run
// writes every slot of a 16-image batch 8 times; the samples' set-up is not
// timed), the median and minimum of the thread's CPU time per image, and an FNV-1a digest of
// the batch's bytes, so two builds can be checked to write the very same
// values.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "pipeline/batch_arrays.h"
#include "pipeline/batch_writer.h"

namespace {

constexpr int batch_slots = 16;
constexpr int passes_per_run = 8;

std::uint64_t fnv1a(const unsigned char* bytes, std::size_t count) {
  std::uint64_t hash = 1469598103934665603ull;
  for (std::size_t i = 0; i < count; ++i) {
    hash ^= bytes[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// One random 8-bit BGR image per slot, every level present.
std::vector<cv::Mat> random_images(int width, int height) {
  cv::RNG rng(12345);
  std::vector<cv::Mat> images;
  for (int s = 0; s < batch_slots; ++s) {
    cv::Mat image(height, width, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    images.push_back(image);
  }
  return images;
}

vintrel::prepared_batch empty_batch(int width, int height, vintrel::image_layout layout, vintrel::image_dtype dtype,
                                    vintrel::image_channels channels) {
  vintrel::prepared_batch batch;
  batch.count = batch_slots;
  batch.rows = height;
  batch.cols = width;
  batch.layout = layout;
  batch.dtype = dtype;
  batch.channels = channels;
  const std::size_t bytes = batch_slots * vintrel::image_bytes(batch);
  batch.images = std::shared_ptr<unsigned char>(new unsigned char[bytes], std::default_delete<unsigned char[]>());
  batch.label_type = CLASSIFICATION;
  batch.names.resize(batch_slots);
  batch.labels.resize(batch_slots);
  return batch;
}

// This thread's CPU time in nanoseconds: unlike the wall clock, it leaves
// out the time other processes hold the core (the benchmark machine is
// often shared).
double thread_cpu_ns() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

struct figures {
  double wall_ns = 0;  // per image
  double cpu_ns = 0;   // per image
};

// Nanoseconds per image of one run: only finish is timed. Each pass's
// samples are made first, untimed: their pictures are copies (set_image
// clones), a copy as large as the 8-bit image that the writer never makes.
figures one_run(const vintrel::batch_writer& writer, const std::vector<cv::Mat>& images,
                vintrel::prepared_batch& batch) {
  const std::string name = "bench";
  std::chrono::duration<double, std::nano> spent{0};
  double cpu = 0;
  for (int pass = 0; pass < passes_per_run; ++pass) {
    std::vector<data_class> samples(batch_slots);
    for (int s = 0; s < batch_slots; ++s) {
      cv::Mat image = images[static_cast<std::size_t>(s)];
      samples[static_cast<std::size_t>(s)].set_image(image);
      samples[static_cast<std::size_t>(s)].set_label_type(CLASSIFICATION);
    }
    const double cpu_start = thread_cpu_ns();
    const auto start = std::chrono::steady_clock::now();
    for (int s = 0; s < batch_slots; ++s) writer.finish(samples[static_cast<std::size_t>(s)], batch, s, name);
    spent += std::chrono::steady_clock::now() - start;
    cpu += thread_cpu_ns() - cpu_start;
  }
  return {spent.count() / (passes_per_run * batch_slots), cpu / (passes_per_run * batch_slots)};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(vintrel::image_dtype dtype, vintrel::image_layout layout, vintrel::image_channels channels, int width,
             int height, int runs) {
  vintrel::chain_settings chain;
  chain.out_w = width;
  chain.out_h = height;
  chain.exact = false;
  const vintrel::batch_writer writer(chain);
  const std::vector<cv::Mat> images = random_images(width, height);
  vintrel::prepared_batch batch = empty_batch(width, height, layout, dtype, channels);
  one_run(writer, images, batch);  // warm-up: pages touched, caches filled
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int r = 0; r < runs; ++r) {
    const figures run = one_run(writer, images, batch);
    wall.push_back(run.wall_ns);
    cpu.push_back(run.cpu_ns);
  }
  std::printf("%-7s %s %s %dx%d: median %.0f ns/image (min %.0f, max %.0f; CPU median %.0f, min %.0f; %d runs) "
              "digest %016llx\n",
              vintrel::image_dtype_names[static_cast<std::size_t>(dtype)],
              vintrel::image_layout_names[static_cast<std::size_t>(layout)],
              vintrel::image_channels_names[static_cast<std::size_t>(channels)], width, height, median(wall),
              *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()), median(cpu),
              *std::min_element(cpu.begin(), cpu.end()), runs,
              static_cast<unsigned long long>(fnv1a(batch.images.get(), batch_slots * vintrel::image_bytes(batch))));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1 && argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s [WIDTH HEIGHT [RUNS]]\n", argv[0]);
    return 2;
  }
  const int width = argc >= 3 ? std::atoi(argv[1]) : 640;
  const int height = argc >= 3 ? std::atoi(argv[2]) : 640;
  const int runs = argc == 4 ? std::atoi(argv[3]) : 9;
  if (width < 1 || height < 1 || runs < 1) {
    std::fprintf(stderr, "%s: width, height and runs must be positive\n", argv[0]);
    return 2;
  }
  for (const auto dtype : {vintrel::image_dtype::float32, vintrel::image_dtype::float16, vintrel::image_dtype::uint8}) {
    for (const auto layout : {vintrel::image_layout::nhwc, vintrel::image_layout::nchw}) {
      for (const auto channels : {vintrel::image_channels::bgr, vintrel::image_channels::rgb}) {
        measure(dtype, layout, channels, width, height, runs);
      }
    }
  }
  return 0;
}
