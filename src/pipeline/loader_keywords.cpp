/*
 * Holds the table of loader keywords and the helpers that write values as Python source. Each
 * table entry pairs a keyword with a setter, which applies a parsed keyword_value to a
 * loader_arguments, and a show function, which writes that argument back as Python text. A caller
 * starts from default_loader_arguments(), applies a setter for each keyword it was given, then
 * calls settle_loader_arguments() once. That last call refuses bad combinations, puts mean, std
 * and pad into B, G, R order, checks the settings and the batch memory, and draws a seed when none
 * was given. default_text() runs a keyword's show over fresh defaults, so help text and saved
 * configurations spell every value the same way.
 */
#include "pipeline/loader_keywords.h"

#include "data/random_source.h"
#include <cmath>
#include <stdexcept>

#include "core/errors.h"
#include "data/number_text.h"
#include "pipeline/batch_memory.h"
#include "pipeline/sample_chain.h"

namespace vintrel {

namespace {

// Python's spelling of each value.
std::string python_bool(bool value) { return value ? "True" : "False"; }

// Wraps the text in single quotes and puts a backslash before each backslash and each single
// quote, so it's becomes 'it\'s'.
std::string python_text(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// Appends ".0" only when shown_number's text has none of '.', 'e' or 'n', so the value always
// reads as a Python float: 2 gives "2.0", while "0.5" and "1e-05" stay as they are.
std::string python_number(double value) {
  const std::string text = shown_number(value);
  return text.find_first_of(".en") == std::string::npos ? text + ".0" : text;
}

// A triple equal to `named` is written as the module constant, for example vintrel.DEFAULT_MEAN.
// Any other triple becomes a tuple of three floats.
std::string python_numbers(const std::array<float, 3>& values, const std::array<float, 3>& named, const char* name) {
  if (values == named) return std::string("vintrel.") + name;
  return "(" + python_number(values[0]) + ", " + python_number(values[1]) + ", " + python_number(values[2]) + ")";
}

std::string python_pair(double low, double high) { return "(" + python_number(low) + ", " + python_number(high) + ")"; }

// A step takes one of three shapes, tested in this order: a step with amounts becomes (name, {key:
// amount, ...}); a step that is not fast_chain_only becomes (name, parameter); anything left is
// written as its resized-crop scale and ratio ranges.
std::string python_step(const chain_step& step) {
  const std::vector<step_amount> amounts = step_amounts(step);
  if (!amounts.empty()) {
    std::string mapping;
    for (const auto& [key, amount] : amounts) {
      mapping += (mapping.empty() ? "" : ", ") + python_text(key) + ": " + python_number(amount);
    }
    return "(" + python_text(step.name) + ", {" + mapping + "})";
  }
  if (!fast_chain_only(step)) return "(" + python_text(step.name) + ", " + python_number(step.parameter) + ")";
  const resized_crop_ranges& r = step.ranges;
  return "(" + python_text(step.name) + ", {'scale': " + python_pair(r.scale_low, r.scale_high) +
         ", 'ratio': " + python_pair(r.ratio_low, r.ratio_high) + "})";
}

// The producer's chain is tested first and written as True, and an empty chain is written as
// False, which matches the two flag forms the augment keyword accepts.
std::string python_steps(const std::vector<chain_step>& steps) {
  if (steps == producer_steps()) return "True";
  if (steps.empty()) return "False";
  std::string out = "[";
  for (const chain_step& step : steps) {
    // out holds just "[" until the first step is appended, so a separator only ever goes between
    // two steps.
    if (out.size() > 1) out += ", ";
    out += python_step(step);
  }
  return out + "]";
}

// One of `names` (the enumeration's values in order), or
// std::invalid_argument listing them.
template <typename Enum, std::size_t N>
Enum choice(const std::string& text, const char* keyword, const std::array<const char*, N>& names) {
  // The index of the matching name becomes the enumerator, which is why each names array must
  // follow its enumeration's order (see the static_asserts below).
  for (std::size_t i = 0; i < N; ++i) {
    if (text == names[i]) return static_cast<Enum>(i);
  }
  std::string known;
  for (std::size_t i = 0; i < N; ++i) {
    // Builds the list of accepted names for the message: for three names a, b, c it gives "a", "b"
    // or "c", with ", " between the earlier names and " or " before the last.
    known += std::string(i == 0 ? "" : i + 1 == N ? " or " : ", ") + "\"" + names[i] + "\"";
  }
  throw std::invalid_argument(std::string(keyword) + " must be " + known + ", got \"" + printable(text) + "\"");
}

// pad_value as given: one level 0 .. 255 for every channel, or three in the
// output's channel order (settle_loader_arguments turns them to B, G, R).
std::array<int, 3> pad_levels(const std::vector<double>& values) {
  // Any count other than one or three is refused before a value is read, so values[c] below never
  // reads past the end.
  if (values.size() != 1 && values.size() != 3) {
    throw std::invalid_argument("pad_value must be one level for every channel or three (one a channel), got " +
                                std::to_string(values.size()) + " numbers");
  }
  std::array<int, 3> levels{};
  for (std::size_t c = 0; c < 3; ++c) {
    // A single value is used for all three channels: [114] gives {114, 114, 114}.
    const double v = values[values.size() == 1 ? 0 : c];
    // The negated range test also refuses NaN, because every comparison with NaN is false. The
    // floor test refuses fractions such as 12.5.
    if (!(v >= 0 && v <= 255) || v != std::floor(v)) {
      throw std::invalid_argument("pad_value must be whole levels from 0 to 255, got " +
                                  shown_number(v, double_digits));
    }
    levels[c] = static_cast<int>(v);
  }
  return levels;
}

// A count that may be None: -1 for None; std::invalid_argument for one
// below 0.
long long count_or_none(const keyword_value& v, const char* keyword) {
  // None maps to -1. This is why record_bad treats a negative max_bad as having no limit.
  if (!v.is_none && v.integer < 0) {
    throw std::invalid_argument(std::string(keyword) + " must be None or at least 0, got " +
                                std::to_string(v.integer));
  }
  return v.is_none ? -1 : v.integer;
}

// Such a count as Python writes it.
std::string python_count(long long count) { return count < 0 ? std::string("None") : std::to_string(count); }

// Three equal levels are written as one number, so {114, 114, 114} becomes "114", which is the
// single-level form pad_value accepts.
std::string python_levels(const std::array<int, 3>& levels) {
  if (levels[0] == levels[1] && levels[1] == levels[2]) return std::to_string(levels[0]);
  return "(" + std::to_string(levels[0]) + ", " + std::to_string(levels[1]) + ", " + std::to_string(levels[2]) + ")";
}

// Pins the value of one enumerator in each enumeration, because choice() and the show functions
// index the name arrays by enumerator value.
static_assert(static_cast<int>(decode_mode::full) == 1, "the names follow the enumeration's order");
static_assert(static_cast<int>(partner_origin::recent) == 1, "the names follow the enumeration's order");
static_assert(static_cast<int>(resize_mode::cover) == 2, "the names follow the enumeration's order");
static_assert(static_cast<int>(image_layout::nchw) == 1 && static_cast<int>(error_policy::replace) == 2 &&
                  static_cast<int>(image_dtype::uint8) == 2 && static_cast<int>(image_channels::rgb) == 1,
              "the names follow the enumerations' order");

using arguments = loader_arguments;
using value = keyword_value;

// Each entry gives the name, the kind of value parsed, the constructors that accept it, the help
// text, the setter and the show function. The show functions write values that the matching setter
// can take back.
const std::vector<loader_keyword> table = {
    {"label_type", keyword_kind::label_type, voc_constructor | shards_constructor,
     "DETECTION (VOC XML annotations) or CLASSIFICATION (list lines 'name class'); shards: the manifest's when left out",
     [](arguments& a, const value& v) { a.label_type = static_cast<LABEL_TYPE>(v.integer); },
     [](const arguments& a) {
       // Any label type other than CLASSIFICATION is shown as DETECTION.
       return std::string(a.label_type == CLASSIFICATION ? "vintrel.CLASSIFICATION" : "vintrel.DETECTION");
     }},
    {"image_type", keyword_kind::text, voc_constructor, "the file ending of the images",
     [](arguments& a, const value& v) { a.voc.image_type = v.text; },
     [](const arguments& a) { return python_text(a.voc.image_type); }},
    {"label_postfix", keyword_kind::text, voc_constructor, "the file ending of the annotations",
     [](arguments& a, const value& v) { a.voc.label_postfix = v.text; },
     [](const arguments& a) { return python_text(a.voc.label_postfix); }},
    {"batch_size", keyword_kind::integer, every_constructor, "samples per batch",
     [](arguments& a, const value& v) { a.settings.batch_size = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.batch_size); }},
    {"size", keyword_kind::size, every_constructor, "the output (height, width)",
     [](arguments& a, const value& v) {
       // The pair is read as (height, width), the same order that the show function writes it.
       a.settings.chain.out_h = v.pair[0];
       a.settings.chain.out_w = v.pair[1];
     },
     [](const arguments& a) {
       return "(" + std::to_string(a.settings.chain.out_h) + ", " + std::to_string(a.settings.chain.out_w) + ")";
     }},
    {"heatmap", keyword_kind::flag, every_constructor, "the five centre-point heatmap targets (detection only)",
     [](arguments& a, const value& v) { a.settings.chain.heatmap = v.flag; },
     [](const arguments& a) { return python_bool(a.settings.chain.heatmap); }},
    {"shuffle", keyword_kind::flag, every_constructor, "a new order each epoch, from the seed and the epoch",
     [](arguments& a, const value& v) { a.settings.shuffle = v.flag; },
     [](const arguments& a) { return python_bool(a.settings.shuffle); }},
    {"seed", keyword_kind::seed, every_constructor, "the seed of every random draw; None takes one from the OS",
     [](arguments& a, const value& v) {
       // None clears seed_given and leaves seed at 0. settle_loader_arguments draws the real seed
       // later, and the show function still writes None afterwards, because seed_given stays
       // false.
       a.settings.seed_given = !v.is_none;
       a.settings.seed = v.is_none ? 0 : v.seed;
     },
     [](const arguments& a) { return a.settings.seed_given ? std::to_string(a.settings.seed) : std::string("None"); }},
    {"threads", keyword_kind::integer, every_constructor, "threads that load and prepare samples",
     [](arguments& a, const value& v) { a.settings.threads = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.threads); }},
    {"prefetch", keyword_kind::integer, every_constructor, "batches prepared ahead",
     [](arguments& a, const value& v) { a.settings.prefetch = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.prefetch); }},
    {"augment", keyword_kind::steps, every_constructor,
     "True: the producer's random chain; False: none; or a sequence of steps",
     [](arguments& a, const value& v) { a.settings.chain.steps = v.steps; },
     [](const arguments& a) { return python_steps(a.settings.chain.steps); }},
    {"exact", keyword_kind::flag, every_constructor,
     "True: the module functions' values bit for bit; False: resize in 8 bits first",
     [](arguments& a, const value& v) { a.settings.chain.exact = v.flag; },
     [](const arguments& a) { return python_bool(a.settings.chain.exact); }},
    {"mean", keyword_kind::numbers, every_constructor,
     "the normalisation mean per channel in the output's order (0..1 scale); RGB's default is DEFAULT_MEAN reversed",
     [](arguments& a, const value& v) {
       a.settings.chain.mean = v.numbers;
       // Records that mean was given, so settle_loader_arguments refuses it with uint8 and
       // reorders it for RGB. An untouched default is left alone.
       a.mean_given = true;
     },
     [](const arguments& a) { return python_numbers(a.settings.chain.mean, default_mean, "DEFAULT_MEAN"); }},
    {"std", keyword_kind::numbers, every_constructor,
     "the normalisation standard deviation per channel in the output's order; RGB's default is DEFAULT_STD reversed",
     [](arguments& a, const value& v) {
       a.settings.chain.std = v.numbers;
       // Plays the same role for std as mean_given does for mean.
       a.std_given = true;
     },
     [](const arguments& a) { return python_numbers(a.settings.chain.std, default_std, "DEFAULT_STD"); }},
    {"layout", keyword_kind::text, every_constructor, "'NHWC' or 'NCHW', the axes of batch.images",
     [](arguments& a, const value& v) { a.settings.layout = choice<image_layout>(v.text, "layout", image_layout_names); },
     [](const arguments& a) { return python_text(image_layout_names[static_cast<std::size_t>(a.settings.layout)]); }},
    {"dtype", keyword_kind::dtype, every_constructor,
     "'float32', 'float16' or 'uint8' (0..255, not normalised), or a NumPy dtype: batch.images' element type",
     [](arguments& a, const value& v) { a.settings.dtype = choice<image_dtype>(v.text, "dtype", image_dtype_names); },
     [](const arguments& a) { return python_text(image_dtype_names[static_cast<std::size_t>(a.settings.dtype)]); }},
    {"channels", keyword_kind::text, every_constructor, "'BGR' or 'RGB', the channel order of batch.images",
     [](arguments& a, const value& v) {
       // choice() throws std::invalid_argument for an unknown name, so a bad value leaves the
       // arguments unchanged.
       a.settings.channels = choice<image_channels>(v.text, "channels", image_channels_names);
     },
     [](const arguments& a) {
       return python_text(image_channels_names[static_cast<std::size_t>(a.settings.channels)]);
     }},
    {"drop_last", keyword_kind::flag, every_constructor, "leave out a last batch smaller than batch_size",
     [](arguments& a, const value& v) { a.settings.drop_last = v.flag; },
     [](const arguments& a) { return python_bool(a.settings.drop_last); }},
    {"rank", keyword_kind::integer, every_constructor, "this process's share of each epoch, from 0",
     [](arguments& a, const value& v) { a.settings.rank = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.rank); }},
    {"world_size", keyword_kind::integer, every_constructor, "the number of shares of each epoch",
     [](arguments& a, const value& v) { a.settings.world_size = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.world_size); }},
    {"on_error", keyword_kind::text, every_constructor, "what a bad sample does: 'raise', 'skip' or 'replace'",
     [](arguments& a, const value& v) { a.settings.on_error = choice<error_policy>(v.text, "on_error", error_policy_names); },
     [](const arguments& a) { return python_text(error_policy_names[static_cast<std::size_t>(a.settings.on_error)]); }},
    {"max_bad", keyword_kind::optional_integer, every_constructor,
     "bad samples tolerated under 'skip' and 'replace'; None: any number",
     [](arguments& a, const value& v) { a.settings.max_bad = count_or_none(v, "max_bad"); },
     [](const arguments& a) { return python_count(a.settings.max_bad); }},
    {"decode", keyword_kind::text, every_constructor,
     "'auto': decode only what the fast chain keeps, at a reduced size where it can; 'full': every pixel",
     [](arguments& a, const value& v) { a.settings.decode = choice<decode_mode>(v.text, "decode", decode_mode_names); },
     [](const arguments& a) { return python_text(decode_mode_names[static_cast<std::size_t>(a.settings.decode)]); }},
    {"resize", keyword_kind::text, every_constructor,
     "the final resize: 'stretch' (each axis to size), 'letterbox' (all of the picture, aspect kept, padded) or "
     "'cover' (the centre that fills size, aspect kept)",
     [](arguments& a, const value& v) { a.settings.chain.resize = choice<resize_mode>(v.text, "resize", resize_mode_names); },
     [](const arguments& a) {
       return python_text(resize_mode_names[static_cast<std::size_t>(a.settings.chain.resize)]);
     }},
    {"pad_value", keyword_kind::levels, every_constructor,
     "letterbox's pad: one level 0..255 for every channel, or three in the output's channel order",
     [](arguments& a, const value& v) { a.settings.chain.pad = pad_levels(v.reals); },
     [](const arguments& a) { return python_levels(a.settings.chain.pad); }},
    {"crop_fraction", keyword_kind::real, every_constructor,
     "cover's share of the covering scale's window, 0 < x <= 1 (0.875 at 224: resize to 256, centre-crop 224)",
     [](arguments& a, const value& v) { a.settings.chain.crop_fraction = v.real; },
     [](const arguments& a) { return python_number(a.settings.chain.crop_fraction); }},
    {"partners", keyword_kind::text, every_constructor,
     "where mosaic and mixup draw partners: 'dataset' (any entry, loaded anew) or 'recent' (this rank's "
     "partner_pool pictures loaded last)",
     [](arguments& a, const value& v) {
       a.settings.partners = choice<partner_origin>(v.text, "partners", partner_origin_names);
     },
     [](const arguments& a) {
       return python_text(partner_origin_names[static_cast<std::size_t>(a.settings.partners)]);
     }},
    {"partner_pool", keyword_kind::integer, every_constructor,
     "the pictures partners='recent' draws from: those of the rank's samples nearest before the batch",
     [](arguments& a, const value& v) { a.settings.partner_pool = static_cast<int>(v.integer); },
     [](const arguments& a) { return std::to_string(a.settings.partner_pool); }},
    {"cache", keyword_kind::optional_text, every_constructor,
     "'ram': keep each picture in memory after its first load (within cache_bytes); None: read it each time",
     [](arguments& a, const value& v) {
       // Only None or the text of cache_mode_names[0] is accepted. Any other text is refused here
       // rather than mapped to an enumerator.
       if (!v.is_none && v.text != cache_mode_names[0]) {
         throw std::invalid_argument("cache must be None or \"ram\", got \"" + printable(v.text) + "\"");
       }
       // Any accepted text selects ram, since it has already been checked against
       // cache_mode_names[0].
       a.settings.cache = v.is_none ? cache_mode::none : cache_mode::ram;
     },
     [](const arguments& a) {
       return a.settings.cache == cache_mode::none ? std::string("None") : python_text(cache_mode_names[0]);
     }},
    {"cache_bytes", keyword_kind::optional_integer, every_constructor,
     "the most bytes cache='ram' keeps; None: a quarter of the memory the process may have",
     [](arguments& a, const value& v) { a.settings.cache_bytes = count_or_none(v, "cache_bytes"); },
     [](const arguments& a) { return python_count(a.settings.cache_bytes); }},
    {"include_crowd", keyword_kind::explicit_flag, coco_constructor, "keep the annotations marked iscrowd",
     [](arguments& a, const value& v) { a.coco.include_crowd = v.flag; },
     [](const arguments& a) { return python_bool(a.coco.include_crowd); }},
    {"skip_empty", keyword_kind::explicit_flag, coco_constructor, "leave out the images without a box",
     [](arguments& a, const value& v) { a.coco.skip_empty = v.flag; },
     [](const arguments& a) { return python_bool(a.coco.skip_empty); }},
};

}  // namespace

