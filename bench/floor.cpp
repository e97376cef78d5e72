// The work floor of the benchmark: the least work any loader must do for a
// batch of detection samples. Each image is decoded (cv::imread), normalised
// per BGR channel to float32 and resized to the output size with
// INTER_LINEAR, on a fixed number of threads and nothing else: no
// augmentation, no labels, no queue, no hand-over.
//
// Usage: vintrel-bench-floor --list FILE --images DIR [--suffix .jpg]
//            [--threads 2] [--width 640] [--height 640] [--passes 1]
// Prints one human line and one line "RESULT {json}".

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

struct options {
  std::string list_file;
  std::string image_dir;
  std::string suffix = ".jpg";
  int threads = 2;
  int out_w = 640;
  int out_h = 640;
  int passes = 1;
};

int parse_positive(const std::string& flag, const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < 1) {
    throw std::invalid_argument(flag + " needs a positive integer, got '" + text + "'");
  }
  return value;
}

options parse_options(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--list") opt.list_file = value;
    else if (flag == "--images") opt.image_dir = value;
    else if (flag == "--suffix") opt.suffix = value;
    else if (flag == "--threads") opt.threads = parse_positive(flag, value);
    else if (flag == "--width") opt.out_w = parse_positive(flag, value);
    else if (flag == "--height") opt.out_h = parse_positive(flag, value);
    else if (flag == "--passes") opt.passes = parse_positive(flag, value);
    else throw std::invalid_argument("unknown option " + flag);
  }
  if (opt.list_file.empty() || opt.image_dir.empty()) {
    throw std::invalid_argument("--list and --images are required");
  }
  return opt;
}

// Full image paths, one per non-empty list line (a trailing '\r' dropped).
std::vector<std::string> read_paths(const options& opt) {
  std::ifstream in(opt.list_file);
  if (!in) throw std::runtime_error("cannot open list file " + opt.list_file);
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) paths.push_back(opt.image_dir + "/" + line + opt.suffix);
  }
  if (paths.empty()) throw std::runtime_error("list file " + opt.list_file + " has no entries");
  return paths;
}

// (v / 255 - mean[c]) / std[c] for every 8-bit value v of BGR channel c.
struct normaliser {
  float table[3][256];

  normaliser() {
    const float mean[3] = {0.406f, 0.456f, 0.485f};
    const float stdev[3] = {0.225f, 0.224f, 0.229f};
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 256; ++v) table[c][v] = (v / 255.0f - mean[c]) / stdev[c];
    }
  }

  // One pass over an 8-bit BGR image into a new CV_32FC3 image.
  cv::Mat apply(const cv::Mat& bgr) const {
    cv::Mat out(bgr.rows, bgr.cols, CV_32FC3);
    for (int r = 0; r < bgr.rows; ++r) {
      const unsigned char* src = bgr.ptr<unsigned char>(r);
      float* dst = out.ptr<float>(r);
      for (int x = 0; x < bgr.cols; ++x, src += 3, dst += 3) {
        dst[0] = table[0][src[0]];
        dst[1] = table[1][src[1]];
        dst[2] = table[2][src[2]];
      }
    }
    return out;
  }
};

// Decode, normalise, resize; returns one output value so the work is used.
float prepare(const std::string& path, const normaliser& norm, const options& opt) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot decode image " + path);
  cv::Mat out;
  cv::resize(norm.apply(bgr), out, cv::Size(opt.out_w, opt.out_h), 0, 0, cv::INTER_LINEAR);
  return out.at<float>(out.rows / 2, out.cols / 2);
}

struct pass_result {
  double seconds = 0;
  double cpu_seconds = 0;
  std::size_t images = 0;
  double checksum = 0;
};

// Runs `opt.passes` passes over `paths` with `opt.threads` threads that take
// images one at a time from a shared counter. A worker's error stops the
// others and is rethrown here after all have been joined.
pass_result run(const std::vector<std::string>& paths, const options& opt) {
  const normaliser norm;
  const std::size_t total = paths.size() * static_cast<std::size_t>(opt.passes);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(opt.threads);
  std::vector<double> sums(opt.threads, 0.0);

  auto worker = [&](int id) {
    try {
      for (std::size_t i = next++; i < total && !failed; i = next++) {
        sums[id] += prepare(paths[i % paths.size()], norm, opt);
      }
    } catch (...) {
      errors[id] = std::current_exception();
      failed = true;
    }
  };

  const std::clock_t cpu_start = std::clock();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int id = 0; id < opt.threads; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  const auto end = std::chrono::steady_clock::now();
  const std::clock_t cpu_end = std::clock();

  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  pass_result result;
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.cpu_seconds = static_cast<double>(cpu_end - cpu_start) / CLOCKS_PER_SEC;
  result.images = total;
  for (double s : sums) result.checksum += s;
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const options opt = parse_options(argc, argv);
    // The threads above are the only parallelism: OpenCV adds none of its own.
    cv::setNumThreads(1);
    const std::vector<std::string> paths = read_paths(opt);
    const pass_result r = run(paths, opt);
    const double rate = r.images / r.seconds;
    std::printf("floor: %zu images in %.3f s = %.1f images/s on %d threads (checksum %.3f)\n",
                r.images, r.seconds, rate, opt.threads, r.checksum);
    std::printf(
        "RESULT {\"images\": %zu, \"seconds\": %.6f, \"cpu_seconds\": %.6f, "
        "\"images_per_second\": %.3f, \"threads\": %d, \"out_w\": %d, \"out_h\": %d}\n",
        r.images, r.seconds, r.cpu_seconds, rate, opt.threads, opt.out_w, opt.out_h);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vintrel-bench-floor: " << e.what() << "\n";
    return 1;
  }
}
