/*
 * Lets threads sleep until some object's readiness may have changed, using one generation word
 * shared by all waits. The installed notifier advances the word and wakes every sleeper, so a
 * caller must check its own condition again after Changed.
 */
#include "kernel/linux_abi/readiness.h"

#include <atomic>

#include "kernel/clock/clock.h"
#include "kernel/fd/file_object.h"
#include "kernel/sched/futex.h"

namespace kernel::linux_abi {

namespace {
uint32_t generation = 0;
std::atomic<uint32_t> waiters{0};

void changed() {
  __atomic_fetch_add(&generation, 1, __ATOMIC_SEQ_CST);
  // Waiters count themselves before they compare the word: either the wake
  // finds them, or their compare sees the new generation.
  if (waiters.load() != 0) (void)sched::futex_wake(&generation, 2'147'483'647);
}
}  // namespace

uint32_t readiness_generation() { return __atomic_load_n(&generation, __ATOMIC_SEQ_CST); }

WaitEnd wait_readiness(uint32_t seen, uint64_t deadline_ns) {
  uint64_t now = clock::monotonic_ns();
  // Returning here for a passed deadline also keeps the subtraction below from wrapping around.
  if (deadline_ns != UINT64_MAX && now >= deadline_ns) return WaitEnd::TimedOut;
  waiters.fetch_add(1);
  sched::FutexOutcome outcome = sched::futex_wait_outcome(&generation, seen, deadline_ns != UINT64_MAX,
                                                          deadline_ns == UINT64_MAX ? 0 : deadline_ns - now);
  waiters.fetch_sub(1);
  switch (outcome) {
    case sched::FutexOutcome::Woken:
    // The word moved on before the sleep began, which counts as a change just like a wakeup.
    case sched::FutexOutcome::Mismatch:
      return WaitEnd::Changed;
    case sched::FutexOutcome::TimedOut:
      return WaitEnd::TimedOut;
    case sched::FutexOutcome::Interrupted:
      return WaitEnd::Interrupted;
  }
  return WaitEnd::Changed;
}

void install_readiness_notifier() { fd::set_readiness_notifier(changed); }

uint64_t deadline_after_ms(int64_t timeout_ms) {
  if (timeout_ms < 0) return UINT64_MAX;
  uint64_t now = clock::monotonic_ns();
  auto ms = static_cast<uint64_t>(timeout_ms);
  uint64_t ns = ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : ms * 1'000'000;
  // Capped one below UINT64_MAX, which would mean no deadline. With now at 2000000, a timeout of 5
  // ms gives 7000000.
  return ns > UINT64_MAX - 1 - now ? UINT64_MAX - 1 : now + ns;
}

}  // namespace kernel::linux_abi
