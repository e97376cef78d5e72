#pragma once

// The names vintrel's threads carry, as the system shows them (ps -L, top -H,
// /proc/<pid>/task/<tid>/comm, gdb, perf): every thread the library starts
// names itself in the first line of its body, so a user can tell which
// threads are vintrel's and what each does.
//
// One scheme, "vintrel-<role>", at most 15 characters (Linux's limit):
//   vintrel-loader  a Loader object's producer, one per running epoch
//   vintrel-prod    a module-function producer (start_producer), one a pass
//   vintrel-work    a worker_pool helper: a producer with `threads` = N
//                   starts min(N, batch size) - 1 of them and works too

namespace vintrel {

inline constexpr char loader_thread_name[] = "vintrel-loader";
inline constexpr char producer_thread_name[] = "vintrel-prod";
inline constexpr char worker_thread_name[] = "vintrel-work";

// Names the calling thread `name`, cut to its first 15 bytes. A name is a
// diagnostic only: where the system refuses it or has no thread names, the
// thread keeps its old one and nothing is reported. Never throws.
void name_this_thread(const char* name) noexcept;

}  // namespace vintrel
