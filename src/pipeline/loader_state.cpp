// A saved loader state: written (the configuration and the state as
// state_dict() hands it out) and checked before anything of it is used.

#include "pipeline/loader_state.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/errors.h"
#include "data/number_text.h"
#include "dataset/dataset.h"
#include "pipeline/chain_text.h"
#include "pipeline/loader_settings.h"

namespace vintrel {

namespace {

using kind = state_value::kind;

// The state's keys besides format and version, which are read first.
const std::vector<std::string> payload_keys = {"seed", "epoch", "batches_taken", "bad_samples", "known_bad", "config"};

// Names a value's kind as Python does, for error messages; a kind outside these seven shows
// v.text, or "another type" when that is empty.
std::string type_name(const state_value& v) {
  switch (v.type) {
    case kind::none: return "None";
    case kind::boolean: return "bool";
    case kind::integer: return "int";
    case kind::text: return "str";
    case kind::list: return "list";
    case kind::tuple: return "tuple";
    case kind::map: return "dict";
    default: return v.text.empty() ? "another type" : v.text;
  }
}

// A number as a message shows it: at most 40 digits.
std::string shown_digits(const std::string& digits) {
  // A 50-digit number shows as its first 20 digits, "...", its last 10 digits and " (50 digits)";
  // 40 digits or fewer show whole.
  return digits.size() <= 40 ? digits : digits.substr(0, 20) + "..." + digits.substr(digits.size() - 10) +
                                            " (" + std::to_string(digits.size()) + " digits)";
}

// A linear scan that returns the first member with this key, so with duplicate keys the first one
// wins; nullptr means absent.
const state_value* find_member(const state_value& map, const std::string& key) {
  for (const auto& [name, value] : map.members) {
    if (name == key) return &value;
  }
  return nullptr;
}

void require_kind(const state_value& v, kind wanted, const std::string& key, const char* what) {
  // A tuple serves wherever a list does.
  const bool same = v.type == wanted || (wanted == kind::list && v.type == kind::tuple);
  if (!same) throw wrong_type_error("the state's " + key + " must be " + what + ", not " + type_name(v));
}

// An integer from 0 to `max`.
std::uint64_t read_count(const state_value& v, const std::string& key, std::uint64_t max) {
  require_kind(v, kind::integer, key, "an int");
  std::uint64_t value = 0;
  const char* begin = v.text.data();
  const char* end = begin + v.text.size();
  // from_chars fails on trailing text such as "12a" (ptr != end) and on values beyond uint64
  // (result_out_of_range). The leading '-' check keeps negatives out as well, and with max 5 the
  // text "7" is rejected.
  const auto [ptr, error] = std::from_chars(begin, end, value);
  if (v.text.empty() || v.text[0] == '-' || error != std::errc() || ptr != end || value > max) {
    throw std::invalid_argument("the state's " + key + " = " + shown_digits(v.text) + " is outside 0 .. " +
                                std::to_string(max));
  }
  return value;
}

std::vector<std::pair<std::string, std::string>> read_bad_samples(const state_value& v) {
  // Each item must be a list or tuple of exactly two strs; the pairs keep the saved order.
  require_kind(v, kind::list, "bad_samples", "a list of (entry, problem) pairs");
  std::vector<std::pair<std::string, std::string>> bad;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const state_value& pair = v.items[i];
    const std::string key = "bad_samples[" + std::to_string(i) + "]";
    require_kind(pair, kind::list, key, "an (entry, problem) pair");
    if (pair.items.size() != 2) {
      throw std::invalid_argument("the state's " + key + " has " + std::to_string(pair.items.size()) +
                                  " items, not 2 (entry, problem)");
    }
    require_kind(pair.items[0], kind::text, key + "[0]", "a str");
    require_kind(pair.items[1], kind::text, key + "[1]", "a str");
    bad.emplace_back(pair.items[0].text, pair.items[1].text);
  }
  return bad;
}

std::vector<std::size_t> read_known_bad(const state_value& v, std::size_t dataset_size) {
  require_kind(v, kind::list, "known_bad", "a list of entry numbers");
  std::vector<std::size_t> known;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    const std::string key = "known_bad[" + std::to_string(i) + "]";
    // An empty dataset has no valid entry, and this check also keeps dataset_size - 1 from
    // wrapping around to the largest size_t.
    if (dataset_size == 0) throw std::invalid_argument("the state's " + key + " names an entry of an empty dataset");
    known.push_back(static_cast<std::size_t>(read_count(v.items[i], key, dataset_size - 1)));
  }
  // Sorted and deduplicated, so [3, 1, 3] becomes [1, 3].
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  return known;
}

