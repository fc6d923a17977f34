// Whether the program carries a sanitizer's run-time: gcc says so by a macro, clang by a
// feature (clang 14 defines neither macro). Tests and the test main ask here.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define VORLIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VORLIX_THREAD_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define VORLIX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLIX_ADDRESS_SANITIZER 1
#endif
#endif
