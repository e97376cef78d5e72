#pragma once

// The pool partners="recent" draws the partners of mosaic and mixup from:
// the pictures of the rank's own samples loaded most recently, as loaded
// (load_picture: the whole picture, before any step).
//
// Which pictures are in the pool depends only on the rank's order of the
// epoch, its batch and the entries known to be bad, never on threads or
// timing:
// - The pool of a batch whose first sample is index s of the rank's order
//   holds the pictures of the `pool` indices before it, s - pool .. s - 1:
//   those of the batches prepared just before it, loaded before it starts.
// - While fewer than `pool` indices come before the batch (the first
//   batches of every epoch), it holds those of the first `pool` indices,
//   0 .. pool - 1: the batch itself and those after it. So every batch
//   draws from a full pool, the first one too.
// - An epoch starts its pool anew (a resumed epoch makes the pool of the
//   batch it resumes at by loading its pictures again).
// - A picture that did not load cleanly is not in the pool, nor one whose
//   entry is known to be bad when the batch starts (on_error="replace").
//   An index whose entry is known bad is not loaded for the pool.
//
// The pool holds at most `pool` pictures plus those of one batch (the
// batch's own, kept for the next pools), each as loaded: its bytes are at
// most (pool + batch_size) times the largest picture's (width x height x
// 3). Partners come only from the rank's share.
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
  bool clean() const { return frame && image_problems.empty() && label_problems.empty(); }
};

// Indices begin .. end - 1 of a rank's order.
struct index_range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool operator==(const index_range& other) const { return begin == other.begin && end == other.end; }
};

// The indices whose pictures make the pool of a batch that starts at
// index `first` of a rank's order of `length` samples (see above): `pool`
// indices, or the whole order when it is shorter.
index_range partner_window(std::size_t first, std::size_t length, std::size_t pool);

// Whether a run with `settings` draws partners from a pool: partners
// "recent" and a chain with a combining step that may fire (p above 0).
bool uses_partner_pool(const loader_settings& settings);

// Loads `entry` of `data` for a pool through load_picture (with `cache`,
// when given), its pixels kept once (keep_pixels_once). Its CPU time is
// charged to `stats` as a load without a sample (timed_load): the sample
// that uses the picture counts its own read.
loaded_picture load_pool_picture(const dataset& data, std::size_t entry, picture_cache* cache, loader_stats& stats);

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

  // Makes the pool of batch `b`: lets go of the pictures before its window,
  // loads those of the window it lacks (not those whose entry `known` says
  // is bad) on `workers`, and lists the clean ones. False when `queue` was
  // asked to stop before all were loaded (the pool is then unusable).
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
  const epoch_plan& plan_;
  const std::size_t batch_size_;
  const std::size_t pool_size_;
  const loader load_;
  std::map<std::size_t, loaded_picture> held_;  // by index; nodes stay put while others come and go
  std::vector<const loaded_picture*> pool_;
};

// Makes `sample`'s source image share its working image's pixels: a
// picture kept by a pool or a cache holds its pixels once (the load leaves
// the decoded pixels and a copy of them; no step reads the source).
void keep_pixels_once(data_class& sample);

}  // namespace vintrel
