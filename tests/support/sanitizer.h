// Whether this test file is compiled under a sanitizer. GCC says so with __SANITIZE_ADDRESS__ and
// __SANITIZE_THREAD__; clang (before 16) only answers __has_feature. Cases that replace the
// allocator or exhaust the heap must know, since the sanitizers bring allocators of their own.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QV_UNDER_SANITIZER 1
#endif
#endif