std::vector<std::pair<std::string, std::string>> read_config(const state_value& v) {
  // Every value must be a str; keys keep the saved order and are passed through printable before
  // they appear in a message.
  require_kind(v, kind::map, "config", "a dict");
  std::vector<std::pair<std::string, std::string>> config;
  for (const auto& [key, value] : v.members) {
    require_kind(value, kind::text, "config[\"" + printable(key) + "\"]", "a str");
    config.emplace_back(key, value.text);
  }
  return config;
}

// The keys of this version the state lacks, its configuration's included.
std::vector<std::string> lacking_keys(const state_value& state, const std::vector<std::string>& config_keys) {
  std::vector<std::string> lacking;
  for (const std::string& key : payload_keys) {
    if (!find_member(state, key)) lacking.push_back(key);
  }
  // The configuration's keys are listed only when config is a dict; otherwise only the top-level
  // keys are reported.
  const state_value* config = find_member(state, "config");
  if (config && config->type == kind::map) {
    for (const std::string& key : config_keys) {
      if (!find_member(*config, key)) lacking.push_back("config[\"" + key + "\"]");
    }
  }
  return lacking;
}

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  // Joins with ", ": {"a", "b"} gives "a, b".
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Refuses a state that is no loader state of this version.
void check_format_and_version(const state_value& state, const std::vector<std::string>& config_keys) {
  // Checks in order: dict, then format, then version. Only after all three does parse_loader_state
  // look at the other keys.
  if (state.type != kind::map) throw wrong_type_error("a loader state is a dict, not " + type_name(state));
  const state_value* format = find_member(state, "format");
  if (!format) throw std::invalid_argument("the state has no \"format\": it is no vintrel loader state");
  if (format->type != kind::text || format->text != loader_state_format) {
    throw std::invalid_argument(std::string("the state's format is not \"") + loader_state_format +
                                "\": it is no vintrel loader state");
  }
  const state_value* version = find_member(state, "version");
  if (!version) throw std::invalid_argument("the state has no \"version\"");
  require_kind(*version, kind::integer, "version", "an int");
  const std::string current = std::to_string(loader_state_version);
  // Versions are compared as decimal text, not parsed. With current "3": "2" is older; "12" is
  // longer, so not older, and it differs, so it is reported as newer. A leading '-' always counts
  // as older.
  const bool older = version->text[0] == '-' || version->text.size() < current.size() ||
                     (version->text.size() == current.size() && version->text < current);
  if (older) {
    // An older state is explained by naming the keys this version expects that it does not have.
    const std::vector<std::string> lacking = lacking_keys(state, config_keys);
    throw std::invalid_argument(
        "the state comes from an older version of vintrel (state version " + shown_digits(version->text) +
        ", this version reads " + current + ")" + (lacking.empty() ? "" : " and lacks " + joined(lacking)) +
        ": it cannot continue the same batches; save a new state with this version");
  }
  if (version->text != current) {
    throw std::invalid_argument("the state comes from a newer version of vintrel (state version " +
                                shown_digits(version->text) + ", this version reads " + current + ")");
  }
}

}  // namespace

