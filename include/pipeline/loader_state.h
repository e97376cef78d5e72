#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vintrel {

struct chain_step;
struct loader_settings;

// Where a loader stands: saved in a checkpoint and restored to continue an
// epoch with the same batches.
struct loader_position {
  std::uint64_t epoch = 0;
  std::size_t batches_taken = 0;  // batches (error entries included) already handed out
};

// Everything a saved loader state holds (Loader.state_dict()).
struct loader_state {
  std::uint64_t seed = 0;
  loader_position position;
  std::vector<std::pair<std::string, std::string>> bad_samples;  // (entry name, problem)
  std::vector<std::size_t> known_bad;                            // entries, ascending
  std::vector<std::pair<std::string, std::string>> config;       // loader_configuration()
};

// The state's "format" and "version"; states of other versions are refused.
constexpr const char* loader_state_format = "vintrel-loader-state";
constexpr int loader_state_version = 3;

// A value of a saved state as it came from Python, before any check (the
// bindings convert without judging, the checks below judge), or as
// loader_state_value() writes it for Python.
struct state_value {
  // A tuple is read wherever a list is (the bindings read both as a list);
  // the writer makes the (entry, problem) pairs tuples.
  enum class kind { none, boolean, integer, real, text, list, tuple, map, other };
  kind type = kind::other;
  // integer: its decimal digits, with a leading '-' when negative; text:
  // its bytes; other kinds: the Python type's name, for messages.
  std::string text;
  bool flag = false;                                          // boolean
  std::vector<state_value> items;                             // list, tuple
  std::vector<std::pair<std::string, state_value>> members;   // map: keys as text
};

// The keys of a state of this version, in the order state_dict() writes them.
const std::vector<std::string>& loader_state_keys();

// Checks a saved state and reads it. The loader restoring it has
// `batches_per_epoch` batches an epoch over `dataset_size` entries, and
// `config_keys` are the keys of its configuration.
//
// Throws wrong_type_error (TypeError) naming the key for a value of the
// wrong type (a bool or float where an integer belongs, None, text for a
// number, ...), and std::invalid_argument (ValueError) naming the key for:
// a state that is no loader state (format), a state of an older version (the
// message lists the keys it lacks) or a newer one, a missing or unknown key,
// a number out of range (seed and epoch 0 .. 2^64 - 1, batches_taken
// 0 .. batches_per_epoch, known_bad entries 0 .. dataset_size - 1). Whether
// the configuration matches is loader_engine::check_configuration's affair.
loader_state parse_loader_state(const state_value& state, std::size_t batches_per_epoch, std::size_t dataset_size,
                                const std::vector<std::string>& config_keys);

// What a saved state must match to be restored by a loader with `settings`
// over a dataset of `fingerprint` (dataset::fingerprint) and `classes`, as
// (key, value) texts: the dataset's fingerprint, its classes (count and
// digest_of_names) and every setting that changes batches (not the seed,
// which a state carries, nor threads, prefetch, rank or the cache, which
// change no batch of a rank), numbers exact (shown_number); "partners" is
// "dataset" or "recent:<partner_pool>". "augment" is the chain
// `next` (the one the next start takes), "augment_after" the chain `later`
// (the starts after it), both as steps_text writes them.
std::vector<std::pair<std::string, std::string>> loader_configuration(const std::string& fingerprint,
                                                                      const std::vector<std::string>& classes,
                                                                      const loader_settings& settings,
                                                                      const std::vector<chain_step>& next,
                                                                      const std::vector<chain_step>& later);

// The value a configuration key takes in states written before it was
// saved, when such states may be restored: "dataset" for "partners" (they
// drew partners from the whole dataset); nothing for every other key.
std::optional<std::string> value_before_saved(const std::string& key);

// Throws std::invalid_argument naming every key of `ours` whose value in
// `saved` differs (or is missing there, unless value_before_saved gives it
// a value, which is compared), both values printable. The chains
// ("augment", "augment_after") are not compared: they are state that
// set_steps() changes, and restore() adopts the saved ones
// ("augment_after" may be missing).
void check_configuration_matches(const std::vector<std::pair<std::string, std::string>>& ours,
                                 const std::vector<std::pair<std::string, std::string>>& saved);

// The state as Loader.state_dict() hands it out: a map of
// loader_state_keys() in order (format, version, seed, epoch,
// batches_taken, bad_samples as (entry, problem) tuples, known_bad,
// config as a map of texts), integers as decimal digits. parse_loader_state
// reads it back as it is.
state_value loader_state_value(const loader_state& state);

}  // namespace vintrel
