// The loader objects' keyword table: each keyword writes back (show) the
// value it stored (apply), refuses the values no loader takes, and the
// defaults settle into a loader that runs.

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "pipeline/loader_keywords.h"

using namespace vintrel;  // the table under test

namespace {

// Finds a keyword by scanning loader_keywords() and returning the first entry whose name matches.
// An unknown name throws logic_error, so a misspelt case fails loudly instead of reading some
// other entry.
const loader_keyword& keyword(const std::string& name) {
  for (const loader_keyword& k : loader_keywords()) {
    if (name == k.name) return k;
  }
  throw std::logic_error("no keyword " + name);
}

// One write-back case: the keyword to set, a filler that puts a value into the member of
// keyword_value that keyword reads, and the exact text show must return afterwards.
struct written_case {
  const char* name;
  std::function<void(keyword_value&)> fill;
  const char* text;  // as Python writes the value
};

TEST(LoaderKeywords, EachKeywordWritesTheValueItStored) {
  // Several keywords appear more than once to cover each shape: seed, max_bad and cache also take
  // None. An empty augment list shows False, producer_steps() shows True, and any other list is
  // spelled out. image_type checks that a quote inside the text is escaped. The seed is the
  // largest 64-bit unsigned value, which must print in full.
  const written_case cases[] = {
      {"label_type", [](keyword_value& v) { v.integer = CLASSIFICATION; }, "vintrel.CLASSIFICATION"},
      {"image_type", [](keyword_value& v) { v.text = "it's.png"; }, "'it\\'s.png'"},
      {"label_postfix", [](keyword_value& v) { v.text = ".txt"; }, "'.txt'"},
      {"batch_size", [](keyword_value& v) { v.integer = 3; }, "3"},
      {"size", [](keyword_value& v) { v.pair = {224, 320}; }, "(224, 320)"},
      {"heatmap", [](keyword_value& v) { v.flag = true; }, "True"},
      {"shuffle", [](keyword_value& v) { v.flag = false; }, "False"},
      {"seed", [](keyword_value& v) { v.seed = 18446744073709551615ull; }, "18446744073709551615"},
      {"seed", [](keyword_value& v) { v.is_none = true; }, "None"},
      {"threads", [](keyword_value& v) { v.integer = 7; }, "7"},
      {"prefetch", [](keyword_value& v) { v.integer = 9; }, "9"},
      {"augment", [](keyword_value& v) { v.steps = {}; }, "False"},
      {"augment", [](keyword_value& v) { v.steps = producer_steps(); }, "True"},
      {"augment", [](keyword_value& v) { v.steps = {make_step("random_blur", 5.0)}; }, "[('random_blur', 5.0)]"},
      {"exact", [](keyword_value& v) { v.flag = true; }, "True"},
      {"mean", [](keyword_value& v) { v.numbers = {0.5f, 0.25f, 1.0f}; }, "(0.5, 0.25, 1.0)"},
      {"std", [](keyword_value& v) { v.numbers = default_std; }, "vintrel.DEFAULT_STD"},
      {"layout", [](keyword_value& v) { v.text = "NCHW"; }, "'NCHW'"},
      {"channels", [](keyword_value& v) { v.text = "RGB"; }, "'RGB'"},
      {"drop_last", [](keyword_value& v) { v.flag = false; }, "False"},
      {"rank", [](keyword_value& v) { v.integer = 2; }, "2"},
      {"world_size", [](keyword_value& v) { v.integer = 4; }, "4"},
      {"on_error", [](keyword_value& v) { v.text = "replace"; }, "'replace'"},
      {"max_bad", [](keyword_value& v) { v.integer = 0; }, "0"},
      {"max_bad", [](keyword_value& v) { v.is_none = true; }, "None"},
      {"resize", [](keyword_value& v) { v.text = "letterbox"; }, "'letterbox'"},
      {"pad_value", [](keyword_value& v) { v.reals = {0}; }, "0"},
      {"pad_value", [](keyword_value& v) { v.reals = {1, 2, 255}; }, "(1, 2, 255)"},
      {"crop_fraction", [](keyword_value& v) { v.real = 0.875; }, "0.875"},
      {"partners", [](keyword_value& v) { v.text = "recent"; }, "'recent'"},
      {"partner_pool", [](keyword_value& v) { v.integer = 8; }, "8"},
      {"cache", [](keyword_value& v) { v.text = "ram"; }, "'ram'"},
      {"cache", [](keyword_value& v) { v.is_none = true; }, "None"},
      {"cache_bytes", [](keyword_value& v) { v.integer = 1000; }, "1000"},
      {"include_crowd", [](keyword_value& v) { v.flag = true; }, "True"},
      {"skip_empty", [](keyword_value& v) { v.flag = true; }, "True"},
  };
  for (const written_case& c : cases) {
    // Each case starts from fresh defaults, so a value stored by one case cannot carry into the
    // next.
    loader_arguments arguments = default_loader_arguments();
    // Only the member the filler sets is meant to matter for the keyword under test; the rest stay
    // default-constructed.
    keyword_value value;
    c.fill(value);
    keyword(c.name).apply(arguments, value);
    EXPECT_EQ(keyword(c.name).show(arguments), c.text) << c.name;
    // Every other keyword still shows its default.
    for (const loader_keyword& other : loader_keywords()) {
      // Converting c.name to std::string makes this a text comparison rather than a comparison of
      // pointers.
      if (other.name != std::string(c.name)) {
        // Checks that apply changed only its own keyword; default_text is the text each keyword
        // shows when left at its default.
        EXPECT_EQ(other.show(arguments), default_text(other)) << c.name;
      }
    }
  }
}

// A refused value, with the whole text the invalid_argument it raises must carry.
struct refused_case {
  const char* name;
  std::function<void(keyword_value&)> fill;
  const char* message;
};

TEST(LoaderKeywords, ValuesNoLoaderTakesAreRefusedByName) {
  // The layout case shows matching is case-sensitive. The three pad_value cases fail for different
  // reasons: two numbers is a wrong count, 256 is out of range, and 3.5 is not whole.
  const refused_case cases[] = {
      {"layout", [](keyword_value& v) { v.text = "nhwc"; }, "layout must be \"NHWC\" or \"NCHW\", got \"nhwc\""},
      {"on_error", [](keyword_value& v) { v.text = "ignore"; },
       "on_error must be \"raise\", \"skip\" or \"replace\", got \"ignore\""},
      {"max_bad", [](keyword_value& v) { v.integer = -1; }, "max_bad must be None or at least 0, got -1"},
      {"channels", [](keyword_value& v) { v.text = "RGBA"; }, "channels must be \"BGR\" or \"RGB\", got \"RGBA\""},
      {"resize", [](keyword_value& v) { v.text = "fit"; },
       "resize must be \"stretch\", \"letterbox\" or \"cover\", got \"fit\""},
      {"pad_value", [](keyword_value& v) { v.reals = {1, 2}; },
       "pad_value must be one level for every channel or three (one a channel), got 2 numbers"},
      {"pad_value", [](keyword_value& v) { v.reals = {256}; }, "pad_value must be whole levels from 0 to 255, got 256"},
      {"pad_value", [](keyword_value& v) { v.reals = {1, 2, 3.5}; },
       "pad_value must be whole levels from 0 to 255, got 3.5"},
      {"partners", [](keyword_value& v) { v.text = "nearby"; },
       "partners must be \"dataset\" or \"recent\", got \"nearby\""},
      {"cache", [](keyword_value& v) { v.text = "disk"; }, "cache must be None or \"ram\", got \"disk\""},
      {"cache_bytes", [](keyword_value& v) { v.integer = -1; }, "cache_bytes must be None or at least 0, got -1"},
  };
  for (const refused_case& c : cases) {
    loader_arguments arguments = default_loader_arguments();
    keyword_value value;
    c.fill(value);
    try {
      keyword(c.name).apply(arguments, value);
      // Reached only when apply returned normally. An exception of any type other than
      // invalid_argument escapes the loop and fails the test.
      ADD_FAILURE() << c.name << " took the value";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Runs whether or not apply threw: a refused value must leave the keyword showing its default.
    EXPECT_EQ(keyword(c.name).show(arguments), default_text(keyword(c.name))) << "refused, yet stored";
  }
}

TEST(LoaderKeywords, DefaultsSettleIntoALoaderAndADrawnSeed) {
  loader_arguments arguments = default_loader_arguments();
  // Settling must accept the untouched defaults.
  EXPECT_NO_THROW(settle_loader_arguments(arguments));
  loader_arguments other = default_loader_arguments();
  settle_loader_arguments(other);
  // The default seed is drawn when the arguments settle, so two settled copies of the defaults
  // should differ. They can agree only if two 64-bit draws happen to collide.
  EXPECT_NE(arguments.settings.seed, other.settings.seed) << "two draws of 64 bits agree";
}

TEST(LoaderKeywords, SettlingRefusesAShardedLoaderWithoutASeedAndBadSettings) {
  keyword_value two;
  two.integer = 2;
  loader_arguments sharded = default_loader_arguments();
  // A world_size of 2 shards the loader. With the seed still at its default, settling must throw,
  // since no seed was given.
  keyword("world_size").apply(sharded, two);
  EXPECT_THROW(settle_loader_arguments(sharded), std::invalid_argument);
  keyword_value seed;
  seed.seed = 9;
  // Once seed 9 is applied, the same arguments settle, and the given seed is kept rather than
  // replaced by a drawn one.
  keyword("seed").apply(sharded, seed);
  settle_loader_arguments(sharded);
  EXPECT_EQ(sharded.settings.seed, 9u);

  // zero is left default-constructed and applied to batch_size. apply is expected to take it
  // without throwing, and settling must refuse it.
  keyword_value zero;
  loader_arguments empty_batches = default_loader_arguments();
  keyword("batch_size").apply(empty_batches, zero);
  EXPECT_THROW(settle_loader_arguments(empty_batches), std::invalid_argument);
}

TEST(LoaderKeywords, SettlingRefusesBatchesNoMachineHasMemoryFor) {
  keyword_value huge;
  huge.integer = 1 << 30;  // 2^30 images of 640 x 640 floats a batch: 37 PB in 7 batches
  loader_arguments arguments = default_loader_arguments();
  keyword("batch_size").apply(arguments, huge);
  // The size check happens at settle time, not when batch_size is applied.
  try {
    settle_loader_arguments(arguments);
    ADD_FAILURE() << "batch_size 2^30 settled";
  } catch (const std::invalid_argument& error) {
    // From this message, the defaults give prefetch + 2 = 7, so prefetch is 5, and the size is
    // (640, 640). Only this prefix is compared; the memory figure after "need " is not pinned.
    const std::string start = "prefetch + 2 = 7 batches of batch_size 1073741824 at size (640, 640), float32, need ";
    EXPECT_EQ(std::string(error.what()).substr(0, start.size()), start);
  }
}

// The chain normalises B, G, R pictures: statistics given for an RGB output
// are turned round when the arguments settle, whatever order the keywords
// came in, and the defaults stay as they are (they are per B, G, R).
TEST(LoaderKeywords, SettlingPutsGivenStatisticsInTheChainsOrder) {
  keyword_value rgb;
  rgb.text = "RGB";
  keyword_value given;
  given.numbers = {0.1f, 0.2f, 0.3f};
  // Covers both orders of applying channels and mean, so the reversal must not depend on which
  // keyword came first.
  for (const bool channels_first : {true, false}) {
    loader_arguments a = default_loader_arguments();
    if (channels_first) keyword("channels").apply(a, rgb);
    keyword("mean").apply(a, given);
    if (!channels_first) keyword("channels").apply(a, rgb);
    settle_loader_arguments(a);
    // With RGB output, the given mean (0.1, 0.2, 0.3) settles as (0.3, 0.2, 0.1). The std, left at
    // its default, is not reversed.
    EXPECT_EQ(a.settings.chain.mean, (std::array<float, 3>{0.3f, 0.2f, 0.1f})) << channels_first;
    EXPECT_EQ(a.settings.chain.std, default_std) << channels_first;
  }
  // Without channels applied, the given mean settles exactly as given.
  loader_arguments bgr = default_loader_arguments();
  keyword("mean").apply(bgr, given);
  settle_loader_arguments(bgr);
  EXPECT_EQ(bgr.settings.chain.mean, given.numbers);
}

}  // namespace
