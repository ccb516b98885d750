#pragma once
// Futexes: the one blocking primitive of the program's runtime. Per address,
// a first-in, first-out queue of waiting tasks in one of 64 hash buckets;
// time-outs use the scheduler's deadlines.

#include <cstdint>

namespace kernel::sched {

enum class FutexOutcome : uint8_t {
  Woken,        // taken off the queue by a wake
  Mismatch,     // the word did not hold the expected value: no wait
  TimedOut,     // the time-out passed (at once for one below 1 µs)
  Interrupted,  // a signal the task can take cut the wait short
};

constexpr uint32_t kFutexMatchAny = 0xFFFFFFFF;

// Waits while *address holds expected, until a wake whose bit set meets
// bitset, the time-out (nanoseconds, when has_timeout) or a signal. Before
// the scheduler runs nothing blocks: a matching word times out at once.
[[nodiscard]] FutexOutcome futex_wait_outcome(const uint32_t* address, uint32_t expected, bool has_timeout,
                                              uint64_t timeout_ns, uint32_t bitset = kFutexMatchAny);

// The kernel's form: 0 when woken or on a mismatch, -110 otherwise.
[[nodiscard]] int32_t futex_wait(const uint32_t* address, uint32_t expected, bool has_timeout,
                                 uint64_t timeout_ns);

// Takes up to count waiters of address (oldest first) whose bit set meets
// bitset off its queue and makes them ready; returns how many. A count of 0
// or less wakes nobody. Never switches away from the caller.
int32_t futex_wake(const uint32_t* address, int32_t count, uint32_t bitset = kFutexMatchAny);

}  // namespace kernel::sched
