/*
 * Builds a vintrel::loader_settings from a Python keyword dict in a fixed order, checking every
 * value with the GIL held. settings_from_keywords pulls each known key out of the dict with
 * take_keyword, which substitutes a default when the key is absent. It converts the value with a
 * per-type helper, then refuses any keys that remain and passes the result to
 * vintrel::check_settings. Defaults are Python objects, so they go through the same converters as
 * the caller's values. The helpers keep the usual rules: a bool is never an int, a str is never a
 * sequence, a wrong type is TypeError and an out-of-range value is ValueError.
 */
#include "loader_keywords.h"

#include <limits>
#include <optional>

#include <pybind11/stl.h>

#include "core/errors.h"
#include "data/random_source.h"
#include "names.h"

namespace py = pybind11;

namespace {

[[noreturn]] void type_error(const std::string& what, const std::string& expected, const py::handle& got) {
  throw py::type_error(what + " must be " + expected + ", got " + std::string(py::str(py::type::of(got).attr("__name__"))));
}

bool is_int(const py::handle& value) {
  return !py::isinstance<py::bool_>(value) && (py::isinstance<py::int_>(value) || py::hasattr(value, "__index__"));
}

long long int_argument(const py::object& value, const char* what) {
  if (!is_int(value)) type_error(what, "an int", value);
  try {
    return py::int_(value).cast<long long>();
  } catch (const py::cast_error&) {
    throw py::value_error(std::string(what) + " " + std::string(py::str(value)) + " is out of range");
  }
}

int small_int_argument(const py::object& value, const char* what) {
  const long long v = int_argument(value, what);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw py::value_error(std::string(what) + " " + std::to_string(v) + " is out of range");
  }
  return static_cast<int>(v);
}

// The seed, or one drawn for None (`given` false then).
std::uint64_t seed_argument(const py::object& value, bool& given) {
  given = !value.is_none();
  if (!given) return vintrel::random_source::entropy_seed();
  if (!is_int(value)) type_error("seed", "an int or None", value);
  const py::int_ number(value);
  // The range is compared on Python ints before the cast, so -1 or 2**64 gets the seed-specific
  // ValueError.
  if (number < py::int_(0) || number > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    throw py::value_error("seed must be from 0 to 2**64 - 1, got " + std::string(py::str(value)));
  }
  return number.cast<std::uint64_t>();
}

std::array<float, 3> three_numbers(const py::object& value, const char* what) {
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value)) {
    type_error(what, "a sequence of three numbers", value);
  }
  const py::sequence items = value;
  if (items.size() != 3) {
    throw py::value_error(std::string(what) + " must have three values (B, G, R), got " + std::to_string(items.size()));
  }
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const py::object item = items[c];
    // Takes floats, int-likes and __float__ objects but never a bool. Each value is narrowed from
    // double to float.
    if (py::isinstance<py::bool_>(item) || !(py::isinstance<py::float_>(item) || is_int(item) || py::hasattr(item, "__float__"))) {
      type_error(std::string(what) + "[" + std::to_string(c) + "]", "a number", item);
    }
    out[c] = static_cast<float>(item.cast<double>());
  }
  return out;
}

// (height, width) from a pair of ints.
void size_argument(const py::object& value, vintrel::chain_settings& chain) {
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value) || py::len(value) != 2) {
    type_error("size", "a (height, width) pair of ints", value);
  }
  const py::sequence pair = value;
  // Writes straight into the chain, height first. Each half must fit in int.
  chain.out_h = small_int_argument(pair[0], "size[0] (height)");
  chain.out_w = small_int_argument(pair[1], "size[1] (width)");
}

