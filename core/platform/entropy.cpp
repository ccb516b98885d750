/*
 * Wraps getrandom, called without flags so that it waits until the kernel's pool is initialised.
 */
#include "core/platform/entropy.h"

#include <sys/random.h>

#include <cerrno>

namespace core::platform::entropy {

int64_t read_entropy(void* buf, size_t len) {
  for (;;) {
    const ssize_t r = getrandom(buf, len, 0);
    if (r >= 0) return r;
    if (errno != EINTR) return -errno;
  }
}

}  // namespace core::platform::entropy
