#include "waiting.h"

#include <atomic>
#include <thread>

#include <pybind11/pybind11.h>

#include "pipeline/loader_engine.h"
#include "pipeline/pipeline.h"

namespace py = pybind11;

namespace {

// Set once the module's exit hook runs; `exit_hook_thread` is the thread
// running it (the interpreter's main thread).
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exit_hook_thread{};

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// Whether this thread must not ask for the GIL again: the interpreter is
// shutting down and the thread is one of the daemon threads it abandons.
bool abandoned_at_exit() {
  if (interpreter_finalizing()) return true;
  return exiting.load() && exit_hook_thread.load() != std::this_thread::get_id();
}

// Re-takes the GIL after a wait. During shutdown Python ends a thread that
// asks for the GIL by unwinding it from inside that call, and unwinding
// through a destructor or a noexcept frame ends the whole process. A daemon
// thread still waiting at exit is therefore parked for good instead, as
// newer Pythons do themselves.
void retake_gil(PyThreadState* saved) {
  if (abandoned_at_exit()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(saved);
}

// One call of `try_once` with the GIL released: it touches native state
// only, so other Python threads may run meanwhile.
bool once_without_gil(const std::function<bool()>& try_once) {
  PyThreadState* saved = PyEval_SaveThread();
  bool done = false;
  try {
    done = try_once();
  } catch (...) {
    retake_gil(saved);
    throw;
  }
  retake_gil(saved);
  return done;
}

}  // namespace

void wait_without_gil(const std::function<bool()>& try_once) {
  while (!once_without_gil(try_once)) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void prepare_for_interpreter_exit(std::chrono::milliseconds producer_wait) {
  exit_hook_thread.store(std::this_thread::get_id());
  exiting.store(true);
  vintrel::refuse_new_threads();
  // Neither the producers nor the loader threads need the GIL to reach
  // their next safe point.
  py::gil_scoped_release release;
  vintrel::close_all_engines();
  vintrel::stop_producers(producer_wait);
}
