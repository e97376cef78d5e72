// The decode-and-resize limit of the benchmark: the least work any loader
// must do for a batch of images at the output size. Each image is decoded
// (cv::imread) and resized in 8 bits (CV_8UC3) to the output size with
// INTER_LINEAR, on a fixed number of threads and nothing else: no
// augmentation, no normalisation, no labels, no queue, no hand-over.
//
// Usage: vintrel-bench-floor --list FILE --images DIR [--suffix .jpg]
//            [--threads 2] [--width 640] [--height 640] [--batch 16]
// Prints one human line and one line "RESULT {json}" with the time until
// the first `--batch` images were done, the process CPU time and peak RSS.

#include <iostream>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "limit_common.h"

namespace {

// Decode and resize in 8 bits; returns one output value so the work is used.
int prepare(const std::string& path, const limit::options& opt) {
  const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
  if (bgr.empty()) throw std::runtime_error("cannot decode image " + path);
  cv::Mat out;
  cv::resize(bgr, out, cv::Size(opt.out_w, opt.out_h), 0, 0, cv::INTER_LINEAR);
  return out.at<cv::Vec3b>(out.rows / 2, out.cols / 2)[0];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const limit::options opt = limit::parse_options(argc, argv);
    // The threads above are the only parallelism: OpenCV adds none of its own.
    cv::setNumThreads(1);
    const auto paths = limit::read_paths(opt);
    const auto r = limit::run(paths, opt, [&](const std::string& path, std::size_t) { return prepare(path, opt); });
    limit::print_result("limit", r, opt);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vintrel-bench-floor: " << e.what() << "\n";
    return 1;
  }
}
