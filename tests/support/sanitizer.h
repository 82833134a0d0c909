// Whether the tests run under AddressSanitizer: a few tests measure the heap
// themselves, time work that the sanitizer slows many times, or draw through
// Mesa in-process, whose own allocations the leak check reports.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define QUORIN_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORIN_UNDER_ASAN 1
#endif
#endif
#ifndef QUORIN_UNDER_ASAN
#define QUORIN_UNDER_ASAN 0
#endif
