// Lock rules written where a checker can read them. Under Clang these expand to its thread-safety
// attributes, and `-Wthread-safety` then reports a guarded member touched without its mutex, a
// function called without the lock it needs, or a lock left held; under other compilers they
// expand to nothing. scripts/check_locks.py runs that check over every source file.
//
// Use them on base::Mutex (base/mutex.h): std::mutex carries no attributes, so members guarded
// by one cannot be checked.
#pragma once

#if defined(__clang__)
#define TARNEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNEL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are locks (the text names the kind in messages).
#define TARNEL_CAPABILITY(x) TARNEL_THREAD_ANNOTATION(capability(x))
// On a class: an object that holds a lock from its construction to its destruction.
#define TARNEL_SCOPED_CAPABILITY TARNEL_THREAD_ANNOTATION(scoped_lockable)

// On a member: read or written only while the given mutex is held.
#define TARNEL_GUARDED_BY(x) TARNEL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer member: what it points to is used only while the given mutex is held.
#define TARNEL_PT_GUARDED_BY(x) TARNEL_THREAD_ANNOTATION(pt_guarded_by(x))

// On a function: the caller holds the given mutexes (exclusively, or at least shared).
#define TARNEL_REQUIRES(...) TARNEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARNEL_REQUIRES_SHARED(...) \
  TARNEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: the caller does not hold the given mutexes (the function takes them).
#define TARNEL_EXCLUDES(...) TARNEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// On a function: it takes the given mutexes (none given: the object itself) and returns holding
// them; or it lets them go; or it takes them when it returns the given value.
#define TARNEL_ACQUIRE(...) TARNEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARNEL_RELEASE(...) TARNEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARNEL_TRY_ACQUIRE(...) TARNEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// On a function: it checks, at run time, that the given mutex is held.
#define TARNEL_ASSERT_CAPABILITY(x) TARNEL_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns the given mutex (so that callers can name it in the rules above).
#define TARNEL_RETURN_CAPABILITY(x) TARNEL_THREAD_ANNOTATION(lock_returned(x))

// On a function: the checker skips its body. Only where the lock rule is real but beyond what the
// checker can follow (a hold handed from one object to another, fork handlers); say why there.
#define TARNEL_NO_THREAD_SAFETY_ANALYSIS TARNEL_THREAD_ANNOTATION(no_thread_safety_analysis)
