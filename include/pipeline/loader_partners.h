#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dataset/dataset.h"
#include "pipeline/known_bad.h"
#include "pipeline/partner_source.h"

namespace vintrel {

// A partner that failed: its entry and its problems, one a line.
using partner_failure = std::pair<std::size_t, std::string>;

// The partners of one sample a loader prepares: loaded from `data` with the
// full decoder, or, when `fitted` (the loader's route fits pictures,
// pipeline/sample_route.h), through load_picture with each partner's
// fitted_frame (pipeline/fitted_decoding.h). Entries in `known` (the
// loader's known-bad entries, only read: the producer writes them between
// rounds, never while samples are prepared) and entries that already failed
// for this sample are not tried; every candidate that fails is appended to
// `failures` in the order tried, for the producer to record. So which
// partners a sample gets depends only on its seed and what was known
// before its round.
//
// Before each candidate is loaded (at every depth: a partner's own
// partners come from this source too) it asks `stopping`, when given; once
// that says yes, partner() throws sample_abandoned instead of loading, so a
// stop waits for at most the candidate being prepared, not for every load
// the sample has left.
class loader_partners : public partner_source {
 public:
  loader_partners(const dataset& data, const known_bad_index& known, std::vector<partner_failure>& failures,
                  std::function<bool()> stopping = nullptr, bool fitted = false)
      : data_(data), known_(known), failures_(failures), stopping_(std::move(stopping)), fitted_(fitted) {}

  std::size_t entries() const override { return data_.size(); }
  data_class partner(std::size_t entry, std::uint64_t seed, const chain_settings& chain, std::size_t steps) override;

 private:
  const dataset& data_;
  const known_bad_index& known_;
  std::vector<partner_failure>& failures_;
  const std::function<bool()> stopping_;
  const bool fitted_;
  std::set<std::size_t> failed_;  // entries that failed for this sample
};

}  // namespace vintrel
