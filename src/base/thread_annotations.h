#pragma once

// Clang's thread-safety attributes, checked with -Wthread-safety in clang builds; nothing for
// other compilers. They say which mutex guards a member and which a function needs held.
#if defined(__clang__)
#define UNITPULSE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define UNITPULSE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) UNITPULSE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY UNITPULSE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) UNITPULSE_THREAD_ATTRIBUTE(guarded_by(x))
#define REQUIRES(...) UNITPULSE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) UNITPULSE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UNITPULSE_THREAD_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UNITPULSE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UNITPULSE_THREAD_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
