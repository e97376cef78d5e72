#include "waiting.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <pybind11/pybind11.h>

#include "pipeline/process_lifetime.h"
#include "batch_data/pipeline.h"

namespace py = pybind11;

namespace {

// Set once the module's exit hook runs.
std::atomic<bool> exiting{false};
// The interpreter's thread identifier (PyThread_get_thread_ident) of the
// thread that finalises it.
std::atomic<unsigned long> finalising_thread{0};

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
  if (!exiting.load() && !interpreter_finalizing()) return false;
  return PyThread_get_thread_ident() != finalising_thread.load();
}

// Held by a thread from its look at `exiting` until it holds the GIL
// again, and by the exit hook while it sets `exiting`. Without it a thread
// could look, find no exit, lose the processor, and ask for the GIL only
// after the hook ran and the interpreter began to finalise: Python then
// ends it from inside the request, through a noexcept frame (seen as
// "terminate called without an active exception" in about 1 of 30 exits
// with a daemon thread dropping loaders on a loaded machine). Never
// destroyed: daemon threads use it during the exit. A child of fork() gets
// a fresh one: a thread of the parent may have held it at the fork (it is
// held while waiting for the GIL, which the forking thread holds), and that
// thread does not exist in the child.
std::atomic<std::mutex*> gil_request_mu{nullptr};

void fresh_gil_request_mutex_in_child() { gil_request_mu.store(new std::mutex); }

std::mutex& gil_request_mutex() {
  static const bool made = [] {
    gil_request_mu.store(new std::mutex);
    vintrel::after_fork_in_child(fresh_gil_request_mutex_in_child);
    return true;
  }();
  (void)made;
  return *gil_request_mu.load();
}

// Re-takes the GIL after native work, or parks this thread for good when
// it is a daemon thread of an exiting interpreter (see waiting.h).
void retake_gil(PyThreadState* saved) {
  std::unique_lock<std::mutex> asking(gil_request_mutex());
  if (abandoned_at_exit()) {
    asking.unlock();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  PyEval_RestoreThread(saved);
}

// Sets `exiting` (GIL held on entry and on return). The GIL is let go while
// waiting for the mutex: the thread holding it may be waiting for the GIL.
void announce_exit() {
  PyThreadState* saved = PyEval_SaveThread();
  {
    std::lock_guard<std::mutex> lock(gil_request_mutex());
    exiting.store(true);
  }
  PyEval_RestoreThread(saved);
}

}  // namespace

void call_without_gil(const std::function<void()>& work) {
  PyThreadState* saved = PyEval_SaveThread();
  try {
    work();
  } catch (...) {
    retake_gil(saved);
    throw;
  }
  retake_gil(saved);
}

void wait_without_gil(const std::function<bool()>& try_once, const std::function<void()>& between) {
  while (!run_without_gil(try_once)) {
    if (between) between();
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

void remember_finalising_thread() {
  gil_request_mutex();  // made, and its fork handler set, before any thread waits
  finalising_thread.store(py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());
}

void prepare_for_interpreter_exit(std::chrono::milliseconds exit_wait) {
  finalising_thread.store(PyThread_get_thread_ident());
  announce_exit();
  vintrel::refuse_new_threads();
  // Neither the producers nor the loader threads need the GIL to reach
  // their next safe point.
  const std::vector<std::string> left = run_without_gil([&] {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> engines = vintrel::close_all_engines(exit_wait);
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    vintrel::stop_producers(std::max(exit_wait - spent, std::chrono::milliseconds(0)));
    return engines;
  });
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(exit_wait.count()) / 1000.0);
  for (const std::string& threads : left) {
    const std::string text = std::string("vintrel: at exit, loader threads did not stop within ") + seconds +
                             " s and are left behind (a read that does not return holds them, as on a network "
                             "file system that does not answer): " + threads + "\n";
    PySys_FormatStderr("%s", text.c_str());
  }
}

namespace {

// How long the exit waits for loader threads and producers, in all. A
// thread stops at its next safe point, between samples: one sample takes
// well under a second to decode and augment (images are refused beyond
// 2^26 pixels), so 5 s leaves room for a loaded machine. A thread still
// running then is stuck in a read that may never return (an unresponsive
// network file system): waiting longer would only make the exit hang.
constexpr std::chrono::seconds shutdown_wait{5};

void stop_producers_at_exit() { prepare_for_interpreter_exit(shutdown_wait); }

}  // namespace

void register_shutdown() {
  remember_finalising_thread();
  // At interpreter exit, before static destructors run, no producer may be
  // left inside OpenCV or touching the loader it copied.
  py::module_::import("atexit").attr("register")(py::cpp_function(&stop_producers_at_exit));
}
