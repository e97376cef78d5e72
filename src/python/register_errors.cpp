#include <chrono>
#include <exception>

#include "batch_data/errors.h"
#include "bindings.h"
#include "pipeline/pipeline.h"
#include "records.h"
#include "waiting.h"

namespace py = pybind11;

void register_errors(py::module_& m) {
  // std::invalid_argument and std::out_of_range already reach Python as
  // ValueError and IndexError through pybind11's own translation.
  py::register_exception<vintrel::data_error>(m, "DataError", PyExc_RuntimeError);
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const vintrel::file_missing_error& e) {
      PyErr_SetString(PyExc_FileNotFoundError, e.what());
    } catch (const vintrel::pass_ended& e) {
      PyErr_SetString(PyExc_StopIteration, e.what());
    } catch (const vintrel::wrong_type_error& e) {
      PyErr_SetString(PyExc_TypeError, e.what());
    }
  });
}

namespace {

// Long enough for a producer to finish the batch step it is in.
constexpr std::chrono::seconds shutdown_wait{5};

void stop_producers_at_exit() { prepare_for_interpreter_exit(shutdown_wait); }

}  // namespace

void register_shutdown() {
  // At interpreter exit, before static destructors run, no producer may be
  // left inside OpenCV or touching the loader it copied.
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_producers_at_exit));
}
