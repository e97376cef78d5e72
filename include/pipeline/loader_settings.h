#pragma once

// The settings of a loader object besides its dataset, and the checks that
// refuse settings no loader can run with. Neither threads nor data: the
// engine (pipeline/loader_engine.h), the batches (loader_batch.h), their
// memory bound (batch_memory.h) and the keywords (loader_keywords.h) all
// read them from here.

#include <array>
#include <cstdint>

#include "data/box.h"
#include "pipeline/batch_arrays.h"
#include "pipeline/chain_settings.h"

namespace vintrel {

// What a loader does with a sample that cannot be loaded or prepared.
enum class error_policy {
  raise,    // the batch becomes an error naming every bad file
  skip,     // the sample is left out: the batch is smaller
  replace,  // the next good sample of the rank's order takes its place
};
// The keyword texts of the policies, in the enumeration's order.
inline constexpr std::array<const char*, 3> error_policy_names = {"raise", "skip", "replace"};

// How a loader's fast chain decodes a JPEG whose chain it can plan.
enum class decode_mode {
  // Plans the sample first (pipeline/sample_plan.h): decodes only the region
  // the chain keeps, at the largest DCT reduction that keeps it at or above
  // the output's resolution, and resamples it once.
  automatic,
  full,  // decodes every pixel at full resolution, then runs the steps
};
// The keyword texts of the modes, in the enumeration's order.
inline constexpr std::array<const char*, 2> decode_mode_names = {"auto", "full"};

// Where mosaic and mixup draw their partners from (pipeline/partner_pool.h).
enum class partner_origin {
  dataset,  // uniformly from every entry of the dataset, each loaded anew
  recent,   // from the pictures of the rank's own samples loaded most recently
};
// The keyword texts of the origins, in the enumeration's order.
inline constexpr std::array<const char*, 2> partner_origin_names = {"dataset", "recent"};
// The pictures a pool of recent pictures holds when partner_pool is not
// given.
constexpr int default_partner_pool = 64;

// Whether a loader keeps the pictures it loads (pipeline/picture_cache.h).
enum class cache_mode {
  none,  // it loads every picture from its file each time
  ram,   // it keeps them in memory, within cache_bytes
};
// The keyword texts of the modes but none (written None), in the
// enumeration's order after it.
inline constexpr std::array<const char*, 1> cache_mode_names = {"ram"};

// Everything a loader object is configured with, besides its dataset. A
// default-made one is what C++ callers start from: a given seed 0 and the
// module functions' chain (exact, no steps, no output size: see
// chain_settings). A loader object's keyword defaults are
// default_loader_arguments() (pipeline/loader_keywords.h).
struct loader_settings {
  int batch_size = 16;
  bool shuffle = true;
  std::uint64_t seed = 0;
  bool seed_given = true;  // false: `seed` was drawn (random_source::entropy_seed), not chosen
  int threads = 2;   // threads that load and prepare samples
  int prefetch = 5;  // batches prepared ahead
  chain_settings chain;
  image_layout layout = image_layout::nhwc;
  image_dtype dtype = image_dtype::float32;  // of the batches' images
  // Of the batches' images; chain.mean and chain.std stay per B, G, R
  // channel whatever the order (the chain normalises B, G, R pictures).
  image_channels channels = image_channels::bgr;
  bool drop_last = true;
  int rank = 0;
  int world_size = 1;
  error_policy on_error = error_policy::raise;
  long long max_bad = -1;  // bad samples tolerated under skip/replace; -1: any number
  decode_mode decode = decode_mode::automatic;  // the exact chain always decodes fully
  partner_origin partners = partner_origin::dataset;
  // The pictures of the pool partners="recent" draws from.
  int partner_pool = default_partner_pool;
  cache_mode cache = cache_mode::none;
  // The bytes cache="ram" keeps at most; -1: default_cache_bytes().
  long long cache_bytes = -1;
};

// Throws std::invalid_argument naming the value for settings no loader can
// run with: world_size > 1 with a drawn seed (ranks would not share one
// order; checked first), batch_size < 1, threads outside 1 .. 256, prefetch outside
// 1 .. 64, rank outside 0 .. world_size - 1, world_size < 1, an output size
// no image can have, a mean or std that is not finite or a std of 0 (or
// denormal; check_statistics, in the output's channel order), heatmaps for classification or with a side below
// heatmap_downscale (no heatmap cell), max_bad below -1, an exact chain with
// another dtype than float32 or with a step only the fast chain runs
// (random_resized_crop), a chain whose sample would load more than
// max_sample_pictures pictures (check_sample_pictures), a partner_pool
// below 1 or other than default_partner_pool with partners="dataset", a
// cache_bytes below -1 or given (not -1) without cache="ram".
void check_settings(const loader_settings& settings, LABEL_TYPE label_type);

}  // namespace vintrel
