// Lock annotations that clang's -Wthread-safety checks: which lock guards a
// member (GUARDED_BY), which a function needs held (REQUIRES) or must not
// hold (EXCLUDES), and which functions and guards take and release a lock.
// Under clang they expand to its attributes, so `make thread-safety-check`
// proves the rules they state; under g++ they expand to nothing and remain
// the written rule. The annotated lock types are in common/mutex.h.
//
// Thread safety: macros only.
#pragma once

#if defined(__clang__)
#define QUORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUORVEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a capability named `x` in the analysis's messages).
#define CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(capability(x))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY QUORVEL_THREAD_ANNOTATION(scoped_lockable)

// A member read and written only with lock `x` held (shared for reads).
#define GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is guarded by lock `x`.
#define PT_GUARDED_BY(x) QUORVEL_THREAD_ANNOTATION(pt_guarded_by(x))

// The function must be called with the locks held (exclusively / at least
// shared), or without them.
#define REQUIRES(...) QUORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QUORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes (releases) the locks and returns with them held (not
// held); with no argument, the object's own lock.
#define ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUORVEL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUORVEL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// Takes the lock when it answers `result` (true).
#define TRY_ACQUIRE(...) QUORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function answers a reference to lock `x`.
#define RETURN_CAPABILITY(x) QUORVEL_THREAD_ANNOTATION(lock_returned(x))

// The function is left out of the analysis: for the few places whose locking
// the analysis cannot follow. Say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS QUORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
