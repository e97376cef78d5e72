/*
 * Converts names between the core's raw bytes and Python str through the file-system encoding, as
 * os.fsdecode and os.fsencode do; a failing C-API call is rethrown as the pending Python
 * exception.
 */
#include "names.h"

namespace py = pybind11;

py::str name_to_python(const std::string& name) {
  // The length is passed, so NUL bytes inside a name are kept, and the file-system error handler
  // turns undecodable bytes into surrogate escapes instead of raising.
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::list names_to_python(const std::vector<std::string>& names) {
  py::list list;
  for (const std::string& name : names) list.append(name_to_python(name));
  return list;
}

std::string name_from_python(const py::handle& text, const char* what) {
  if (!py::isinstance<py::str>(text)) {
    throw py::type_error(std::string(what) + " must be a str, got " +
                         py::str(py::type::of(text).attr("__name__")).cast<std::string>());
  }
  // A str made by name_to_python has its surrogate escapes turned back into the bytes they stood
  // for.
  PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
  if (encoded == nullptr) throw py::error_already_set();
  const py::bytes bytes = py::reinterpret_steal<py::bytes>(encoded);
  return std::string(bytes);
}
