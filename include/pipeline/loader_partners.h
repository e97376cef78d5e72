#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "pipeline/batch_assembly.h"
#include "pipeline/known_bad.h"
#include "pipeline/partner_pool.h"
#include "pipeline/partner_source.h"
#include "pipeline/picture_cache.h"

namespace vintrel {

// A partner that failed: its entry and its problems, one a line.
using partner_failure = std::pair<std::size_t, std::string>;

// What the partner sources of a loader share: how they try candidates,
// and the frame a partner is fitted inside. When `fitted` (the loader's
// route fits pictures, pipeline/sample_route.h) a partner is the picture
// load_picture gives fitted inside its fitted_frame
// (pipeline/fitted_decoding.h), else the whole picture. Entries in `known` (the loader's known-bad entries, only read: the
// producer writes them between rounds, never while samples are prepared)
// and entries that already failed for this sample are not tried; every
// candidate that fails is appended to `failures` in the order tried, for
// the producer to record. So which partners a sample gets depends only on
// its seed and what was known before its round.
//
// Before each candidate is made (at every depth: a partner's own partners
// come from the same source) it asks `stopping`, when given; once that says
// yes, partner() throws sample_abandoned instead, so a stop waits for at
// most the candidate being prepared, not for every load the sample has
// left.
class loader_partner_trials : public partner_source {
 protected:
  loader_partner_trials(const known_bad_index& known, std::vector<partner_failure>& failures,
                        std::function<bool()> stopping, bool fitted)
      : known_(known), failures_(failures), stopping_(std::move(stopping)), fitted_(fitted) {}

  // The frame a partner drawn by step `steps` of `chain` with draw stream
  // `seed` is fitted inside; nothing: whole.
  std::optional<cv::Size> partner_frame(const chain_settings& chain, std::size_t steps, std::uint64_t seed) const;

  // The first of the candidates start, start + 1, ... (cyclic over
  // `count`) that prepares cleanly: made by make(candidate, trial) (which
  // loads it into the trial slot, problems included), its entry
  // entry_of(candidate), its stream seeded with `seed`, run through the
  // first `steps` steps of `chain`. Throws no_partner with `none` when
  // none does.
  data_class first_clean(std::size_t start, std::size_t count, const std::function<std::size_t(std::size_t)>& entry_of,
                         const std::function<void(std::size_t, sample_slot&)>& make, std::uint64_t seed,
                         const chain_settings& chain, std::size_t steps, const std::string& none);

 private:
  const known_bad_index& known_;
  std::vector<partner_failure>& failures_;
  const std::function<bool()> stopping_;
  const bool fitted_;
  std::set<std::size_t> failed_;  // entries that failed for this sample
};

// partners="dataset": the partners of one sample drawn over every entry of
// `data`, each loaded anew through load_picture (with `cache`, when
// given), fitted or whole as `fitted` says; a candidate that fails gives
// way to the next entry of the dataset.
class loader_partners : public loader_partner_trials {
 public:
  loader_partners(const dataset& data, const known_bad_index& known, std::vector<partner_failure>& failures,
                  std::function<bool()> stopping = nullptr, picture_cache* cache = nullptr, bool fitted = false)
      : loader_partner_trials(known, failures, std::move(stopping), fitted), data_(data), cache_(cache) {}

  std::size_t entries() const override { return data_.size(); }
  data_class partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain, std::size_t steps) override;

 private:
  const dataset& data_;
  picture_cache* const cache_;
};

// partners="recent": the partners of one sample drawn over the pictures of
// `pool` (recent_pictures::pool(), which must outlive the source and not
// change meanwhile), each a copy of the picture as loaded (its pixels
// shared, never written) when it was loaded fitted inside the partner's
// frame (loaded_picture::fit; always on a route that does not fit
// pictures), else its entry loaded anew from `data` through load_picture
// (with `cache`) fitted inside it; a candidate that fails gives way to the
// next picture of the pool. `data` may be null only when `fitted` is not
// set.
class pool_partners : public loader_partner_trials {
 public:
  pool_partners(const std::vector<const loaded_picture*>& pool, const known_bad_index& known,
                std::vector<partner_failure>& failures, std::function<bool()> stopping = nullptr,
                const dataset* data = nullptr, picture_cache* cache = nullptr, bool fitted = false)
      : loader_partner_trials(known, failures, std::move(stopping), fitted), pool_(pool), data_(data), cache_(cache) {}

  std::size_t entries() const override { return pool_.size(); }
  data_class partner(std::size_t picture, std::uint64_t seed, const chain_settings& chain,
                     std::size_t steps) override;

 private:
  const std::vector<const loaded_picture*>& pool_;
  const dataset* const data_;
  picture_cache* const cache_;
};

}  // namespace vintrel
