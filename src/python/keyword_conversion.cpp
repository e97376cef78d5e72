/*
 * Converts the Python values passed to a loader constructor into the core's loader_arguments,
 * checking each one with the GIL held. arguments_from_keywords walks vintrel::loader_keywords() in
 * table order and pops each key that the constructor's bit allows out of the caller's dict. It
 * converts the value through keyword_argument, which has one case per keyword_kind and calls a
 * per-kind helper from this file, and hands the result to the keyword's apply. Any key still in
 * the dict is then refused, and the whole set is settled. All helpers share one rule set: a bool
 * is never an int, a str is never a sequence, a wrong type is TypeError and an out-of-range value
 * is ValueError.
 */
#include "keyword_conversion.h"

#include <limits>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "core/errors.h"
#include "data/random_source.h"
#include "names.h"

namespace py = pybind11;

// The type name comes from the value's class __name__, so a numpy.float64 gives a message ending
// "got float64". Being [[noreturn]] lets a function such as step_argument end on this call without
// a return.
[[noreturn]] void type_error(const std::string& what, const std::string& expected, const py::handle& got) {
  throw py::type_error(what + " must be " + expected + ", got " + std::string(py::str(py::type::of(got).attr("__name__"))));
}

namespace {

// bool is excluded first because Python's bool subclasses int. __index__ admits int-like objects
// such as NumPy integer scalars, so True is refused while numpy.int64(3) passes.
bool is_int(const py::handle& value) {
  return !py::isinstance<py::bool_>(value) && (py::isinstance<py::int_>(value) || py::hasattr(value, "__index__"));
}

}  // namespace

// The value is first made a Python int and then cast. A number outside long long, such as 2**63,
// fails the cast and comes back as ValueError naming the value instead of the cast_error.
long long int_argument(const py::object& value, const char* what) {
  if (!is_int(value)) type_error(what, "an int", value);
  try {
    return py::int_(value).cast<long long>();
  } catch (const py::cast_error&) {
    throw py::value_error(std::string(what) + " " + std::string(py::str(value)) + " is out of range");
  }
}

// Builds on int_argument, then checks the int range. So 2**31 gets through int_argument but is
// ValueError here, while 2**63 is already refused one step earlier.
int small_int_argument(const py::object& value, const char* what) {
  const long long v = int_argument(value, what);
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw py::value_error(std::string(what) + " " + std::to_string(v) + " is out of range");
  }
  return static_cast<int>(v);
}

namespace {

// None never reaches this helper: keyword_argument records is_none and calls it only for a given
// seed. The range is compared on Python ints before the cast, so -1 or 2**64 gets the
// seed-specific message rather than a cast failure.
std::uint64_t seed_argument(const py::object& value) {
  if (!is_int(value)) type_error("seed", "an int or None", value);
  const py::int_ number(value);
  if (number < py::int_(0) || number > py::int_(std::numeric_limits<std::uint64_t>::max())) {
    throw py::value_error("seed must be from 0 to 2**64 - 1, got " + std::string(py::str(value)));
  }
  return number.cast<std::uint64_t>();
}

// A str is a Python sequence, so it is refused explicitly. A length other than three is
// ValueError. An element that is not a number is TypeError labelled with its index, such as
// mean[1].
std::array<float, 3> three_numbers(const py::object& value, const char* what) {
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value)) {
    type_error(what, "a sequence of three numbers", value);
  }
  const py::sequence items = value;
  if (items.size() != 3) {
    throw py::value_error(std::string(what) + " must have three values (one a channel), got " + std::to_string(items.size()));
  }
  std::array<float, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    const py::object item = items[c];
    // Takes floats, int-likes and anything with __float__ (NumPy floating scalars), but never a
    // bool. Each element is read as a double and narrowed to float.
    if (py::isinstance<py::bool_>(item) || !(py::isinstance<py::float_>(item) || is_int(item) || py::hasattr(item, "__float__"))) {
      type_error(std::string(what) + "[" + std::to_string(c) + "]", "a number", item);
    }
    out[c] = static_cast<float>(item.cast<double>());
  }
  return out;
}

// (height, width) from a pair of ints.
std::array<int, 2> size_argument(const py::object& value) {
  // Because of short-circuiting, py::len runs only after the value is known to be a non-str
  // sequence. Each half goes through small_int_argument with its own label, so a bad width is
  // reported as size[1] (width).
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value) || py::len(value) != 2) {
    type_error("size", "a (height, width) pair of ints", value);
  }
  const py::sequence pair = value;
  return {small_int_argument(pair[0], "size[0] (height)"), small_int_argument(pair[1], "size[1] (width)")};
}

