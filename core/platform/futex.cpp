/*
 * Puts the Linux futex call behind wait, timed wait and wake. The operations are the
 * process-private ones, so waiter and waker must belong to one process.
 */
#include "core/platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace core::platform {

// The kernel compares the word as a plain 32-bit integer, so the casts below need an atomic that
// holds nothing besides its value.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  // EINTR and EAGAIN are both ordinary returns: the caller re-checks.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wait_for(std::atomic<uint32_t>* word, uint32_t expected, uint64_t nanoseconds) {
  timespec limit{};
  limit.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000ULL);
  limit.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000ULL);
  // ETIMEDOUT joins EINTR and EAGAIN: the caller re-checks.
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &limit, nullptr, 0);
}

int futex_wake(std::atomic<uint32_t>* word, int count) {
  const long r =
      syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
  // A failed call counts as nobody woken.
  return r < 0 ? 0 : static_cast<int>(r);
}

}  // namespace core::platform
