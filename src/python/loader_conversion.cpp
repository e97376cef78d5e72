/*
 * Moves a loader's saved state and its statistics across the Python boundary. state_value_of turns
 * a Python object tree into the core's vintrel::state_value, recording each node's kind and its
 * value as text, items or members. python_of rebuilds Python objects from such a tree.
 * figures_dict flattens loader_figures into nested dicts keyed by stage name.
 */
#include "loader_conversion.h"

#include <stdexcept>
#include <string>

#include "names.h"

namespace py = pybind11;

// Integers are stored as decimal text, so values beyond 64 bits keep every digit. bool is tested
// before int because Python's bool subclasses int. Recursion stops at depth 4: a list with four
// containers above it is recorded as kind other, holding its type name.
vintrel::state_value state_value_of(py::handle value, int depth) {
  using kind = vintrel::state_value::kind;
  vintrel::state_value out;
  if (value.is_none()) {
    out.type = kind::none;
  } else if (PyBool_Check(value.ptr())) {
    out.type = kind::boolean;
    out.flag = value.ptr() == Py_True;
  } else if (PyLong_Check(value.ptr()) || (PyIndex_Check(value.ptr()) && !PyFloat_Check(value.ptr()))) {
    out.type = kind::integer;
    PyObject* number = PyNumber_Index(value.ptr());
    if (!number) throw py::error_already_set();
    out.text = py::str(py::reinterpret_steal<py::object>(number));
  } else if (PyUnicode_Check(value.ptr())) {
    out.type = kind::text;
    out.text = name_from_python(value, "a text of the state");
  } else if (depth < 4 && (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()))) {
    out.type = kind::list;
    for (const py::handle& item : value) out.items.push_back(state_value_of(item, depth + 1));
  } else if (depth < 4 && PyDict_Check(value.ptr())) {
    out.type = kind::map;
    for (const auto& [key, item] : py::reinterpret_borrow<py::dict>(value)) {
      // A key that is not a str is stored by its repr, so the int key 1 is stored as the text "1".
      const std::string name = name_from_python(PyUnicode_Check(key.ptr()) ? key : py::repr(key), "a key of the state");
      out.members.emplace_back(name, state_value_of(item, depth + 1));
    }
  } else {
    // Floats and other objects keep only their type name, not their value. python_of refuses both
    // kinds.
    out.type = PyFloat_Check(value.ptr()) ? kind::real : kind::other;
    out.text = py::str(py::type::handle_of(value).attr("__name__"));
  }
  return out;
}

py::object python_of(const vintrel::state_value& value) {
  using kind = vintrel::state_value::kind;
  switch (value.type) {
    case kind::none: return py::none();
    case kind::boolean: return py::bool_(value.flag);
    case kind::integer: {
      // Parses the decimal text back in base 10. Malformed text leaves a Python error, which is
      // raised.
      PyObject* number = PyLong_FromString(value.text.c_str(), nullptr, 10);
      if (!number) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(number);
    }
    case kind::text: return name_to_python(value.text);
    case kind::list: {
      py::list items;
      for (const vintrel::state_value& item : value.items) items.append(python_of(item));
      return std::move(items);
    }
    case kind::tuple: {
      py::tuple items(value.items.size());
      for (std::size_t i = 0; i < value.items.size(); ++i) items[i] = python_of(value.items[i]);
      return std::move(items);
    }
    case kind::map: {
      py::dict members;
      for (const auto& [key, member] : value.members) members[name_to_python(key)] = python_of(member);
      return std::move(members);
    }
    default: break;
  }
  // Reached for the real and other kinds; the message carries the stored type name.
  throw std::invalid_argument("a state value of type " + value.text + " cannot be written");
}

py::dict figures_dict(const vintrel::loader_figures& figures, bool with_fetch) {
  py::dict out;
  for (std::size_t k = 0; k < figures.stages.size(); ++k) {
    py::dict stage;
    stage["samples"] = figures.stages[k].samples;
    stage["cpu_seconds"] = figures.stages[k].cpu_seconds;
    // Stage k is named by vintrel::stage_names[k], so stages and that name list must line up index
    // for index.
    out[vintrel::stage_names[k]] = stage;
  }
  out["wait_seconds"] = figures.wait_seconds;
  out["batches"] = figures.batches;
  if (!with_fetch) return out;
  py::dict fetch;
  fetch["reads"] = figures.fetch.reads;
  fetch["bytes"] = figures.fetch.bytes;
  fetch["wall_seconds"] = figures.fetch.wall_seconds;
  out["fetch"] = fetch;
  return out;
}
