#pragma once

// The pool partners="recent" draws the partners of mosaic and mixup from:
// the pictures of the rank's own samples loaded most recently, as loaded
// (load_picture: before any step; the whole picture, or on a route that
// fits pictures fitted inside sample_route::pool_frame).
//
// Which pictures are in the pool depends only on the rank's order of the
// epoch, its batch, the entries known to be bad when the batch starts and
// which pictures load cleanly, never on threads or timing. A picture is
// usable when it loads cleanly and its entry is not known to be bad
// (on_error="replace"); an index whose entry is known bad is not loaded.
// - The pool of a batch whose first sample is index s of the rank's order
//   holds the `pool` usable pictures nearest before it, going back from
//   s - 1: those of the batches prepared just before it, loaded before it
//   starts. A picture that does not load takes no place: the pool reaches
//   further back.
// - While fewer than `pool` usable pictures come before the batch (the
//   first batches of every epoch), it holds the first `pool` usable ones
//   of the order from index 0 on: the batch itself and those after it. So
//   every batch draws from a full pool, the first one too, and a pool is
//   empty only when no picture of the rank's order loads.
// - An epoch starts its pool anew (a resumed epoch makes the pool of the
//   batch it resumes at by loading its pictures again).
//
// The pool holds at most `pool` pictures, and keeps those of one batch more
// (the batch's own, for the next pools) and the pictures that failed
// between (without pixels); each as loaded, so its bytes are at most
// (pool + batch_size) times the largest picture's (width x height x 3).
// Partners come only from the rank's share.
//
// One producer thread owns a recent_pictures: prepare() and keep() run on
// it between batches; while a batch is prepared its worker threads only
// read (pool(), find()). It lives as long as its run and is freed with it.

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/image_file.h"
#include "data/data_class.h"
#include "dataset/dataset.h"
#include "pipeline/batch_queue.h"
#include "pipeline/epoch_plan.h"
#include "pipeline/known_bad.h"
#include "pipeline/loader_settings.h"
#include "pipeline/loader_stats.h"
#include "pipeline/picture_cache.h"
#include "pipeline/worker_pool.h"

namespace vintrel {

// One entry's load: what load_picture left.
struct loaded_picture {
  std::size_t entry = 0;
  data_class sample;
  std::vector<std::string> image_problems;
  std::vector<std::string> label_problems;
  std::optional<image_frame> frame;
  std::optional<cv::Size> fit;  // the frame it was loaded fitted inside; none: whole
  bool clean() const { return frame && image_problems.empty() && label_problems.empty(); }
};

// Whether a run with `settings` draws partners from a pool: partners
// "recent" and a chain with a combining step that may fire (p above 0).
bool uses_partner_pool(const loader_settings& settings);

// Loads `entry` of `data` for a pool through load_picture (fitted inside
// `fit` when given; with `cache`, when given), its pixels kept once
// (keep_pixels_once). Its CPU time is charged to `stats` as a load without
// a sample (timed_load): the sample that uses the picture counts its own
// read.
loaded_picture load_pool_picture(const dataset& data, std::size_t entry, picture_cache* cache, loader_stats& stats,
                                 std::optional<cv::Size> fit = std::nullopt);

class recent_pictures {
 public:
  // Loads one entry (load_pool_picture, or a test's own). Called on the
  // worker threads, concurrently.
  using loader = std::function<loaded_picture(std::size_t entry)>;

  // Over the rank's order of `plan` (kept by reference), batches of
  // `batch_size`, pools of `pool` pictures (both at least 1).
  recent_pictures(const epoch_plan& plan, std::size_t batch_size, std::size_t pool, loader load);
  recent_pictures(const recent_pictures&) = delete;
  recent_pictures& operator=(const recent_pictures&) = delete;

  // Makes the pool of batch `b` (see above), entries `known` bad left out:
  // loads the pictures it needs and lacks on `workers` (in rounds: each
  // round loads as many as the pool still lacks, until enough load
  // cleanly) and lets go of those before the pool's first. False when
  // `queue` was asked to stop first (the pool is then unusable).
  [[nodiscard]] bool prepare(std::size_t b, const known_bad_index& known, worker_pool& workers, batch_queue& queue);
  // The pool of the batch prepared last, in the order's order.
  const std::vector<const loaded_picture*>& pool() const { return pool_; }
  // The picture loaded for index `index` of the order, or null.
  const loaded_picture* find(std::size_t index) const;
  // Keeps `picture`, the load of index `index`, for the pools of later
  // batches (a picture the pool holds already stays as it is).
  void keep(std::size_t index, loaded_picture picture);
  // The pictures held (the pool's and those kept for later pools).
  std::size_t held() const { return held_.size(); }

 private:
  // Walks the rank's order back from index `first` - 1 to 0 (`back`) or
  // forward from 0, taking the indices of usable pictures into `chosen`
  // until it holds pool_size_; loads in rounds what it meets unloaded.
  // False on a stop.
  [[nodiscard]] bool gather(bool back, std::size_t first, const known_bad_index& known, worker_pool& workers,
                            batch_queue& queue, std::vector<std::size_t>& chosen);
  // Loads the pictures of `indices` on `workers`; false on a stop.
  [[nodiscard]] bool load(const std::vector<std::size_t>& indices, worker_pool& workers, batch_queue& queue);

  const epoch_plan& plan_;
  const std::size_t batch_size_;
  const std::size_t pool_size_;
  const loader load_;
  std::map<std::size_t, loaded_picture> held_;  // by index; nodes stay put while others come and go
  std::vector<const loaded_picture*> pool_;  // in the order's order
};

// Makes `sample`'s source image share its working image's pixels: a
// picture kept by a pool or a cache holds its pixels once (the load leaves
// the decoded pixels and a copy of them; no step reads the source).
void keep_pixels_once(data_class& sample);

}  // namespace vintrel