// A number of a step's mapping (a bool is none; NumPy's scalars are).
double step_number(const py::handle& number, const std::string& what) {
  if (py::isinstance<py::bool_>(number) ||
      !(py::isinstance<py::float_>(number) || is_int(number) || py::hasattr(number, "__float__"))) {
    type_error(what, "a number", number);
  }
  // PyNumber_Float does the conversion for every accepted kind. Its failure is cleared and turned
  // into ValueError, so no Python error is left pending.
  PyObject* converted = PyNumber_Float(number.ptr());
  if (!converted) {
    // An int beyond the double range (OverflowError): out of range, as
    // infinity would be for every step.
    PyErr_Clear();
    throw py::value_error(what + " " + std::string(py::str(number)) + " is out of range");
  }
  const double value = PyFloat_AsDouble(converted);
  // The new float reference is released once its double has been read.
  Py_DECREF(converted);
  return value;
}

// A step's mapping as (key, value) pairs, each value read by
// `read(value, "step <step>'s <key>")`.
template <typename Value, typename Read>
std::vector<std::pair<std::string, Value>> step_mapping(const std::string& step, const py::handle& mapping, Read read) {
  std::vector<std::pair<std::string, Value>> entries;
  // Building a py::dict from the borrowed object turns any Mapping, not just a dict, into a dict
  // that can be iterated. Every key must be a str. Each value is read with a label such as "step
  // <step>'s scale".
  const py::dict items(py::reinterpret_borrow<py::object>(mapping));
  for (const auto& item : items) {
    if (!py::isinstance<py::str>(item.first)) type_error("a key of step " + step + "'s mapping", "a str", item.first);
    const std::string key = item.first.cast<std::string>();
    entries.emplace_back(key, read(item.second, "step " + step + "'s " + key));
  }
  return entries;
}

// A (low, high) pair of numbers.
std::array<double, 2> number_pair(const py::handle& value, const std::string& what) {
  // Each half goes through step_number. So (0.08, True) fails on index 1, labelled <what>[1].
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value) || py::len(value) != 2) {
    type_error(what, "a (low, high) pair of numbers", value);
  }
  std::array<double, 2> pair{};
  for (std::size_t k = 0; k < 2; ++k) {
    pair[k] = step_number(value[py::int_(k)], what + "[" + std::to_string(k) + "]");
  }
  return pair;
}

// Three shapes are accepted: a bare name; (name, mapping), whose values are read as single amounts
// or as (low, high) ranges depending on vintrel::takes_amounts(name); and (name, number). Any
// other item, including a two-tuple whose first element is not a str, ends in type_error.
vintrel::chain_step step_argument(const py::handle& item) {
  if (py::isinstance<py::str>(item)) return vintrel::make_step(item.cast<std::string>());
  if (py::isinstance<py::tuple>(item) && py::len(item) == 2 && py::isinstance<py::str>(item[py::int_(0)])) {
    const std::string name = item[py::int_(0)].cast<std::string>();
    const py::object parameter = item[py::int_(1)];
    // The Mapping test comes before the number test, so a dict parameter is never read as a
    // number.
    if (py::isinstance(parameter, py::module_::import("collections.abc").attr("Mapping"))) {
      // Amounts are plain numbers ("brightness": 0.4), ranges pairs ("scale": (0.08, 1.0)).
      if (vintrel::takes_amounts(name)) return vintrel::make_step(name, step_mapping<double>(name, parameter, step_number));
      return vintrel::make_step(name, step_mapping<std::array<double, 2>>(name, parameter, number_pair));
    }
    // A bare parameter must be a float or an int-like. Unlike step_number, this refuses an object
    // that only offers __float__.
    if (py::isinstance<py::bool_>(parameter) || !(py::isinstance<py::float_>(parameter) || is_int(parameter))) {
      type_error("the parameter of step " + name, "a number or a mapping of ranges", parameter);
    }
    return vintrel::make_step(name, parameter.cast<double>());
  }
  type_error("an augment step", "a step name or a (name, parameter) tuple", item);
}


