#include "pipeline/loader_settings.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/limits.h"
#include "data/data_class.h"
#include "data/number_text.h"
#include "data/statistics.h"
#include "pipeline/partner_steps.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

namespace {

void require(bool ok, const std::string& message) {
  if (!ok) throw std::invalid_argument(message);
}

// The resize mode and the numbers only it uses.
void check_resize(const loader_settings& s) {
  const chain_settings& c = s.chain;
  const std::string mode = std::string("resize \"") + resize_mode_names[static_cast<std::size_t>(c.resize)] + "\"";
  require(!c.exact || c.resize == resize_mode::stretch,
          "exact=True gives the module functions' values, which only stretch: " + mode +
              " runs only in the fast chain (exact=False, the default)");
  require(std::isfinite(c.crop_fraction) && c.crop_fraction > 0 && c.crop_fraction <= 1,
          "crop_fraction must be a finite number above 0 and at most 1, got " +
              shown_number(c.crop_fraction, double_digits));
  require(c.crop_fraction == 1 || c.resize == resize_mode::cover,
          "crop_fraction " + shown_number(c.crop_fraction, double_digits) +
              " is used only by resize=\"cover\", not by " + mode);
  for (const int level : c.pad) {
    require(level >= 0 && level <= 255, "pad_value must be whole levels from 0 to 255, got " + std::to_string(level));
  }
}

// The keywords of the pool of recent pictures and of the cache: each
// number only with the choice that uses it.
void check_pool_and_cache(const loader_settings& s) {
  require(s.partner_pool >= 1, "partner_pool must be at least 1 picture, got " + std::to_string(s.partner_pool));
  require(s.partner_pool == default_partner_pool || s.partners == partner_origin::recent,
          "partner_pool " + std::to_string(s.partner_pool) +
              " is used only by partners=\"recent\", not by partners=\"dataset\"");
  require(s.cache_bytes >= -1, "cache_bytes must be None or at least 0, got " + std::to_string(s.cache_bytes));
  require(s.cache_bytes == -1 || s.cache == cache_mode::ram,
          "cache_bytes " + std::to_string(s.cache_bytes) + " is used only by cache=\"ram\", not by cache=None");
}

}  // namespace

void check_settings(const loader_settings& s, LABEL_TYPE label_type) {
  // A seed drawn on each rank would give every rank its own order, and the
  // shares would overlap and miss entries without a word.
  require(s.world_size <= 1 || s.seed_given,
          "world_size " + std::to_string(s.world_size) +
              " needs a seed: give every rank the same seed=... so that all ranks share one order");
  require(s.batch_size >= 1, "batch_size must be at least 1, got " + std::to_string(s.batch_size));
  require(s.threads >= 1 && s.threads <= 256, "threads must be from 1 to 256, got " + std::to_string(s.threads));
  require(s.prefetch >= 1 && s.prefetch <= 64, "prefetch must be from 1 to 64, got " + std::to_string(s.prefetch));
  require(s.world_size >= 1, "world_size must be at least 1, got " + std::to_string(s.world_size));
  require(s.rank >= 0 && s.rank < s.world_size, "rank must be from 0 to world_size - 1 = " +
                                                    std::to_string(s.world_size - 1) + ", got " +
                                                    std::to_string(s.rank));
  require(s.max_bad >= -1, "max_bad must not be negative, got " + std::to_string(s.max_bad));
  const std::string size = "size (" + std::to_string(s.chain.out_h) + ", " + std::to_string(s.chain.out_w) + ")";
  check_output_size(s.chain.out_h, s.chain.out_w, size);
  // Named as given: mean[0] is the output's first channel.
  const std::array<float, 3> mean = in_channel_order(s.channels, s.chain.mean);
  const std::array<float, 3> std = in_channel_order(s.channels, s.chain.std);
  check_statistics({mean.begin(), mean.end()}, {std.begin(), std.end()}, 3, "");
  check_heatmap_labels(label_type, s.chain.heatmap);
  // The exact chain is the module functions' float32 values bit for bit.
  require(!s.chain.exact || s.dtype == image_dtype::float32,
          std::string("exact=True gives float32 images only, got dtype \"") +
              image_dtype_names[static_cast<std::size_t>(s.dtype)] + "\"");
  for (const chain_step& step : s.chain.steps) {
    require(!s.chain.exact || !fast_chain_only(step),
            "step " + step.name + " runs only in the fast chain: give exact=False (the default) to use it");
    require(label_type == DETECTION || !detection_only(step),
            "step " + step.name + " combines samples and their boxes: it needs a detection dataset (VOC, COCO or "
            "YOLO), not a classification one");
  }
  // Partners replay the steps before their combining step: chains of them
  // cost exponentially many loads, and nothing else would bound a sample.
  check_sample_pictures(s.chain.steps);
  check_resize(s);
  check_pool_and_cache(s);
  require(!s.chain.heatmap || (s.chain.out_h >= heatmap_downscale && s.chain.out_w >= heatmap_downscale),
          size + " is too small for heatmaps: each side must be at least HEATMAP_DOWNSCALE = " +
              std::to_string(heatmap_downscale) + " (one heatmap cell)");
}

}  // namespace vintrel
