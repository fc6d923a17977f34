// Whether the program carries ThreadSanitizer's run-time: gcc says so by a macro, clang by
// a feature. Tests that scale their work down under it, or step aside for it, ask here.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORLIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLIX_THREAD_SANITIZER 1
#endif
#endif
