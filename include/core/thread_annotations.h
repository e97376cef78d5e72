#pragma once

// Lock annotations that clang's thread-safety analysis (-Wthread-safety)
// checks at compile time; other compilers read them as nothing, so they
// never change code, only what clang proves about it.
//
// - GUARDED_BY(mu) on a member: reading or writing it needs mu held.
//   PT_GUARDED_BY(mu): the same for what a pointer member points to.
// - REQUIRES(mu...) on a function: its callers hold mu, and it returns with
//   mu still held. EXCLUDES(mu...): its callers must not hold mu (it takes
//   mu itself; holding it would deadlock).
// - ACQUIRE(mu...) / RELEASE(mu...): the function returns holding mu / with
//   mu let go. On a member of a CAPABILITY class without arguments they name
//   the object itself; TRY_ACQUIRE(b, mu...) holds mu when it returns b.
// - CAPABILITY("name") marks a class as a lock; SCOPED_CAPABILITY one whose
//   objects hold a lock for their lifetime (acquired in the constructor,
//   let go in the destructor).
// - NO_THREAD_SAFETY_ANALYSIS turns the analysis off for one function: for
//   lock hand-overs it cannot follow (locks taken in one function and let
//   go in another, or taken in a loop). Each use says why.
//
// The analysis reads a lambda as a function of its own: a condition
// variable's predicate that reads guarded members says REQUIRES(mu) itself.
// It cannot relate a member of one object to the lock of another (a run's
// counters under its engine's lock); such members are reached through an
// accessor that REQUIRES the other object's lock.

#if defined(__clang__)
#define VINTREL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VINTREL_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) VINTREL_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY VINTREL_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(mu) VINTREL_THREAD_ANNOTATION(guarded_by(mu))
#define PT_GUARDED_BY(mu) VINTREL_THREAD_ANNOTATION(pt_guarded_by(mu))
#define REQUIRES(...) VINTREL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VINTREL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VINTREL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VINTREL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VINTREL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VINTREL_THREAD_ANNOTATION(no_thread_safety_analysis)
