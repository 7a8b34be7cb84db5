// Clang thread-safety annotations, checked by clang's -Wthread-safety; they compile to nothing
// elsewhere. Macros only, so any thread may use what they annotate as the annotation says.
#pragma once

#if defined(__clang__)
#define WL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define WL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock, and a type whose objects hold one for their lifetime.
#define WL_CAPABILITY(name) WL_THREAD_ANNOTATION(capability(name))
#define WL_SCOPED_CAPABILITY WL_THREAD_ANNOTATION(scoped_lockable)

// Data that may only be touched while the lock is held (for PT: the data pointed to).
#define WL_GUARDED_BY(x) WL_THREAD_ANNOTATION(guarded_by(x))
#define WL_PT_GUARDED_BY(x) WL_THREAD_ANNOTATION(pt_guarded_by(x))

// Functions the caller calls with the lock held (exclusively or at least shared), or without it.
#define WL_REQUIRES(...) WL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define WL_REQUIRES_SHARED(...) WL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define WL_EXCLUDES(...) WL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Functions that take or give back a lock.
#define WL_ACQUIRE(...) WL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define WL_ACQUIRE_SHARED(...) WL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define WL_RELEASE(...) WL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define WL_RELEASE_SHARED(...) WL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define WL_TRY_ACQUIRE(...) WL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// A function returning a reference to the lock it names, so callers can lock it by that name.
#define WL_RETURN_CAPABILITY(x) WL_THREAD_ANNOTATION(lock_returned(x))

// Turns the check off for one function. Only where the analysis cannot follow correct code,
// with a comment at the use saying why.
#define WL_NO_THREAD_SAFETY_ANALYSIS WL_THREAD_ANNOTATION(no_thread_safety_analysis)