// Gives the value a configuration key had before it was saved at all; only "partners" has one, the
// first partner origin name. check_configuration_matches uses it when a saved configuration lacks
// the key.
std::optional<std::string> value_before_saved(const std::string& key) {
  // States written before the partners could come from a pool drew them
  // from the whole dataset.
  if (key == "partners") return std::string(partner_origin_names[0]);
  return std::nullopt;
}

const std::vector<std::string>& loader_state_keys() {
  // Built once on the first call: "format" and "version" first, then the payload keys, kept for
  // the rest of the run.
  static const std::vector<std::string>* const keys = [] {
    auto* all = new std::vector<std::string>{"format", "version"};
    all->insert(all->end(), payload_keys.begin(), payload_keys.end());
    return all;
  }();
  return *keys;
}

loader_state parse_loader_state(const state_value& state, std::size_t batches_per_epoch, std::size_t dataset_size,
                                const std::vector<std::string>& config_keys) {
  // The order matters. Format and version are checked first, so an older state gets the version
  // message instead of a missing-key one. Then every payload key must be present and no unknown
  // key may appear before any value is read.
  check_format_and_version(state, config_keys);
  for (const std::string& key : payload_keys) {
    if (!find_member(state, key)) throw std::invalid_argument("the state has no \"" + key + "\"");
  }
  const std::vector<std::string>& known_keys = loader_state_keys();
  for (const auto& [key, value] : state.members) {
    if (std::find(known_keys.begin(), known_keys.end(), key) == known_keys.end()) {
      throw std::invalid_argument("the state has an unknown key \"" + printable(key) + "\"");
    }
  }
  constexpr std::uint64_t any = std::numeric_limits<std::uint64_t>::max();
  loader_state read;
  read.seed = read_count(*find_member(state, "seed"), "seed", any);
  read.position.epoch = read_count(*find_member(state, "epoch"), "epoch", any);
  read.position.batches_taken =
      static_cast<std::size_t>(read_count(*find_member(state, "batches_taken"), "batches_taken", batches_per_epoch));
  read.bad_samples = read_bad_samples(*find_member(state, "bad_samples"));
  read.known_bad = read_known_bad(*find_member(state, "known_bad"), dataset_size);
  read.config = read_config(*find_member(state, "config"));
  return read;
}

