// Times opening a COCO annotation file: vintrel::open_coco reads the file,
// parses and checks all of it and keeps the compact index.
//
// Usage: vintrel-bench-coco FILE [--include-crowd]
// Prints one line of JSON: {"seconds": wall time of open_coco, "cpu_seconds":
// its user + system CPU time, "peak_rss_mb": the process's peak resident set
// size after it, "baseline_rss_mb": the peak before it, "images": entries,
// "boxes": boxes kept}. Exits with status 1
// and a message on stderr when the file cannot be opened.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "data/data_class.h"
#include "dataset/coco.h"

namespace {

// User plus system CPU seconds of the process so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // Linux reports KiB
}

// Boxes of every entry, through the dataset interface (the images are not
// there: load reports them missing and sets the boxes all the same).
std::size_t count_boxes(const vintrel::dataset& set) {
  std::size_t boxes = 0;
  for (std::size_t e = 0; e < set.size(); ++e) {
    data_class sample;
    std::vector<std::string> image_problems, label_problems;
    set.load(e, sample, image_problems, label_problems);
    boxes += sample.get_label_box().size();
  }
  return boxes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string(argv[2]) != "--include-crowd")) {
    std::fprintf(stderr, "usage: %s FILE [--include-crowd]\n", argv[0]);
    return 2;
  }
  vintrel::coco_options options;
  options.include_crowd = argc == 3;
  try {
    const double baseline = peak_rss_mb();
    const double cpu_start = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    // A folder that holds none of the images: opening never looks at them.
    const auto set = vintrel::open_coco("/nonexistent-image-folder", argv[1], options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpu_seconds() - cpu_start;
    const double peak = peak_rss_mb();
    std::printf("{\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"peak_rss_mb\": %.1f, \"baseline_rss_mb\": %.1f, "
                "\"images\": %zu, \"boxes\": %zu}\n",
                seconds, cpu, peak, baseline, set->size(), count_boxes(*set));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vintrel-bench-coco: %s\n", error.what());
    return 1;
  }
  return 0;
}
