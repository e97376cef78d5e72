#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

// Releasing the GIL for native work, waiting for it from Python, and the
// interpreter's exit.
//
// Every call into the library that releases the GIL goes through
// call_without_gil (run_without_gil, wait_without_gil), because of what
// happens when the interpreter exits while a daemon thread is inside such a
// call: once the exit began, Python ends a thread that asks for the GIL by
// unwinding it from inside that request, and the unwinding ends the whole
// process when it crosses a destructor or a noexcept frame (as it does from
// pybind11's own GIL guard, or from a loader's destructor). So a daemon
// thread that finishes its native work after the exit began is parked for
// good instead of re-taking the GIL, as newer Pythons do themselves. The
// thread that finalises the interpreter (the exit hook's, normally the
// main thread) is never parked.

// How long one wait lasts before Python gets the chance to run its signal
// handlers (Ctrl-C) again.
constexpr std::chrono::milliseconds wait_slice{50};

// Runs `work` with the GIL released; what it throws propagates with the GIL
// held again. Called with the GIL held. Parks a daemon thread at exit (see
// above) instead of returning.
void call_without_gil(const std::function<void()>& work);

// As call_without_gil, returning what `work` returns.
template <typename Work>
auto run_without_gil(Work&& work) -> decltype(work()) {
  using result = decltype(work());
  if constexpr (std::is_void_v<result>) {
    call_without_gil(work);
  } else {
    std::optional<result> out;
    call_without_gil([&] { out.emplace(work()); });
    return std::move(*out);
  }
}

// Calls `try_once` (which waits at most one slice and returns true when it
// got what it waited for) without the GIL, again and again; between calls,
// with the GIL, runs `between` (when given) and raises pending signals
// (KeyboardInterrupt). Exceptions from `try_once` and `between` propagate
// with the GIL held. Called with the GIL held.
void wait_without_gil(const std::function<bool()>& try_once, const std::function<void()>& between = {});

// Remembers the thread that will finalise the interpreter (called at
// import with the GIL held): threading's main thread.
void remember_finalising_thread();

// Run by the module's exit hook on the thread that finalises the
// interpreter (GIL held): from now on no new loading thread may start and
// other threads never ask for the GIL again after native work; every
// loader object's threads and the module functions' producers are stopped
// and waited for, `exit_wait` in all, without the GIL. Threads still
// running then are left behind and named on sys.stderr.
void prepare_for_interpreter_exit(std::chrono::milliseconds exit_wait);
