// Test support: WENDMARK_SANITIZED is defined in a build under AddressSanitizer or ThreadSanitizer.
//
// Their shadow memory does not run under an address-space cap, so the tests that make an
// allocation fail by capping one are skipped there.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define WENDMARK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define WENDMARK_SANITIZED 1
#endif
#endif