// Only a bare name or (name, number) is accepted here. A mapping parameter is TypeError, because
// only a float or an int-like passes the parameter test.
vintrel::chain_step step_argument(const py::handle& item) {
  if (py::isinstance<py::str>(item)) return vintrel::make_step(item.cast<std::string>());
  if (py::isinstance<py::tuple>(item) && py::len(item) == 2 && py::isinstance<py::str>(item[py::int_(0)])) {
    const py::object parameter = item[py::int_(1)];
    if (py::isinstance<py::bool_>(parameter) || !(py::isinstance<py::float_>(parameter) || is_int(parameter))) {
      type_error("the parameter of step " + item[py::int_(0)].cast<std::string>(), "a number", parameter);
    }
    return vintrel::make_step(item[py::int_(0)].cast<std::string>(), parameter.cast<double>());
  }
  type_error("an augment step", "a step name or a (name, parameter) tuple", item);
}

std::vector<vintrel::chain_step> augment_argument(const py::object& value) {
  if (py::isinstance<py::bool_>(value)) {
    // True gives the producer's chain and False none. A str such as "flip" is refused rather than
    // split into letters.
    return value.cast<bool>() ? vintrel::producer_steps() : std::vector<vintrel::chain_step>();
  }
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value)) {
    type_error("augment", "True, False or a sequence of step names", value);
  }
  std::vector<vintrel::chain_step> steps;
  for (const py::handle& item : py::sequence(value)) steps.push_back(step_argument(item));
  return steps;
}

vintrel::image_layout layout_argument(const py::object& value) {
  const std::string text = text_argument(value, "layout");
  // Matching is exact and case-sensitive, so "nhwc" is ValueError.
  if (text == "NHWC") return vintrel::image_layout::nhwc;
  if (text == "NCHW") return vintrel::image_layout::nchw;
  throw py::value_error("layout must be \"NHWC\" or \"NCHW\", got \"" + vintrel::printable(text) + "\"");
}

vintrel::error_policy policy_argument(const py::object& value) {
  const std::string text = text_argument(value, "on_error");
  // Only these three exact spellings are accepted; anything else is ValueError quoting the
  // printable text.
  if (text == "raise") return vintrel::error_policy::raise;
  if (text == "skip") return vintrel::error_policy::skip;
  if (text == "replace") return vintrel::error_policy::replace;
  throw py::value_error("on_error must be \"raise\", \"skip\" or \"replace\", got \"" + vintrel::printable(text) + "\"");
}

}  // namespace

// Removes the key as it reads it, so once every known key has been taken only unknown ones remain.
// When the key is absent, the fallback is returned untouched.
py::object take_keyword(py::dict& keywords, const char* key, py::object fallback) {
  if (!keywords.contains(key)) return fallback;
  py::object value = keywords[key];
  PyDict_DelItemString(keywords.ptr(), key);
  return value;
}

void refuse_unknown_keywords(const py::dict& keywords) {
  for (const auto& item : keywords) {
    // Throws on the first remaining key, so only one unknown keyword is ever named.
    throw py::type_error("Loader() got an unexpected keyword argument '" + std::string(py::str(item.first)) + "'");
  }
}

bool bool_argument(const py::object& value, const char* what) {
  // NumPy's bool scalar is matched by class name without importing NumPy. py::bool_ then takes its
  // truth value.
  const bool numpy_bool = py::type::of(value).attr("__name__").cast<std::string>() == "bool_" ||
                          py::type::of(value).attr("__name__").cast<std::string>() == "bool";
  if (!py::isinstance<py::bool_>(value) && !numpy_bool) type_error(what, "a bool", value);
  return py::bool_(value);
}

std::string text_argument(const py::object& value, const char* what) {
  if (!py::isinstance<py::str>(value)) type_error(what, "a str", value);
  const std::string text = value.cast<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " contains a NUL character: \"" + vintrel::printable(text) + "\"");
  }
  return text;
}

