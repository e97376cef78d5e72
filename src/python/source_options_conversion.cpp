/*
 * Turns the remote-source keywords of a Python call into a vintrel::source_options. Each known
 * keyword is popped from the dict with take, checked for type and range, and converted. A keyword
 * that is absent or None leaves that option's default. Text options go through text_or_empty, and
 * the five durations go through one table of member pointers into seconds_argument.
 */
#include "source_options_conversion.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "core/errors.h"
#include "keyword_conversion.h"
#include "names.h"

namespace py = pybind11;

namespace {

// Pops `name` and returns its value, or None when it is absent, so a keyword given as None reads
// the same as one not given. Removing it lets the caller find the keys that are left over as
// unknown.
py::object take(py::dict& keywords, const char* name) {
  if (!keywords.contains(name)) return py::none();
  py::object value = keywords[name];
  PyDict_DelItemString(keywords.ptr(), name);
  return value;
}

std::chrono::milliseconds seconds_argument(const py::object& value, const char* what) {
  // A Python bool is an int subclass, so it is refused first; otherwise True would pass as 1
  // second.
  if (py::isinstance<py::bool_>(value) || !(py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value))) {
    throw vintrel::wrong_type_error(std::string(what) + " must be a number of seconds, not " +
                                    py::str(py::type::of(value).attr("__name__")).cast<std::string>());
  }
  const double seconds = value.cast<double>();
  // A week at most: a larger wait is a mistake, and its milliseconds
  // must fit the clocks' counts.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 7 * 86400.0) {
    throw std::invalid_argument(std::string(what) + " must be a number of seconds above 0 (and at most a week), not " +
                                py::repr(value).cast<std::string>());
  }
  // Rounds to whole milliseconds but never below 1: 0.0004 s rounds to 0 and becomes 1 ms, which
  // keeps every duration above zero.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

std::string text_or_empty(py::dict& keywords, const char* name) {
  const py::object value = take(keywords, name);
  return value.is_none() ? std::string() : text_argument(value, name);
}

}  // namespace

vintrel::source_options source_options_from_keywords(py::dict& keywords) {
  vintrel::source_options options;
  options.endpoint_url = text_or_empty(keywords, "endpoint_url");
  options.region = text_or_empty(keywords, "region");
  options.profile = text_or_empty(keywords, "profile");
  const py::object dir = take(keywords, "cache_dir");
  if (!dir.is_none()) options.cache_dir = path_argument(dir, "cache_dir");
  const py::object bytes = take(keywords, "cache_bytes");
  if (!bytes.is_none()) {
    if (py::isinstance<py::bool_>(bytes) || !py::isinstance<py::int_>(bytes)) {
      throw vintrel::wrong_type_error("cache_bytes must be an int, not " +
                                      py::str(py::type::of(bytes).attr("__name__")).cast<std::string>());
    }
    // Compared as Python ints before the cast, so a negative or too-large value gets this
    // ValueError instead of a conversion error.
    if (bytes.cast<py::int_>() < py::int_(0) || bytes.cast<py::int_>() > py::int_(UINT64_MAX)) {
      throw std::invalid_argument("cache_bytes must be 0 (no cache) or more, not " + py::repr(bytes).cast<std::string>());
    }
    options.cache_bytes = bytes.cast<std::uint64_t>();
  }
  // Pairs each duration keyword with the member it sets, so one loop checks all five alike.
  const struct {
    const char* name;
    std::chrono::milliseconds vintrel::source_options::*field;
  } durations[] = {
      {"retry_time", &vintrel::source_options::retry_time},
      {"first_retry_wait", &vintrel::source_options::first_retry_wait},
      {"max_retry_wait", &vintrel::source_options::max_retry_wait},
      {"connect_timeout", &vintrel::source_options::connect_timeout},
      {"stall_timeout", &vintrel::source_options::stall_timeout},
  };
  for (const auto& duration : durations) {
    const py::object value = take(keywords, duration.name);
    if (!value.is_none()) options.*duration.field = seconds_argument(value, duration.name);
  }
  return options;
}
