#pragma once
// Clang's thread-safety attributes, so the compiler checks that a member marked GUARDED_BY(m) is
// only touched with `m` held. They expand to nothing on compilers without the analysis (GCC), so
// the marks cost nothing there and still tell the reader which lock guards what.

#if defined(__clang__)
#define KORVANE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KORVANE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) KORVANE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY KORVANE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) KORVANE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) KORVANE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) KORVANE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVANE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVANE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVANE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KORVANE_THREAD_ATTRIBUTE(no_thread_safety_analysis)