// A PathLike that returns bytes is refused by the str check after os.fspath.
std::string path_argument(const py::object& value, const char* what) {
  if (!py::isinstance<py::str>(value) && !py::hasattr(value, "__fspath__")) {
    type_error(what, "a str or os.PathLike path", value);
  }
  const py::object path = py::module_::import("os").attr("fspath")(value);
  if (!py::isinstance<py::str>(path)) type_error(what, "a str or os.PathLike path", path);
  // The bytes os.fsencode gives: a name os.fsdecode made from bytes that are
  // not UTF-8 opens the file it came from.
  const std::string text = name_from_python(path, what);
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " contains a NUL character: \"" + vintrel::printable(text) + "\"");
  }
  return text;
}

LABEL_TYPE label_type_argument(const py::object& value) {
  if (!py::isinstance(value, py::module_::import("vintrel").attr("LABEL_TYPE"))) {
    type_error("label_type", "vintrel.DETECTION or vintrel.CLASSIFICATION", value);
  }
  // The instance's .value is range-checked, so only the two named members get through.
  const int number = py::int_(value.attr("value")).cast<int>();
  if (number != CLASSIFICATION && number != DETECTION) {
    throw py::value_error("label_type " + std::to_string(number) + " is neither DETECTION nor CLASSIFICATION");
  }
  return static_cast<LABEL_TYPE>(number);
}

vintrel::loader_settings settings_from_keywords(py::dict& kw, LABEL_TYPE label_type) {
  vintrel::loader_settings s;
  // Keys are taken in the order written below, so with several bad values the earliest line's
  // error wins. For example, batch_size=True together with size="x" reports batch_size.
  s.batch_size = small_int_argument(take_keyword(kw, "batch_size", py::int_(16)), "batch_size");
  size_argument(take_keyword(kw, "size", py::make_tuple(640, 640)), s.chain);
  s.chain.heatmap = bool_argument(take_keyword(kw, "heatmap", py::bool_(false)), "heatmap");
  s.shuffle = bool_argument(take_keyword(kw, "shuffle", py::bool_(true)), "shuffle");
  s.seed = seed_argument(take_keyword(kw, "seed", py::none()), s.seed_given);
  s.threads = small_int_argument(take_keyword(kw, "threads", py::int_(2)), "threads");
  s.prefetch = small_int_argument(take_keyword(kw, "prefetch", py::int_(5)), "prefetch");
  s.chain.steps = augment_argument(take_keyword(kw, "augment", py::bool_(true)));
  s.chain.exact = bool_argument(take_keyword(kw, "exact", py::bool_(false)), "exact");
  // The defaults are cast from vintrel::default_mean and default_std, so they pass through
  // three_numbers like caller values.
  s.chain.mean = three_numbers(take_keyword(kw, "mean", py::cast(vintrel::default_mean)), "mean");
  s.chain.std = three_numbers(take_keyword(kw, "std", py::cast(vintrel::default_std)), "std");
  s.layout = layout_argument(take_keyword(kw, "layout", py::str("NHWC")));
  s.drop_last = bool_argument(take_keyword(kw, "drop_last", py::bool_(true)), "drop_last");
  s.rank = small_int_argument(take_keyword(kw, "rank", py::int_(0)), "rank");
  s.world_size = small_int_argument(take_keyword(kw, "world_size", py::int_(1)), "world_size");
  s.on_error = policy_argument(take_keyword(kw, "on_error", py::str("raise")));
  const py::object max_bad = take_keyword(kw, "max_bad", py::none());
  s.max_bad = max_bad.is_none() ? -1 : int_argument(max_bad, "max_bad");
  // None is stored as -1, and a given value must be at least 0. Tracing an explicit max_bad=-1:
  // s.max_bad is -1, which is not below -1, but the value is not None and is below 0, so it is
  // ValueError even though it equals None's encoding.
  if (s.max_bad < -1 || (!max_bad.is_none() && s.max_bad < 0)) {
    throw py::value_error("max_bad must be None or at least 0, got " + std::to_string(s.max_bad));
  }
  // Unknown keys are refused before check_settings, so a misspelt keyword is reported even when
  // the other settings would also fail the check.
  refuse_unknown_keywords(kw);
  vintrel::check_settings(s, label_type);
  return s;
}
