// The planned-decode limit of the classification benchmark: the least work
// a loader that plans before it decodes must do for a random resized crop
// to the output size. Per image: read_jpeg_header, draw the crop in the
// oriented frame, choose_reduction, decode_jpeg_region of the crop at that
// reduction, and one resize of the decoded rectangle to the output size in
// 8 bits (INTER_AREA where it still shrinks by more than 2, else
// INTER_LINEAR); on a fixed number of threads and nothing else: no flip, no
// normalisation, no labels, no queue, no hand-over. Image i draws its crop
// from a generator seeded by (--seed, i).
//
// Usage: vintrel-bench-planned-limit --list FILE --images DIR [--suffix .jpg]
//            [--threads 2] [--width 224] [--height 224] [--batch 64] [--seed 1]
// Prints what vintrel-bench-floor prints.

#include <cstdint>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "core/jpeg_region.h"
#include "limit_common.h"
#include "random_resized_crop.h"

namespace {

// The pixel limit the loader applies to one image.
constexpr std::int64_t max_pixels = std::int64_t{1} << 26;

int prepare(const std::string& path, std::size_t index, const limit::options& opt) {
  const cv::Size out_size(opt.out_w, opt.out_h);
  std::seed_seq seeds{static_cast<std::uint32_t>(opt.seed), static_cast<std::uint32_t>(index)};
  std::mt19937 rng(seeds);
  const vintrel::jpeg_header header = vintrel::read_jpeg_header(path);
  const cv::Rect crop = limit::random_resized_crop(header.oriented_size(), rng);
  const int reduction = vintrel::choose_reduction(crop.size(), out_size);
  const vintrel::jpeg_region region = vintrel::decode_jpeg_region(path, crop, reduction, max_pixels);
  const bool shrinks_much = region.pixels.cols > 2 * opt.out_w || region.pixels.rows > 2 * opt.out_h;
  cv::Mat out;
  cv::resize(region.pixels, out, out_size, 0, 0, shrinks_much ? cv::INTER_AREA : cv::INTER_LINEAR);
  return out.at<cv::Vec3b>(out.rows / 2, out.cols / 2)[0];
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const limit::options opt = limit::parse_options(argc, argv);
    cv::setNumThreads(1);  // the threads of the pass are the only parallelism
    const auto paths = limit::read_paths(opt);
    const auto r = limit::run(paths, opt, [&](const std::string& path, std::size_t index) {
      return prepare(path, index, opt);
    });
    limit::print_result("planned limit", r, opt);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "vintrel-bench-planned-limit: " << e.what() << "\n";
    return 1;
  }
}
