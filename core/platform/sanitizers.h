#pragma once

namespace core::platform {

// Whether this program was built with the address or thread sanitizer:
// they keep freed memory in quarantine, map shadow memory and report an
// allocation the system refuses instead of throwing, so memory figures and
// allocation failures differ from the optimised program's.
inline constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace core::platform
