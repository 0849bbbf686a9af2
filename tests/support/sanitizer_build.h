// Whether this test program was built with AddressSanitizer: such a build
// runs many times slower, and an outside client (not instrumented) cannot
// load its libraries.
#pragma once

namespace kv_test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif
#else
inline constexpr bool kSanitizerBuild = false;
#endif

}  // namespace kv_test
