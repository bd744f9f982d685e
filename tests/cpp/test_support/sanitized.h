// Whether this test binary is built with a sanitizer (address, undefined or thread): some moments a
// test holds are not the test's to hold there, since the sanitizers' runtimes start threads and
// open descriptors of their own. GCC names a sanitized build by macro, Clang by feature.
#pragma once

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define TARNEL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define TARNEL_SANITIZED 1
#endif
#endif
#ifndef TARNEL_SANITIZED
#define TARNEL_SANITIZED 0
#endif
