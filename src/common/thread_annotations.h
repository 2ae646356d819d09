// Clang thread-safety annotations; empty for other compilers.
#pragma once

#if defined(__clang__)
#define TIDE_THREAD_ANNOTATION(x) __attribute__((x))
#else
// With other compilers each annotation below expands to nothing.
#define TIDE_THREAD_ANNOTATION(x)
#endif

// Each macro wraps one Clang attribute. A capability type is a lock the analysis tracks, and a
// scoped capability takes it in its constructor and releases it in its destructor.
#define TIDE_CAPABILITY(x) TIDE_THREAD_ANNOTATION(capability(x))
#define TIDE_SCOPED_CAPABILITY TIDE_THREAD_ANNOTATION(scoped_lockable)
#define TIDE_GUARDED_BY(x) TIDE_THREAD_ANNOTATION(guarded_by(x))
#define TIDE_PT_GUARDED_BY(x) TIDE_THREAD_ANNOTATION(pt_guarded_by(x))
#define TIDE_REQUIRES(...) TIDE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TIDE_ACQUIRE(...) TIDE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TIDE_RELEASE(...) TIDE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TIDE_EXCLUDES(...) TIDE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TIDE_NO_THREAD_SAFETY_ANALYSIS TIDE_THREAD_ANNOTATION(no_thread_safety_analysis)
