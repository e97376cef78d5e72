#pragma once

// The way every sample of a loader's run goes: load, steps, write. Which
// way is decided once per run from its settings; a decode then says what it
// made of the picture (core/image_file.h's image_frame), and the steps and
// the writer follow that.
//
//            load (dataset::load_with)      steps                      write
//   whole:   the whole picture, full size   the chain's steps          final resize or fit
//   planned: what the sample's plan keeps,  the plan's boxes (the      as it is
//            at the output's size           picture is the output)
//   fitted:  each picture (the sample's,    the chain's steps; a       final resize or fit;
//            its partners') fitted where    sample still fitted:       as it is when fitted
//            fitted_frame says, else whole  the letterbox's padding
//
// A planned or fitted run still takes a picture the plan cannot serve (not
// a JPEG, or one the region decoder gives up on) the whole way: its decoder
// reports the whole picture, not a planned one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/image_file.h"
#include "data/data_class.h"
#include "dataset/dataset.h"
#include "pipeline/batch_arrays.h"
#include "pipeline/batch_writer.h"
#include "pipeline/chain_settings.h"
#include "pipeline/loader_settings.h"
#include "pipeline/output_fit.h"
#include "pipeline/partner_source.h"
#include "pipeline/picture_cache.h"

namespace vintrel {

// What the steps of a sample leave for the writer besides the sample.
struct shaped_sample {
  image_frame frame;       // as the decode reported it
  output_mapping mapping;  // what the final resize does to what the steps left
  // Detection: the boxes the fit delivers, not yet truncated to pixels.
  std::vector<box_corners> unrounded;
  // The picture is the output already (a planned one, or a fitted one the
  // steps padded), its boxes the output's: the writer finishes it as such.
  bool output = false;
};

class sample_route {
 public:
  // Planned when `settings` asks for decode="auto" and its chain is
  // plannable (chain_is_plannable); fitted when it asks for decode="auto"
  // with another chain that fits pictures (chain_fits_pictures: the fast
  // chain that letterboxes); whole otherwise.
  // Keeps a reference: `settings` must outlive the route, and `cache`
  // (cache="ram"; none otherwise) too.
  explicit sample_route(const loader_settings& settings, picture_cache* cache = nullptr);

  bool planned() const { return planned_; }
  // Whether pictures, partners included, are decoded fitted where
  // fitted_frame (pipeline/fitted_decoding.h) says.
  bool fits_pictures() const { return fitted_; }
  // The frame a sample of draw stream `seed` is fitted inside when it is not
  // planned (fitted_frame for the sample): nothing on a whole route, or
  // where the sample decodes whole.
  std::optional<cv::Size> sample_frame(std::uint64_t seed) const;
  // The frame the pool of recent pictures loads its pictures fitted inside:
  // a partner's of the chain's first combining step (which no draw
  // decides: no mosaic runs before it), nothing on a whole or planned
  // route. A partner that needs another frame is loaded anew.
  std::optional<cv::Size> pool_frame() const;
  picture_cache* cache() const { return cache_; }

  // Loads `entry` of `data` into `sample` (problems into the two lists, as
  // dataset::load_with does): on a planned route through a planned_decoder
  // seeded with `seed`, never cached (what it decodes depends on the
  // sample's draws); else through load_picture, fitted inside
  // sample_frame(seed), with the cache (so a sample's load is the load
  // partners and pools make of the same frame: they may share it). Returns
  // the decode's frame; nothing when the image did not decode.
  std::optional<image_frame> load(const dataset& data, std::size_t entry, data_class& sample,
                                  std::vector<std::string>& image_problems, std::vector<std::string>& label_problems,
                                  std::uint64_t seed) const;

  // The steps stage of a loaded sample (its draw stream seeded with `seed`
  // by the caller): the plan's boxes for a planned picture; otherwise the
  // chain's steps, partners drawn from `partners`, and then, for a sample
  // still fitted (its box frame set: nothing resized it), the letterbox's
  // padding and its boxes fitted from the whole picture's frame. Throws
  // what a step throws, sample_abandoned from a partner load included.
  shaped_sample steps(data_class& sample, const image_frame& frame, std::uint64_t seed,
                      partner_source& partners) const;

  // Writes the shaped sample into slot `slot` of `batch` under `name`, its
  // original size, mapping and unrounded boxes with it.
  void write(const batch_writer& writer, data_class& sample, shaped_sample&& shaped, prepared_batch& batch, int slot,
             const std::string& name) const;

 private:
  const chain_settings& chain_;
  bool planned_;
  bool fitted_;
  picture_cache* cache_;
};

}  // namespace vintrel
