// What decoding only the kept region saves: for each JPEG, a random resized
// crop (area 8..100 % of the image, aspect ratio 3/4..4/3, as classification
// training draws it) to a 224 x 224 output, done two ways on one thread:
//   full:    cv::imread of the whole image, crop, cv::resize (INTER_AREA)
//   planned: read_jpeg_header, choose_reduction, decode_jpeg_region of the
//            crop at that reduction, cv::resize (INTER_AREA)
// Prints the median milliseconds per image (wall, and this thread's CPU time,
// which a busy machine disturbs less) of each way and of their decode parts, the reductions chosen, and the PSNR of the planned output against
// the full one (the cost of the DCT reduction in the picture).
//
// Usage: vintrel-bench-jpeg-region DIR [--repeat 3] [--seed 1] [--size 224]
// (every *.jpg below DIR).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "core/jpeg_region.h"
#include "random_resized_crop.h"

namespace {

// Wall and this thread's CPU time since construction, in milliseconds.
class stopwatch {
 public:
  stopwatch() : wall_(std::chrono::steady_clock::now()), cpu_(thread_cpu_ms()) {}
  double wall_ms() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_).count();
  }
  double cpu_ms() const { return thread_cpu_ms() - cpu_; }

 private:
  static double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  }
  std::chrono::steady_clock::time_point wall_;
  double cpu_;
};

// One measured quantity: wall and CPU milliseconds per image.
struct timings {
  std::vector<double> wall, cpu;
  void add(const stopwatch& w) {
    wall.push_back(w.wall_ms());
    cpu.push_back(w.cpu_ms());
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

struct options {
  std::string dir;
  int repeat = 3;
  unsigned seed = 1;
  int size = 224;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--repeat" && i + 1 < argc) o.repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--seed" && i + 1 < argc) o.seed = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--size" && i + 1 < argc) o.size = std::max(1, std::atoi(argv[++i]));
    else o.dir = a;
  }
  return o;
}

std::vector<std::string> jpegs_below(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jpg") files.push_back(e.path().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  if (o.dir.empty()) {
    std::fprintf(stderr, "usage: %s DIR [--repeat N] [--seed N] [--size N]\n", argv[0]);
    return 2;
  }
  const std::vector<std::string> files = jpegs_below(o.dir);
  if (files.empty()) {
    std::fprintf(stderr, "no .jpg files below %s\n", o.dir.c_str());
    return 1;
  }
  const cv::Size out_size(o.size, o.size);
  std::mt19937 rng(o.seed);
  timings full_decode, full_total, region_decode, planned_total;
  std::vector<double> psnr_db;
  std::map<int, int> reductions;
  for (int pass = 0; pass < o.repeat; ++pass) {
    for (const std::string& path : files) {
      const stopwatch full;
      const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
      full_decode.add(full);
      const cv::Rect crop = limit::random_resized_crop(image.size(), rng);
      cv::Mat full_out;
      cv::resize(image(crop), full_out, out_size, 0, 0, cv::INTER_AREA);
      full_total.add(full);

      const stopwatch planned;
      const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
      const int reduction = vintrel::choose_reduction(crop.size(), out_size);
      const vintrel::jpeg_region region =
          vintrel::decode_jpeg_region(path, crop, reduction, std::int64_t{1} << 26);
      region_decode.add(planned);
      cv::Mat planned_out;
      cv::resize(region.pixels, planned_out, out_size, 0, 0, cv::INTER_AREA);
      planned_total.add(planned);
      ++reductions[reduction];

      // The same full-resolution area as the decoded rectangle, from the full decode.
      const cv::Rect covered = cv::Rect(region.rect.x * reduction, region.rect.y * reduction,
                                        region.rect.width * reduction, region.rect.height * reduction) &
                               cv::Rect(cv::Point(0, 0), header.oriented_size());
      cv::Mat reference;
      cv::resize(image(covered), reference, out_size, 0, 0, cv::INTER_AREA);
      psnr_db.push_back(cv::PSNR(planned_out, reference));
    }
  }
  std::printf("%zu images x %d passes, output %dx%d, one thread\n", files.size(), o.repeat, o.size, o.size);
  const auto row = [](const char* name, const timings& t) {
    std::printf("%-34s %8.1f %8.1f\n", name, median(t.wall), median(t.cpu));
  };
  std::printf("%-34s %8s %8s   (ms per image, medians)\n", "", "wall", "CPU");
  row("full imread", full_decode);
  row("full imread + crop + resize", full_total);
  row("header + region decode", region_decode);
  row("header + region decode + resize", planned_total);
  std::printf("%-34s %8.2f %8.2f\n", "speed-up (with resize)", median(full_total.wall) / median(planned_total.wall),
              median(full_total.cpu) / median(planned_total.cpu));
  std::printf("reductions chosen:");
  for (const auto& [r, n] : reductions) std::printf(" 1/%d: %d", r, n);
  std::printf("\nPSNR planned vs full output: median %.1f dB, min %.1f dB\n", median(psnr_db),
              *std::min_element(psnr_db.begin(), psnr_db.end()));
  return 0;
}
