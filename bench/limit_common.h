#pragma once

// What the benchmark's limit programs share: their command line, the image
// list, a pass over it on a fixed number of threads, and the RESULT line
// bench/bench.py reads. Each program supplies only the work done per image.
//
// Command line: --list FILE --images DIR [--suffix .jpg] [--threads 2]
// [--width W] [--height H] [--batch N] [--seed S]; an image's path is
// DIR/<list line><suffix>.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace limit {

struct options {
  std::string list_file;
  std::string image_dir;
  std::string suffix = ".jpg";
  int threads = 2;
  int out_w = 640;
  int out_h = 640;
  int batch = 16;
  int seed = 1;  // for a program that draws random parameters
};

// An int of at least `least` (1 unless told).
inline int parse_int(const std::string& flag, const std::string& text, int least = 1) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || value < least) {
    throw std::invalid_argument(flag + " needs an integer of at least " + std::to_string(least) + ", got '" + text + "'");
  }
  return value;
}

inline options parse_options(int argc, char** argv) {
  options opt;
  for (int i = 1; i < argc; i += 2) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) throw std::invalid_argument(flag + " needs a value");
    const std::string value = argv[i + 1];
    if (flag == "--list") opt.list_file = value;
    else if (flag == "--images") opt.image_dir = value;
    else if (flag == "--suffix") opt.suffix = value;
    else if (flag == "--threads") opt.threads = parse_int(flag, value);
    else if (flag == "--width") opt.out_w = parse_int(flag, value);
    else if (flag == "--height") opt.out_h = parse_int(flag, value);
    else if (flag == "--batch") opt.batch = parse_int(flag, value);
    else if (flag == "--seed") opt.seed = parse_int(flag, value, 0);
    else throw std::invalid_argument("unknown option " + flag);
  }
  if (opt.list_file.empty() || opt.image_dir.empty()) {
    throw std::invalid_argument("--list and --images are required");
  }
  return opt;
}

// Full image paths, one per non-empty list line (a trailing '\r' dropped).
inline std::vector<std::string> read_paths(const options& opt) {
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

struct pass_result {
  double seconds = 0;
  double first_batch_seconds = 0;
  double cpu_seconds = 0;
  std::size_t images = 0;
  long long checksum = 0;
};

// CPU time of the whole process (every thread) in seconds.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Peak resident set size of the process in bytes (Linux reports KiB).
inline long long peak_rss_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<long long>(usage.ru_maxrss) * 1024;
}

// The work on image `index` of the list at `path`; returns one output value
// so that the work is used.
using prepare_fn = std::function<int(const std::string& path, std::size_t index)>;

// One pass over `paths` with `opt.threads` threads that take images one at a
// time from a shared counter. The thread that finishes the `opt.batch`-th
// image stamps the first-batch time. A worker's error stops the others and
// is rethrown here after all have been joined.
inline pass_result run(const std::vector<std::string>& paths, const options& opt, const prepare_fn& prepare) {
  using clock = std::chrono::steady_clock;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> failed{false};
  std::vector<std::exception_ptr> errors(opt.threads);
  std::vector<long long> sums(opt.threads, 0);
  const std::size_t first_batch = std::min<std::size_t>(opt.batch, paths.size());
  clock::time_point first_batch_end{};

  auto worker = [&](int id) {
    try {
      for (std::size_t i = next++; i < paths.size() && !failed; i = next++) {
        sums[id] += prepare(paths[i], i);
        if (++done == first_batch) first_batch_end = clock::now();
      }
    } catch (...) {
      errors[id] = std::current_exception();
      failed = true;
    }
  };

  const double cpu_start = process_cpu_seconds();
  const auto start = clock::now();
  std::vector<std::thread> threads;
  for (int id = 0; id < opt.threads; ++id) threads.emplace_back(worker, id);
  for (auto& t : threads) t.join();
  const auto end = clock::now();

  for (const auto& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  pass_result result;
  result.seconds = std::chrono::duration<double>(end - start).count();
  result.first_batch_seconds = std::chrono::duration<double>(first_batch_end - start).count();
  result.cpu_seconds = process_cpu_seconds() - cpu_start;
  result.images = paths.size();
  for (long long s : sums) result.checksum += s;
  return result;
}

// One human line and the "RESULT {json}" line bench/bench.py reads.
inline void print_result(const char* name, const pass_result& r, const options& opt) {
  const double rate = r.images / r.seconds;
  std::printf("%s: %zu images in %.3f s = %.1f images/s on %d threads (checksum %lld)\n", name,
              r.images, r.seconds, rate, opt.threads, r.checksum);
  std::printf(
      "RESULT {\"images\": %zu, \"seconds\": %.6f, \"first_batch_seconds\": %.6f, "
      "\"cpu_seconds\": %.6f, \"images_per_second\": %.3f, \"peak_rss_bytes\": %lld, "
      "\"threads\": %d, \"out_w\": %d, \"out_h\": %d}\n",
      r.images, r.seconds, r.first_batch_seconds, r.cpu_seconds, rate, peak_rss_bytes(),
      opt.threads, opt.out_w, opt.out_h);
}

}  // namespace limit
