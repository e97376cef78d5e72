// The pictures a loader keeps in memory under cache="ram", and the one
// whole-picture load that reads through them.

#include "pipeline/picture_cache.h"

#include <utility>

#include "pipeline/batch_memory.h"
#include "pipeline/fitted_decoding.h"

namespace vintrel {

std::uint64_t picture_cache::bytes_of(const data_class& sample) {
  data_class copy = sample;  // the getters are not const; the copy shares the pixels
  const cv::Mat image = copy.get_image();
  const std::uint64_t pixels = image.empty() ? 0 : static_cast<std::uint64_t>(image.dataend - image.datastart);
  return pixels + copy.get_label_box().size() * sizeof(box) + copy.get_label_class().size() * sizeof(int) +
         copy.get_image_name().size() + sizeof(cached_picture);
}

picture_cache::key picture_cache::key_of(std::size_t entry, std::optional<cv::Size> fit) {
  return fit ? key{entry, fit->width, fit->height} : key{entry, 0, 0};
}

std::shared_ptr<const cached_picture> picture_cache::find(std::size_t entry, std::optional<cv::Size> fit) const {
  std::shared_ptr<const cached_picture> found;
  {
    mutex_lock lock(mu_);
    const auto it = kept_.find(key_of(entry, fit));
    if (it != kept_.end()) found = it->second;
  }
  (found ? hits_ : misses_).fetch_add(1, std::memory_order_relaxed);
  return found;
}

bool picture_cache::offer(std::size_t entry, const data_class& sample, const image_frame& frame,
                          std::optional<cv::Size> fit) {
  const key where = key_of(entry, fit);
  const std::uint64_t need = bytes_of(sample);
  {
    mutex_lock lock(mu_);
    if (kept_.count(where) != 0) return false;
    if (need > budget_ - bytes_) {
      ++refused_;
      return false;
    }
  }
  // Made outside the lock: the other threads' finds do not wait for it.
  auto kept = std::make_shared<cached_picture>(cached_picture{sample, frame});
  // The load leaves the decoded pixels as the source image and a copy of
  // them as the working one; no step reads the source. One buffer is kept.
  cv::Mat image = kept->sample.get_image();
  kept->sample.set_src_image(image);
  mutex_lock lock(mu_);
  // Another thread may have kept it, or taken the room, meanwhile.
  if (kept_.count(where) != 0) return false;
  if (need > budget_ - bytes_) {
    ++refused_;
    return false;
  }
  kept_.emplace(where, std::move(kept));
  bytes_ += need;
  return true;
}

cache_figures picture_cache::figures() const {
  cache_figures out;
  out.budget = budget_;
  out.hits = hits_.load(std::memory_order_relaxed);
  out.misses = misses_.load(std::memory_order_relaxed);
  mutex_lock lock(mu_);
  out.bytes = bytes_;
  out.pictures = kept_.size();
  out.refused = refused_;
  return out;
}

std::uint64_t default_cache_bytes() { return usable_memory() / 4; }

std::optional<image_frame> load_picture(const dataset& data, std::size_t entry, data_class& sample,
                                        std::vector<std::string>& image_problems,
                                        std::vector<std::string>& label_problems, std::optional<cv::Size> fit,
                                        picture_cache* cache) {
  if (cache != nullptr) {
    if (const std::shared_ptr<const cached_picture> kept = cache->find(entry, fit)) {
      sample = kept->sample;  // its box frame with it
      return kept->frame;
    }
  }
  std::optional<image_frame> frame;
  if (fit) {
    frame = data.load_with(entry, sample, image_problems, label_problems, fitted_decoder(*fit));
  } else {
    frame = data.load_with(entry, sample, image_problems, label_problems, full_image_decoder());
  }
  sample.set_box_frame(frame && frame->planned ? frame->whole : cv::Size());
  if (cache != nullptr && frame && image_problems.empty() && label_problems.empty()) {
    cache->offer(entry, sample, *frame, fit);
  }
  return frame;
}

}  // namespace vintrel
