#pragma once

// Invariant checks. VERIFY is always on and guards states that no input can
// reach (a client request, an uploaded file or a damaged disk must never hit
// one: those paths return an error value instead). ASSERT is the debug-only
// form for hot paths. Both name the file and line of the failed check.

namespace core::util {

[[noreturn]] void verify_failed(const char* what, const char* file, int line, const char* function);

}  // namespace core::util

#define VERIFY(cond)                                                    \
  do {                                                                  \
    if (!(cond)) [[unlikely]]                                           \
      ::core::util::verify_failed(#cond, __FILE__, __LINE__, __func__); \
  } while (0)

#define VERIFY_NOT_REACHED() ::core::util::verify_failed("not reached", __FILE__, __LINE__, __func__)

#ifdef NDEBUG
#define ASSERT(cond) static_cast<void>(0)
#else
#define ASSERT(cond) VERIFY(cond)
#endif
