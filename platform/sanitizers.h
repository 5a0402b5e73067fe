// Whether this build runs under a sanitizer that watches the C library's
// calls (AddressSanitizer, ThreadSanitizer): code that would go to the
// kernel directly keeps the library's wrappers there, which the sanitizer
// checks and, for threads, takes as synchronisation.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORVANE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORVANE_SANITIZED 1
#endif
#endif