// An element type's name from a str (taken as it is, for the table to
// judge) or from what NumPy takes as a dtype object: a numpy.dtype or a
// NumPy scalar type (np.float16). Anything else, and a dtype of the other
// byte order (which no batch is written in), is ValueError naming it.
std::string dtype_argument(const py::object& value) {
  if (py::isinstance<py::str>(value)) return text_argument(value, "dtype");
  const py::object numpy = py::module_::import("numpy");
  // PyType_Check guards PyObject_IsSubclass so that instances are never tested as classes.
  // np.float16 passes because it subclasses numpy.generic.
  const bool scalar_type = PyType_Check(value.ptr()) && PyObject_IsSubclass(value.ptr(), numpy.attr("generic").ptr()) == 1;
  if (py::isinstance<py::dtype>(value) || scalar_type) {
    // numpy.dtype normalises both forms, so np.float16 and numpy.dtype("float16") both yield the
    // name "float16". A byte-swapped dtype fails isnative and falls through to the ValueError.
    const py::object dtype = numpy.attr("dtype")(value);
    if (dtype.attr("isnative").cast<bool>()) return dtype.attr("name").cast<std::string>();
  }
  throw py::value_error("dtype must be \"float32\", \"float16\" or \"uint8\" (or that NumPy dtype in the "
                        "machine's byte order), got " + std::string(py::repr(value)));
}

// One number, or a sequence of numbers as given (the keyword judges how many).
std::vector<double> levels_argument(const py::object& value, const char* what) {
  // A sized sequence; a 0-d NumPy array says it is a sequence but has no
  // length: it is one number.
  const bool sized = !py::isinstance<py::str>(value) && py::isinstance<py::sequence>(value) &&
                     PyObject_Length(value.ptr()) >= 0;
  // PyObject_Length sets a Python error when it returns -1 (the 0-d array case). The error is
  // cleared so the scalar path below starts with none pending.
  if (PyErr_Occurred()) PyErr_Clear();
  if (sized) {
    std::vector<double> values;
    std::size_t k = 0;
    // Every element is read by step_number with an indexed label. The count is not checked here,
    // so [0.5] and [1, 2, 3, 4] both come back as given.
    for (const py::handle& item : py::sequence(value)) {
      values.push_back(step_number(item, std::string(what) + "[" + std::to_string(k++) + "]"));
    }
    return values;
  }
  // A value that is not a sized sequence must be a single number; NumPy scalars pass through
  // __float__.
  if (py::isinstance<py::str>(value) || py::isinstance<py::bool_>(value) ||
      !(py::isinstance<py::float_>(value) || is_int(value) || py::hasattr(value, "__float__"))) {
    type_error(what, "a number or a sequence of three numbers", value);
  }
  return {step_number(value, what)};
}

// The value of `keyword` converted as its kind says.
vintrel::keyword_value keyword_argument(const vintrel::loader_keyword& keyword, const py::object& value) {
  using kind = vintrel::keyword_kind;
  // Only the field that matches the kind is filled; the others keep their defaults. For the
  // optional kinds, is_none is set first and the value is converted only when given, so None never
  // reaches a converter.
  vintrel::keyword_value out;
  switch (keyword.kind) {
    case kind::label_type: out.integer = label_type_argument(value); break;
    case kind::text: out.text = text_argument(value, keyword.name); break;
    case kind::integer: out.integer = small_int_argument(value, keyword.name); break;
    case kind::optional_integer:
      out.is_none = value.is_none();
      if (!out.is_none) out.integer = int_argument(value, keyword.name);
      break;
    case kind::flag:
    // flag and explicit_flag convert the same way in this switch.
    case kind::explicit_flag: out.flag = bool_argument(value, keyword.name); break;
    case kind::size: out.pair = size_argument(value); break;
    case kind::seed:
      out.is_none = value.is_none();
      if (!out.is_none) out.seed = seed_argument(value);
      break;
    case kind::steps: out.steps = augment_argument(value); break;
    case kind::numbers: out.numbers = three_numbers(value, keyword.name); break;
    case kind::dtype: out.text = dtype_argument(value); break;
    case kind::real: out.real = step_number(value, keyword.name); break;
    case kind::levels: out.reals = levels_argument(value, keyword.name); break;
    case kind::optional_text:
      out.is_none = value.is_none();
      if (out.is_none) break;
      // optional_text checks for str itself, so its message reads "None or a str" instead of
      // text_argument's plain "a str".
      if (!py::isinstance<py::str>(value)) type_error(keyword.name, "None or a str", value);
      out.text = text_argument(value, keyword.name);
      break;
  }
  return out;
}

}  // namespace

// Throws on the first key the iteration yields, so with several unknown keys only the first in
// dict order is named. An empty dict returns normally.
void refuse_unknown_keywords(const py::dict& keywords) {
  for (const auto& item : keywords) {
    throw py::type_error("Loader() got an unexpected keyword argument '" + std::string(py::str(item.first)) + "'");
  }
}

