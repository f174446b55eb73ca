// What the sanitizer this test program was built with cannot do, for the
// tests that meet it (fork of a threaded process, a long fuzz loop).
#pragma once

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#define QV_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QV_UNDER_TSAN 1
#endif
#endif
#ifndef QV_UNDER_TSAN
#define QV_UNDER_TSAN 0
#endif
#if defined(__clang__) && __clang_major__ < 17 && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_ASAN_FORK_UNSAFE 1
#endif
#endif
#ifndef QV_ASAN_FORK_UNSAFE
#define QV_ASAN_FORK_UNSAFE 0
#endif
#if QV_UNDER_TSAN || defined(__SANITIZE_ADDRESS__)
#define QV_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_UNDER_SANITIZER 1
#endif
#endif
#ifndef QV_UNDER_SANITIZER
#define QV_UNDER_SANITIZER 0
#endif

// Every access checked costs a sanitized run one to two orders of magnitude,
// so a fuzz loop takes a slice of its rounds there; a plain run takes them all.
constexpr int qv_fuzz_rounds(int plain) { return QV_UNDER_SANITIZER ? (plain + 19) / 20 : plain; }

// For a test whose forked child starts threads while the parent has some.
// Seen under this AddressSanitizer: every thread of the child waiting on the
// allocator's size-class lock, taken by a parent thread still inside its start.
#if QV_UNDER_TSAN
#define QV_SKIP_THREADED_FORK()                                                                \
  GTEST_SKIP() << "ThreadSanitizer stops a forked child of a threaded process that starts threads"
#elif QV_ASAN_FORK_UNSAFE
#define QV_SKIP_THREADED_FORK()                                                                        \
  GTEST_SKIP() << "this AddressSanitizer does not lock its allocator around fork, so the child can " \
                  "inherit it locked by a parent thread"
#else
#define QV_SKIP_THREADED_FORK() static_cast<void>(0)
#endif