// Returns the table itself, which is built once and lives for the whole program, so callers can
// keep references into it.
const std::vector<loader_keyword>& loader_keywords() { return table; }

loader_arguments default_loader_arguments() {
  loader_arguments a;
  // Every other keyword's default is its member's initialiser (the label
  // type, voc_paths, coco_options, loader_settings, chain_settings); these
  // four are a loader object's own, where a default-made chain is the
  // module functions' (exact, without steps or size) and a C++ caller's
  // seed is given.
  a.settings.chain.out_h = 640;
  // Width and height are both 640 by default, and the size keyword overrides them as a pair.
  a.settings.chain.out_w = 640;
  a.settings.chain.exact = false;
  // With the producer's chain as the default, python_steps shows augment's default as True.
  a.settings.chain.steps = producer_steps();
  a.settings.seed_given = false;  // seed=None
  return a;
}

// Builds fresh defaults on every call, so the text never reflects any caller's arguments.
std::string default_text(const loader_keyword& keyword) { return keyword.show(default_loader_arguments()); }

// Must run once, after every setter has been applied, because it applies in_channel_order to mean,
// std and pad. A second call would apply it again to values that are already in B, G, R order.
void settle_loader_arguments(loader_arguments& a) {
  // This test runs before any reordering and checks only the flags, so a mean or std equal to its
  // default is still refused with uint8. When both were given, the message names mean.
  if (a.settings.dtype == image_dtype::uint8 && (a.mean_given || a.std_given)) {
    throw std::invalid_argument(std::string(a.mean_given ? "mean" : "std") +
                                " was given with dtype \"uint8\", whose images are the pictures before "
                                "normalisation (0..255): normalise them where they are used, or choose "
                                "dtype \"float32\" or \"float16\"");
  }
  // The chain normalises B, G, R pictures: values given in RGB order are
  // turned round. The defaults are per B, G, R channel already, which is
  // how the defaults follow the order.
  if (a.mean_given) a.settings.chain.mean = in_channel_order(a.settings.channels, a.settings.chain.mean);
  if (a.std_given) a.settings.chain.std = in_channel_order(a.settings.channels, a.settings.chain.std);
  // Unlike mean and std, pad is put into channel order whether it was given or not, because
  // pad_levels keeps the levels in the caller's channel order.
  a.settings.chain.pad = in_channel_order(a.settings.channels, a.settings.chain.pad);
  // The settings are checked only after the reordering, so check_settings sees the same values the
  // chain will use.
  check_settings(a.settings, a.label_type);
  // Before the dataset is read: a loader too large for the machine is
  // refused at once, not at its first batch.
  check_batch_memory(a.settings);
  // The seed is drawn only after every check above has passed, so arguments that are refused never
  // draw one.
  if (!a.settings.seed_given) a.settings.seed = random_source::entropy_seed();
}

}  // namespace vintrel
