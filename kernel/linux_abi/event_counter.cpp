/*
 * Implements the reads and writes of an eventfd counter with compare-and-swap loops instead of a
 * lock. A successful call moves the event sequence, which edge-triggered epoll entries compare,
 * and then wakes the waiters.
 */
#include "kernel/linux_abi/event_counter.h"

#include "kernel/linux_abi/readiness.h"

namespace kernel::linux_abi {

int64_t EventCounter::take(void* buffer, uint64_t length, bool wait) {
  if (length < 8) return -fd::kEINVAL;
  for (;;) {
    // Read before the counter, so a write that lands between the look and the sleep changes the
    // generation and is not missed.
    uint32_t seen = readiness_generation();
    uint64_t current = counter_.load();
    while (current != 0) {
      uint64_t taken = semaphore_ ? 1 : current;
      if (counter_.compare_exchange_weak(current, current - taken)) {
        auto* out = static_cast<uint8_t*>(buffer);
        for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(taken >> (8 * i));
        sequence_.fetch_add(1);
        fd::notify_readiness();
        return 8;
      }
    }
    if (!wait) return -fd::kEAGAIN;
    if (wait_readiness(seen, UINT64_MAX) == WaitEnd::Interrupted) return -fd::kEINTR;
  }
}

int64_t EventCounter::write(const void* buffer, uint64_t length) {
  if (length < 8) return -fd::kEINVAL;
  const auto* in = static_cast<const uint8_t*>(buffer);
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t{in[i]} << (8 * i);
  if (value == UINT64_MAX) return -fd::kEINVAL;
  // The counter holds at most 2^64 - 2; a write that would pass it is
  // refused rather than waited out.
  uint64_t current = counter_.load();
  do {
    // With the counter at 2^64 - 3, adding 1 fits and adding 2 is refused.
    if (value > UINT64_MAX - 1 - current) return -fd::kEAGAIN;
  } while (!counter_.compare_exchange_weak(current, current + value));
  sequence_.fetch_add(1);
  fd::notify_readiness();
  return 8;
}

}  // namespace kernel::linux_abi
