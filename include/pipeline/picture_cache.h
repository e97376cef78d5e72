#pragma once

// What a loader keeps of the pictures it loads under cache="ram": each
// entry's picture as load_picture gave it, kept under the entry and the
// frame it was fitted inside (none: the whole picture), so a fitted load
// and a whole one of an entry never stand in for each other; kept
// after its first load for every later load of the entry, in this epoch
// (a partner, a replacement) and the epochs after it.
//
// Contract:
// - Any thread may find and offer at any time (the loading threads at
//   once): one lock guards the index, and a kept picture is never changed.
//   A sample made from it shares its pixels; data_class's copy-on-write
//   (every step that writes a picture in place takes a buffer of its own
//   first) keeps the kept pixels as they are.
// - The bytes kept (bytes_of each picture) never exceed the budget. A
//   picture that does not fit in what is left is not kept: nothing is ever
//   evicted, so the pictures offered first stay, whichever they are. Which
//   they are changes no batch: a kept picture is what loading it again
//   gives, bit for bit.
// - Only pictures that loaded cleanly are offered (load_picture): a bad
//   entry is read again, and fails again, each time.
// - The cache lives as long as its loader: the threads of every epoch use
//   it, and it is freed with the loader.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <opencv2/core.hpp>

#include "core/image_file.h"
#include "core/mutex.h"
#include "data/data_class.h"
#include "dataset/dataset.h"

namespace vintrel {

// One kept picture: the sample as the load left it (its pixels once: the
// source image shares the working image's buffer, the same values) and the
// frame the load returned.
struct cached_picture {
  data_class sample;
  image_frame frame;
};

// A reading of a cache's figures.
struct cache_figures {
  std::uint64_t budget = 0;    // bytes it may keep
  std::uint64_t bytes = 0;     // bytes kept
  std::uint64_t pictures = 0;  // pictures kept
  std::uint64_t hits = 0;      // finds that found a picture
  std::uint64_t misses = 0;    // finds that did not
  std::uint64_t refused = 0;   // pictures offered that did not fit
};

class picture_cache {
 public:
  explicit picture_cache(std::uint64_t budget) : budget_(budget) {}
  picture_cache(const picture_cache&) = delete;
  picture_cache& operator=(const picture_cache&) = delete;

  // The picture kept for `entry` loaded fitted inside `fit` (none: whole),
  // or null; counts a hit or a miss.
  std::shared_ptr<const cached_picture> find(std::size_t entry, std::optional<cv::Size> fit = std::nullopt) const
      EXCLUDES(mu_);
  // Keeps `sample` (as loaded fitted inside `fit`, before any step) and its
  // frame for `entry` and `fit` when they have none yet and
  // bytes_of(sample) fits in what the budget has left; true when it kept
  // it. The sample is not changed (the kept copy shares its pixels).
  bool offer(std::size_t entry, const data_class& sample, const image_frame& frame,
             std::optional<cv::Size> fit = std::nullopt) EXCLUDES(mu_);
  cache_figures figures() const EXCLUDES(mu_);

  // The bytes keeping `sample` takes: its picture's pixels, its boxes,
  // classes and name, and the record itself.
  static std::uint64_t bytes_of(const data_class& sample);

 private:
  // An entry and the frame its picture was fitted inside (0 x 0: whole).
  using key = std::tuple<std::size_t, int, int>;
  static key key_of(std::size_t entry, std::optional<cv::Size> fit);

  const std::uint64_t budget_;
  mutable mutex mu_;
  std::map<key, std::shared_ptr<const cached_picture>> kept_ GUARDED_BY(mu_);
  std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
  std::uint64_t refused_ GUARDED_BY(mu_) = 0;
  mutable std::atomic<std::uint64_t> hits_{0};
  mutable std::atomic<std::uint64_t> misses_{0};
};

// The bytes cache="ram" keeps at most when cache_bytes is not given: a
// quarter of the memory this process may have (the physical memory, or
// its cgroup's limit when lower: usable_memory, pipeline/batch_memory.h).
std::uint64_t default_cache_bytes();

// The one load of a picture a loader makes: the samples of a run that does
// not plan its decodes (sample_route), the partners of mosaic and mixup and
// the pool of recent pictures all load through here, so they load alike.
// Loads `entry` of `data` as dataset::load_with does into `sample` (a fresh
// record) and the two problem lists, through a fitted_decoder of `fit`
// when given (pipeline/fitted_decoding.h: a picture that decoded fitted
// keeps its boxes in the whole picture's frame, which becomes the sample's
// box frame; any other leaves it empty), else the full decoder, and
// returns its frame (nothing when the image did not decode). With a cache:
// a picture the cache keeps for (entry, fit) is taken from it (no file is
// read), and a picture loaded cleanly is offered to it under (entry, fit).
std::optional<image_frame> load_picture(const dataset& data, std::size_t entry, data_class& sample,
                                        std::vector<std::string>& image_problems,
                                        std::vector<std::string>& label_problems, std::optional<cv::Size> fit,
                                        picture_cache* cache = nullptr);

}  // namespace vintrel