namespace {

template <typename T>
std::string join_numbers(const std::array<T, 3>& values) {
  std::string text;
  // Each value goes through float and is joined with commas and no spaces.
  for (float v : values) text += (text.empty() ? "" : ",") + shown_number(v);
  return text;
}

const char* flag_text(bool flag) { return flag ? "true" : "false"; }

// Where partners come from: "dataset", or "recent:<pool>".
std::string partners_text(const loader_settings& s) {
  // With partners from the pool and partner_pool 8 this gives "recent:8"; from the dataset the
  // pool size is left out.
  if (s.partners == partner_origin::dataset) return partner_origin_names[0];
  return std::string(partner_origin_names[1]) + ":" + std::to_string(s.partner_pool);
}

state_value text_value(std::string text) {
  state_value v;
  v.type = kind::text;
  v.text = std::move(text);
  return v;
}

state_value integer_value(std::uint64_t number) {
  state_value v;
  v.type = kind::integer;
  v.text = std::to_string(number);
  return v;
}

state_value list_value(kind type, std::vector<state_value> items) {
  state_value v;
  v.type = type;
  v.items = std::move(items);
  return v;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> loader_configuration(const std::string& fingerprint,
                                                                      const std::vector<std::string>& classes,
                                                                      const loader_settings& s,
                                                                      const std::vector<chain_step>& next,
                                                                      const std::vector<chain_step>& later) {
  // Every value is text, so check_configuration_matches can compare a saved configuration with a
  // fresh one key by key as strings.
  return {{"dataset", fingerprint},
          // The class numbers of the labels follow the order of the names.
          {"classes", std::to_string(classes.size()) + ":" + digest_of_names(classes)},
          {"batch_size", std::to_string(s.batch_size)},
          {"size", std::to_string(s.chain.out_h) + "x" + std::to_string(s.chain.out_w)},
          {"heatmap", flag_text(s.chain.heatmap)},
          {"shuffle", flag_text(s.shuffle)},
          {"augment", steps_text(next)},
          {"augment_after", steps_text(later)},
          {"exact", flag_text(s.chain.exact)},
          // As the keywords give them: in the output's channel order.
          {"mean", join_numbers(in_channel_order(s.channels, s.chain.mean))},
          {"std", join_numbers(in_channel_order(s.channels, s.chain.std))},
          {"layout", image_layout_names[static_cast<std::size_t>(s.layout)]},
          {"dtype", image_dtype_names[static_cast<std::size_t>(s.dtype)]},
          {"channels", image_channels_names[static_cast<std::size_t>(s.channels)]},
          {"drop_last", flag_text(s.drop_last)},
          {"world_size", std::to_string(s.world_size)},
          {"on_error", error_policy_names[static_cast<std::size_t>(s.on_error)]},
          {"decode", decode_mode_names[static_cast<std::size_t>(s.decode)]},
          {"resize", resize_mode_names[static_cast<std::size_t>(s.chain.resize)]},
          // In the output's channel order, as the keyword gives it.
          {"pad_value", join_numbers(in_channel_order(s.channels, s.chain.pad))},
          {"crop_fraction", shown_number(s.chain.crop_fraction, double_digits)},
          {"partners", partners_text(s)}};
}

// Walks our keys only, so extra saved keys are ignored. "augment" is skipped when saved, and
// "augment_after" always. A missing key falls back to value_before_saved, else "(missing)"; a
// state without "partners" thus matches a loader drawing from the dataset. All differences are
// gathered into one error.
void check_configuration_matches(const std::vector<std::pair<std::string, std::string>>& ours,
                                 const std::vector<std::pair<std::string, std::string>>& saved) {
  std::string differences;
  for (const auto& [key, value] : ours) {
    auto found = std::find_if(saved.begin(), saved.end(), [&key = key](const auto& kv) { return kv.first == key; });
    if (key == "augment" && found != saved.end()) continue;  // adopted by restore(), not compared
    if (key == "augment_after") continue;                    // the same, and may be missing
    const std::optional<std::string> before = value_before_saved(key);
    const std::string theirs = found != saved.end() ? found->second : before ? *before : "(missing)";
    if (theirs == value) continue;
    differences += "\n  " + key + ": the state has " + printable(theirs) + ", this loader " + printable(value);
  }
  if (!differences.empty()) {
    throw std::invalid_argument("the state belongs to another loader configuration:" + differences);
  }
}

state_value loader_state_value(const loader_state& state) {
  std::vector<state_value> bad;
  for (const auto& [entry, problem] : state.bad_samples) {
    // Pairs are written as tuples; require_kind accepts a tuple wherever a list is wanted, so
    // parse_loader_state reads them back.
    bad.push_back(list_value(kind::tuple, {text_value(entry), text_value(problem)}));
  }
  std::vector<state_value> known;
  for (const std::size_t entry : state.known_bad) known.push_back(integer_value(entry));
  state_value config;
  config.type = kind::map;
  for (const auto& [key, value] : state.config) config.members.emplace_back(key, text_value(value));
  state_value out;
  out.type = kind::map;
  // Holds the keys parse_loader_state requires, with counts as integer text, so this value passes
  // its checks for the same dataset and batch count.
  out.members = {{"format", text_value(loader_state_format)},
                 {"version", integer_value(loader_state_version)},
                 {"seed", integer_value(state.seed)},
                 {"epoch", integer_value(state.position.epoch)},
                 {"batches_taken", integer_value(state.position.batches_taken)},
                 {"bad_samples", list_value(kind::list, std::move(bad))},
                 {"known_bad", list_value(kind::list, std::move(known))},
                 {"config", std::move(config)}};
  return out;
}

}  // namespace vintrel
