// The pool of recent pictures that partners="recent" draws partners from.

#include "pipeline/partner_pool.h"

#include <algorithm>
#include <utility>

#include "pipeline/partner_steps.h"

namespace vintrel {

bool uses_partner_pool(const loader_settings& settings) {
  return settings.partners == partner_origin::recent && sample_pictures_exponent(settings.chain.steps) > 0;
}

void keep_pixels_once(data_class& sample) {
  cv::Mat image = sample.get_image();
  sample.set_src_image(image);
}

loaded_picture load_pool_picture(const dataset& data, std::size_t entry, picture_cache* cache, loader_stats& stats,
                                 std::optional<cv::Size> fit) {
  loaded_picture picture;
  picture.entry = entry;
  picture.fit = fit;
  timed_load(
      stats,
      [&] {
        picture.frame =
            load_picture(data, entry, picture.sample, picture.image_problems, picture.label_problems, fit, cache);
      },
      0);
  keep_pixels_once(picture.sample);
  return picture;
}

recent_pictures::recent_pictures(const epoch_plan& plan, std::size_t batch_size, std::size_t pool, loader load)
    : plan_(plan), batch_size_(batch_size), pool_size_(pool), load_(std::move(load)) {}

bool recent_pictures::load(const std::vector<std::size_t>& indices, worker_pool& workers, batch_queue& queue) {
  const std::vector<planned_sample>& order = plan_.samples();
  std::vector<loaded_picture> loads(indices.size());
  workers.run(static_cast<int>(indices.size()), [&](int k) {
    if (queue.stop_requested()) return;
    const auto n = static_cast<std::size_t>(k);
    loads[n] = load_(order[indices[n]].entry);
  });
  if (queue.stop_requested()) return false;
  for (std::size_t n = 0; n < indices.size(); ++n) held_.emplace(indices[n], std::move(loads[n]));
  return true;
}

bool recent_pictures::gather(bool back, std::size_t first, const known_bad_index& known, worker_pool& workers,
                             batch_queue& queue, std::vector<std::size_t>& chosen) {
  const std::vector<planned_sample>& order = plan_.samples();
  const std::size_t length = back ? first : order.size();
  for (;;) {
    chosen.clear();
    // Unloaded pictures are counted as if they loaded cleanly: a round
    // loads no more than the pool may take.
    std::vector<std::size_t> unloaded;
    for (std::size_t n = 0; n < length && chosen.size() + unloaded.size() < pool_size_; ++n) {
      const std::size_t i = back ? first - 1 - n : n;
      if (known.known(order[i].entry)) continue;
      const auto it = held_.find(i);
      if (it == held_.end()) {
        unloaded.push_back(i);
      } else if (it->second.clean()) {
        chosen.push_back(i);
      }
    }
    if (unloaded.empty()) return true;
    if (!load(unloaded, workers, queue)) return false;
  }
}

bool recent_pictures::prepare(std::size_t b, const known_bad_index& known, worker_pool& workers, batch_queue& queue) {
  const std::size_t first = b * batch_size_;
  pool_.clear();
  std::vector<std::size_t> chosen;
  if (!gather(true, first, known, workers, queue, chosen)) return false;
  const bool full_before = chosen.size() == pool_size_;
  // Fewer usable pictures before the batch than the pool holds: the first
  // ones of the order.
  if (!full_before && !gather(false, first, known, workers, queue, chosen)) return false;
  std::sort(chosen.begin(), chosen.end());  // gathered backwards, they came in reverse
  // The next batches' walks back stop where this one did (unless a picture
  // of it becomes known bad): what lies before it is let go. Before the
  // first ones of the order lie only pictures that failed, without pixels:
  // kept, so that the walks back of the next batches do not load them again.
  if (full_before) held_.erase(held_.begin(), held_.lower_bound(chosen.front()));
  for (const std::size_t i : chosen) pool_.push_back(&held_.at(i));
  return true;
}

const loaded_picture* recent_pictures::find(std::size_t index) const {
  const auto it = held_.find(index);
  return it == held_.end() ? nullptr : &it->second;
}

void recent_pictures::keep(std::size_t index, loaded_picture picture) {
  keep_pixels_once(picture.sample);
  held_.emplace(index, std::move(picture));
}

}  // namespace vintrel
