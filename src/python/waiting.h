#pragma once

#include <chrono>
#include <functional>

// Waiting for native work from Python, and the interpreter's exit.

// How long one wait lasts before Python gets the chance to run its signal
// handlers (Ctrl-C) again.
constexpr std::chrono::milliseconds wait_slice{50};

// Calls `try_once` (which waits at most one slice and returns true when it
// got what it waited for) with the GIL released, again and again, raising
// pending signals (KeyboardInterrupt) between calls. Exceptions from
// `try_once` propagate with the GIL held. Called with the GIL held. A daemon
// thread still waiting when the interpreter exits is parked for good
// instead of re-taking the GIL.
void wait_without_gil(const std::function<bool()>& try_once);

// Run by the module's exit hook on the thread that finalises the
// interpreter (GIL held): from now on no new loading thread may start,
// next-batch waits on other (daemon) threads never ask for the GIL again,
// every loader object's threads are stopped and joined, and the module
// functions' producers are asked to stop and waited for up to
// `producer_wait`; all with the GIL released.
void prepare_for_interpreter_exit(std::chrono::milliseconds producer_wait);
