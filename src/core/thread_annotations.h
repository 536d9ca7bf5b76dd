// Lock annotations for clang's thread-safety analysis (-Wthread-safety). Other compilers see
// nothing. A mutex member is GUARDED_BY-named by the data it protects; a function that expects
// the caller to hold a lock says REQUIRES(mu) and ends its name with "Locked".
#pragma once

#if defined(__clang__)
#define KVITRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVITRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KVITRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KVITRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KVITRA_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KVITRA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) KVITRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) KVITRA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) KVITRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KVITRA_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) KVITRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) KVITRA_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) KVITRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) KVITRA_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) KVITRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) KVITRA_THREAD_ANNOTATION(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS KVITRA_THREAD_ANNOTATION(no_thread_safety_analysis)