// NumPy's bool scalar is recognised by class name, either name NumPy uses, without importing
// NumPy. py::bool_ then takes the value's truth.
bool bool_argument(const py::object& value, const char* what) {
  const bool numpy_bool = py::type::of(value).attr("__name__").cast<std::string>() == "bool_" ||
                          py::type::of(value).attr("__name__").cast<std::string>() == "bool";
  if (!py::isinstance<py::bool_>(value) && !numpy_bool) type_error(what, "a bool", value);
  return py::bool_(value);
}

// The text is cast to a UTF-8 std::string. An embedded NUL is ValueError, and the text is shown
// through vintrel::printable.
std::string text_argument(const py::object& value, const char* what) {
  if (!py::isinstance<py::str>(value)) type_error(what, "a str", value);
  const std::string text = value.cast<std::string>();
  if (text.find('\0') != std::string::npos) {
    throw py::value_error(std::string(what) + " contains a NUL character: \"" + vintrel::printable(text) + "\"");
  }
  return text;
}

// os.fspath resolves os.PathLike. A PathLike that returns bytes fails the str check after it, with
// the same message.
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

// True gives the chain that vintrel::producer_steps() returns, and False an empty one. A str is
// refused even though it is a sequence, so augment="flip" is TypeError rather than a list of
// one-letter steps.
std::vector<vintrel::chain_step> augment_argument(const py::object& value) {
  if (py::isinstance<py::bool_>(value)) {
    return value.cast<bool>() ? vintrel::producer_steps() : std::vector<vintrel::chain_step>();
  }
  if (py::isinstance<py::str>(value) || !py::isinstance<py::sequence>(value)) {
    type_error("augment", "True, False or a sequence of step names", value);
  }
  std::vector<vintrel::chain_step> steps;
  for (const py::handle& item : py::sequence(value)) steps.push_back(step_argument(item));
  return steps;
}

// LABEL_TYPE is looked up in the imported vintrel module at call time. An instance's .value is
// then range-checked, so any number other than the two members' values is ValueError.
LABEL_TYPE label_type_argument(const py::object& value) {
  if (!py::isinstance(value, py::module_::import("vintrel").attr("LABEL_TYPE"))) {
    type_error("label_type", "vintrel.DETECTION or vintrel.CLASSIFICATION", value);
  }
  const int number = py::int_(value.attr("value")).cast<int>();
  if (number != CLASSIFICATION && number != DETECTION) {
    throw py::value_error("label_type " + std::to_string(number) + " is neither DETECTION nor CLASSIFICATION");
  }
  return static_cast<LABEL_TYPE>(number);
}

// Iterates the table, not the dict, so values are converted in table order whatever order the
// caller used. Each accepted key is deleted from kw, which leaves only foreign keys, or keys this
// constructor does not take, for refuse_unknown_keywords. The caller's dict is emptied as a side
// effect. `arguments` arrives by value as the starting point.
vintrel::loader_arguments arguments_from_keywords(py::dict& kw, unsigned constructor,
                                                  vintrel::loader_arguments arguments) {
  for (const vintrel::loader_keyword& keyword : vintrel::loader_keywords()) {
    // constructors is a bitmask: for example, a keyword carrying only coco_constructor is skipped
    // for the yolo constructor and then reported as unexpected.
    if (!(keyword.constructors & constructor) || !kw.contains(keyword.name)) continue;
    const py::object value = kw[keyword.name];
    // The key is removed through the C API. The value read on the line before keeps its own
    // reference, so it outlives the deletion.
    PyDict_DelItemString(kw.ptr(), keyword.name);
    keyword.apply(arguments, keyword_argument(keyword, value));
  }
  refuse_unknown_keywords(kw);
  // Settling runs only after every key has been converted and applied.
  vintrel::settle_loader_arguments(arguments);
  return arguments;
}

// One row per table entry. A keyword with the voc and shards bits lists ("Loader", "shards"),
// because the voc constructor appears as Loader.
py::list keyword_table() {
  py::list rows;
  for (const vintrel::loader_keyword& keyword : vintrel::loader_keywords()) {
    py::list constructors;
    if (keyword.constructors & vintrel::voc_constructor) constructors.append("Loader");
    if (keyword.constructors & vintrel::coco_constructor) constructors.append("coco");
    if (keyword.constructors & vintrel::yolo_constructor) constructors.append("yolo");
    if (keyword.constructors & vintrel::folders_constructor) constructors.append("folders");
    if (keyword.constructors & vintrel::shards_constructor) constructors.append("shards");
    rows.append(py::make_tuple(keyword.name, vintrel::default_text(keyword), keyword.doc, py::tuple(constructors)));
  }
  return rows;
}
