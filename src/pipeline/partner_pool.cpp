// The pool of recent pictures that partners="recent" draws partners from.

#include "pipeline/partner_pool.h"

#include <algorithm>
#include <utility>

#include "pipeline/partner_steps.h"

namespace vintrel {

index_range partner_window(std::size_t first, std::size_t length, std::size_t pool) {
  if (first < pool) return {0, std::min(pool, length)};
  return {first - pool, std::min(first, length)};
}

bool uses_partner_pool(const loader_settings& settings) {
  return settings.partners == partner_origin::recent && sample_pictures_exponent(settings.chain.steps) > 0;
}

void keep_pixels_once(data_class& sample) {
  cv::Mat image = sample.get_image();
  sample.set_src_image(image);
}

loaded_picture load_pool_picture(const dataset& data, std::size_t entry, picture_cache* cache, loader_stats& stats) {
  loaded_picture picture;
  picture.entry = entry;
  timed_load(
      stats,
      [&] {
        picture.frame = load_picture(data, entry, picture.sample, picture.image_problems, picture.label_problems, cache);
      },
      0);
  keep_pixels_once(picture.sample);
  return picture;
}

recent_pictures::recent_pictures(const epoch_plan& plan, std::size_t batch_size, std::size_t pool, loader load)
    : plan_(plan), batch_size_(batch_size), pool_size_(pool), load_(std::move(load)) {}

bool recent_pictures::prepare(std::size_t b, const known_bad_index& known, worker_pool& workers, batch_queue& queue) {
  const std::vector<planned_sample>& order = plan_.samples();
  const index_range window = partner_window(b * batch_size_, order.size(), pool_size_);
  pool_.clear();
  held_.erase(held_.begin(), held_.lower_bound(window.begin));
  std::vector<std::size_t> missing;
  for (std::size_t i = window.begin; i < window.end; ++i) {
    if (held_.count(i) == 0 && !known.known(order[i].entry)) missing.push_back(i);
  }
  std::vector<loaded_picture> loads(missing.size());
  workers.run(static_cast<int>(missing.size()), [&](int k) {
    if (queue.stop_requested()) return;
    const auto n = static_cast<std::size_t>(k);
    loads[n] = load_(order[missing[n]].entry);
  });
  if (queue.stop_requested()) return false;
  for (std::size_t n = 0; n < missing.size(); ++n) held_.emplace(missing[n], std::move(loads[n]));
  for (auto it = held_.lower_bound(window.begin); it != held_.end() && it->first < window.end; ++it) {
    if (it->second.clean() && !known.known(it->second.entry)) pool_.push_back(&it->second);
  }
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
