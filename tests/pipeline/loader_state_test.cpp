// A saved loader state as the core writes it (loader_state_value) is what
// its reader takes back unchanged, key for key and in the order
// loader_state_keys() gives; and the configuration names every setting
// that changes batches.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dataset/dataset.h"  // digest_of_names
#include "pipeline/chain_text.h"
#include "pipeline/loader_settings.h"
#include "pipeline/loader_state.h"
#include "pipeline/sample_chain.h"

using namespace vintrel;  // the unit under test

namespace {

using kind = state_value::kind;

// Every field is set away from its default, so a round trip that dropped or reset any of them
// would show; the seed is the largest 64-bit value and one bad-sample name carries an escaped raw
// byte.
loader_state example_state() {
  loader_state state;
  state.seed = 18446744073709551615ull;  // 2^64 - 1: every digit must survive
  state.position = {7, 3};
  state.bad_samples = {{"a\xff.jpg", "cannot decode"}, {"b.jpg", "no boxes"}};
  state.known_bad = {2, 9};
  state.config = {{"dataset", "voc:3:abc"}, {"augment", "random_blur(7)"}};
  return state;
}

// The state is written, its keys are checked against loader_state_keys() in order, then it is read
// back and compared field by field.
TEST(LoaderState, TheWrittenStateReadsBackAsItWas) {
  const loader_state state = example_state();
  const state_value written = loader_state_value(state);
  ASSERT_EQ(written.type, kind::map);
  std::vector<std::string> keys;
  for (const auto& member : written.members) keys.push_back(member.first);
  EXPECT_EQ(keys, loader_state_keys());
  // The pairs are tuples, as Python's state_dict() has always given them.
  const state_value& bad = written.members[5].second;
  ASSERT_EQ(bad.items.size(), 2u);
  EXPECT_EQ(bad.items[0].type, kind::tuple);

  // The last argument lists the configuration keys the reader expects, the same two that
  // example_state puts in its config.
  const loader_state read = parse_loader_state(written, 10, 12, {"dataset", "augment"});
  EXPECT_EQ(read.seed, state.seed);
  EXPECT_EQ(read.position.epoch, state.position.epoch);
  EXPECT_EQ(read.position.batches_taken, state.position.batches_taken);
  EXPECT_EQ(read.bad_samples, state.bad_samples);
  EXPECT_EQ(read.known_bad, state.known_bad);
  EXPECT_EQ(read.config, state.config);
}

// The reader accepts a tuple wherever a list is written, but a map must stay a map, and the
// refusal names the type it found.
TEST(LoaderState, ATupleIsReadWhereAListIsButNotWhereAMapIs) {
  state_value written = loader_state_value(example_state());
  written.members[5].second.type = kind::tuple;  // bad_samples as a tuple of pairs
  EXPECT_EQ(parse_loader_state(written, 10, 12, {"dataset", "augment"}).bad_samples.size(), 2u);
  // Index 7 is the config under the same key order.
  written.members[7].second.type = kind::tuple;  // config
  try {
    parse_loader_state(written, 10, 12, {"dataset", "augment"});
    ADD_FAILURE() << "a tuple was read as the config";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "the state's config must be a dict, not tuple");
  }
}

// The configuration is compared as text, so numbers must print exactly: 0.3f has no exact float
// form and prints with nine significant digits as 0.300000012, and the channel order is flipped to
// the output's RGB before writing.
TEST(LoaderState, TheConfigurationWritesNumbersExactlyAndInTheOutputsChannelOrder) {
  loader_settings s;
  s.chain.out_h = 48;
  s.chain.out_w = 64;
  s.chain.mean = {0.1f, 0.2f, 0.3f};  // B, G, R inside
  s.chain.pad = {1, 2, 3};
  s.chain.crop_fraction = 0.875;
  s.channels = image_channels::rgb;
  const std::vector<chain_step> next = {make_step("random_blur", 5.0)};
  // The two trailing arguments are the augment steps and the after-steps; an empty list is written
  // as an empty string.
  const auto config = loader_configuration("named:4", {"cat", "dog"}, s, next, {});
  // An absent key yields "(missing)", which no expected value equals, so the check fails instead
  // of passing silently.
  auto value = [&](const std::string& key) {
    for (const auto& [k, v] : config) {
      if (k == key) return v;
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(value("dataset"), "named:4");
  // The class entry is the count of names, here 2, followed by the digest of the names.
  EXPECT_EQ(value("classes"), "2:" + digest_of_names({"cat", "dog"}));
  EXPECT_EQ(value("size"), "48x64");
  EXPECT_EQ(value("mean"), "0.300000012,0.200000003,0.100000001");  // R, G, B as given
  EXPECT_EQ(value("pad_value"), "3,2,1");
  EXPECT_EQ(value("crop_fraction"), "0.875");
  EXPECT_EQ(value("augment"), steps_text(next));
  EXPECT_EQ(value("augment_after"), "");
  EXPECT_EQ(value("channels"), "RGB");
  // A state of the same loader matches; one setting changed is named.
  EXPECT_NO_THROW(check_configuration_matches(config, config));
  // Only size is changed, so the refusal must name that one key and no other.
  auto other = config;
  for (auto& [k, v] : other) {
    if (k == "size") v = "64x64";
  }
  try {
    check_configuration_matches(config, other);
    ADD_FAILURE() << "another size matched";
  } catch (const std::invalid_argument& error) {
    // Each differing key is reported with the state's value first and this loader's second.
    EXPECT_EQ(std::string(error.what()),
              "the state belongs to another loader configuration:\n  size: the state has 64x64, this loader 48x64");
  }
}

// A configuration missing the partners key is read as partners drawn from the dataset, so it
// matches that default and is refused against a recent-partner loader.
TEST(LoaderState, AStateSavedBeforeThePartnersWereDrewThemFromTheDataset) {
  loader_settings dataset_partners;
  loader_settings recent = dataset_partners;
  recent.partners = partner_origin::recent;
  recent.partner_pool = 16;
  // Changing cache leaves the configuration as it was, so partners, written "recent:16" with the
  // pool size, is the only key that differs.
  recent.cache = cache_mode::ram;  // no part of the configuration
  const auto with_dataset = loader_configuration("named:4", {}, dataset_partners, {}, {});
  const auto with_recent = loader_configuration("named:4", {}, recent, {}, {});
  auto older = with_dataset;
  // Removing the partners key with erase-remove imitates a state written before that key existed.
  older.erase(std::remove_if(older.begin(), older.end(), [](const auto& kv) { return kv.first == "partners"; }),
              older.end());
  // Exactly one key must have been removed, or the checks below would be testing something else.
  ASSERT_EQ(older.size() + 1, with_dataset.size());
  EXPECT_NO_THROW(check_configuration_matches(with_dataset, older));
  try {
    check_configuration_matches(with_recent, older);
    ADD_FAILURE() << "a state without partners matched partners=\"recent\"";
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "the state belongs to another loader configuration:\n"
                                         "  partners: the state has dataset, this loader recent:16");
  }
}

}  // namespace
