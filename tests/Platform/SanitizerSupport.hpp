#pragma once

namespace nimbrel::sanitizer_test {

// Whether this build runs under the address sanitizer, whose allocator and bookkeeping change
// what memory a test sees the process take.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool addressSanitizer = true;
#else
inline constexpr bool addressSanitizer = false;
#endif
#else
inline constexpr bool addressSanitizer = false;
#endif

}  // namespace nimbrel::sanitizer_test
