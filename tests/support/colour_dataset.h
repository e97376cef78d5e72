#pragma once

// A detection dataset in memory whose pictures tell their entries apart:
// entry k is a picture of one level, level_of(k), in every pixel and
// channel, with one box over all of it. Pictures of one level stay that
// level through any resize, so every level a mosaic shows names the entry
// it came from. Entries in `broken` report an image problem; every load is
// counted (from any thread).

#include <atomic>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "data/box.h"
#include "data/data_class.h"
#include "dataset/dataset.h"
#include "support/fixtures.h"

namespace fixtures {

class colour_dataset : public vintrel::dataset {
 public:
  explicit colour_dataset(std::size_t size, std::set<std::size_t> broken = {})
      : size_(size), broken_(std::move(broken)) {}
  // Levels 10, 12, 14, ...: never the pad (114) for fewer than 52 entries.
  static int level_of(std::size_t entry) { return 10 + 2 * static_cast<int>(entry); }
  static bool is_entry_level(int level) { return level >= 10 && level % 2 == 0 && level != 114; }
  static std::size_t entry_of(int level) { return static_cast<std::size_t>((level - 10) / 2); }

  std::size_t size() const override { return size_; }
  std::string entry_name(std::size_t entry) const override { return "e" + std::to_string(entry); }
  LABEL_TYPE label_type() const override { return DETECTION; }
  std::vector<std::string> class_names() const override { return {"thing"}; }
  std::string fingerprint() const override { return "colours:" + std::to_string(size_); }
  // Made in memory whatever the decoder: 8 x 8, but entries divisible by 3
  // are 16 x 8 (pictures of other sizes than the output's).
  std::optional<vintrel::image_frame> load_with(std::size_t entry, data_class& sample,
                                                std::vector<std::string>& image_problems, std::vector<std::string>&,
                                                const vintrel::image_decoder&) const override {
    loads.fetch_add(1);
    if (broken_.count(entry) != 0) {
      image_problems.push_back(entry_name(entry) + ".png: cannot be decoded");
      return std::nullopt;
    }
    const cv::Size size(entry % 3 == 0 ? 16 : 8, 8);
    cv::Mat picture(size, CV_8UC3, cv::Scalar::all(level_of(entry)));
    // As the datasets fill a sample: the decoded pixels and a copy of them.
    std::string name = entry_name(entry) + ".png";
    sample.set_data_type(true);
    sample.set_image_name(name);
    sample.set_src_image(picture);
    sample.set_image(picture);
    sample.set_label_type(DETECTION);
    sample.set_label_box({make_box(0, 0, size.width, size.height, 1, "thing")});
    return vintrel::image_frame{size};
  }

  mutable std::atomic<std::size_t> loads{0};

 private:
  std::size_t size_;
  std::set<std::size_t> broken_;
};

// The entries whose levels show in `picture` (8-bit, 3 channels).
inline std::set<std::size_t> entries_shown(const cv::Mat& picture) {
  std::set<std::size_t> shown;
  for (int r = 0; r < picture.rows; ++r) {
    for (int c = 0; c < picture.cols; ++c) {
      const int level = picture.at<cv::Vec3b>(r, c)[0];
      if (colour_dataset::is_entry_level(level)) shown.insert(colour_dataset::entry_of(level));
    }
  }
  return shown;
}

}  // namespace fixtures
