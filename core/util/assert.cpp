/*
 * Prints the failed check to stderr and flushes before aborting, since abort need not flush
 * streams.
 */
#include "core/util/assert.h"

#include <cstdio>
#include <cstdlib>

namespace core::util {

void verify_failed(const char* what, const char* file, int line, const char* function) {
  std::fprintf(stderr, "VERIFY failed: %s at %s:%d in %s\n", what, file, line, function);
  std::fflush(stderr);
  std::abort();
}

}  // namespace core::util
