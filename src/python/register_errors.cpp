#include <chrono>
#include <exception>

#include "core/errors.h"
#include "bindings.h"
#include "names.h"
#include "batch_data/pipeline.h"
#include "records.h"
#include "waiting.h"

namespace py = pybind11;

namespace {

// vintrel.DataError, made once by register_errors and kept by the module.
PyObject* data_error_type = nullptr;

// Raises `type` with the message `what` decoded as os.fsdecode decodes a
// name: a message holding a file name that is not UTF-8 still arrives.
void set_error(PyObject* type, const char* what) { PyErr_SetObject(type, name_to_python(what).ptr()); }

}  // namespace

void register_errors(py::module_& m) {
  // std::invalid_argument and std::out_of_range already reach Python as
  // ValueError and IndexError through pybind11's own translation.
  data_error_type = py::register_exception<vintrel::data_error>(m, "DataError", PyExc_RuntimeError).ptr();
  // Registered after the one above, so tried before it.
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const vintrel::data_error& e) {
      set_error(data_error_type, e.what());
    } catch (const vintrel::file_missing_error& e) {
      set_error(PyExc_FileNotFoundError, e.what());
    } catch (const vintrel::pass_ended& e) {
      set_error(PyExc_StopIteration, e.what());
    } catch (const vintrel::wrong_type_error& e) {
      set_error(PyExc_TypeError, e.what());
    }
  });
}
