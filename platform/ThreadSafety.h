// Clang's thread-safety attributes, by which a lock rule is written on the
// declarations it binds: the mutex that guards a field, the mutex a function
// needs held or must not hold, the order of two mutexes. A clang build with
// -Wthread-safety (QVX_THREAD_SAFETY) checks them; other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QVX_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QVX_THREAD_ANNOTATION(x)
#endif

// On a type: its objects are locks (Mutex), or scopes that hold one (ScopedLock).
#define CAPABILITY(name) QVX_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY QVX_THREAD_ANNOTATION(scoped_lockable)

// On a field: read and written only with the mutex held (PT_: what it points to).
#define GUARDED_BY(mutex) QVX_THREAD_ANNOTATION(guarded_by(mutex))
#define PT_GUARDED_BY(mutex) QVX_THREAD_ANNOTATION(pt_guarded_by(mutex))

// On a mutex: the mutexes it is taken before, or after, when both are held.
// Checked only with -Wthread-safety-beta, and only where one function holds both.
#define ACQUIRED_BEFORE(...) QVX_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QVX_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// On a function: its callers hold the mutexes (_SHARED: at least for reading),
// or must not hold them (it takes them).
#define REQUIRES(...) QVX_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QVX_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) QVX_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On the lock types' own functions: what each takes, lets go of or hands out.
#define ACQUIRE(...) QVX_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) QVX_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(mutex) QVX_THREAD_ANNOTATION(lock_returned(mutex))
// On a function that locks nothing: from its call on, the mutex counts as held for reading.
#define ASSERT_SHARED_CAPABILITY(mutex) QVX_THREAD_ANNOTATION(assert_shared_capability(mutex))

// A function whose locking the analysis cannot follow; each use says why.
#define NO_THREAD_SAFETY_ANALYSIS QVX_THREAD_ANNOTATION(no_thread_safety_analysis)
