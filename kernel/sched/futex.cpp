#include "kernel/sched/futex.h"

#include "kernel/arch/x86_64/apic.h"
#include "kernel/arch/x86_64/cpu.h"
#include "kernel/clock/clock.h"
#include "kernel/sched/core_local.h"
#include "kernel/sched/scheduler.h"
#include "kernel/sched/signals.h"
#include "kernel/sched/task.h"
#include "kernel/sched/wait_lists.h"
#include "kernel/sync/spin_lock.h"

namespace kernel::sched {

namespace {
namespace x86 = arch::x86_64;

struct Bucket {
  sync::SpinLock lock;
  FutexQueue queue;
};
Bucket buckets[kFutexBuckets];

uint32_t load_word(const uint32_t* address) { return __atomic_load_n(address, __ATOMIC_SEQ_CST); }

enum class Queued : uint8_t { Mismatch, Expired, Waiting };

uint64_t deadline_after_ns(uint64_t timeout_ns) {
  uint64_t now = clock::monotonic_ns();
  return timeout_ns > UINT64_MAX - now ? UINT64_MAX : now + timeout_ns;
}

// Under the bucket lock: compares the word and, when it matches, marks the
// caller blocked and queues it (with its deadline).
Queued enqueue_waiter(Bucket& bucket, Task* self, uint64_t key, uint32_t expected, bool has_timeout,
                      uint64_t deadline_ns, uint32_t bitset) {
  sync::IrqSpinGuard guard(bucket.lock);
  if (load_word(reinterpret_cast<const uint32_t*>(key)) != expected) return Queued::Mismatch;
  if (has_timeout && clock::monotonic_ns() >= deadline_ns) return Queued::Expired;
  self->set_state(TaskState::Blocked);
  self->wake_reason.store(static_cast<uint8_t>(WakeReason::None));
  self->futex.address = key;
  self->futex.bitset = bitset;
  bucket.queue.append(&self->futex);
  if (has_timeout) set_deadline_at(self, deadline_ns);
  return Queued::Waiting;
}

// After the waiter runs again: why. A wake took it off the queue; otherwise
// only a signal it can take or its passed deadline end the wait, checked
// here on the clock rather than trusted to whoever made it ready. Without
// either, it blocks again, still queued, with its deadline still listed.
bool settle(Bucket& bucket, Task* self, bool has_timeout, uint64_t deadline_ns, FutexOutcome* outcome) {
  sync::IrqSpinGuard guard(bucket.lock);
  if (!self->futex.listed) {
    *outcome = FutexOutcome::Woken;
    return true;
  }
  if (signal_deliverable(self)) {
    bucket.queue.remove(&self->futex);
    *outcome = FutexOutcome::Interrupted;
    return true;
  }
  if (has_timeout && clock::monotonic_ns() >= deadline_ns) {
    bucket.queue.remove(&self->futex);
    *outcome = FutexOutcome::TimedOut;
    return true;
  }
  self->set_state(TaskState::Blocked);
  self->wake_reason.store(static_cast<uint8_t>(WakeReason::None));
  if (has_timeout && !self->sleep.listed) set_deadline_at(self, deadline_ns);
  // A signal raised while it ran found it not blocked: look again now.
  if (signal_deliverable(self)) (void)self->try_unblock(WakeReason::Signal);
  return false;
}
}  // namespace

FutexOutcome futex_wait_outcome(const uint32_t* address, uint32_t expected, bool has_timeout,
                                uint64_t timeout_ns, uint32_t bitset) {
  if (!scheduler_running())
    return load_word(address) != expected ? FutexOutcome::Mismatch : FutexOutcome::TimedOut;
  auto key = reinterpret_cast<uint64_t>(address);
  Bucket& bucket = buckets[futex_bucket_of(key)];
  Task* self = current_task();
  uint64_t deadline_ns = has_timeout ? deadline_after_ns(timeout_ns) : 0;
  switch (enqueue_waiter(bucket, self, key, expected, has_timeout, deadline_ns, bitset)) {
    case Queued::Mismatch:
      reschedule();
      check_signals();
      return FutexOutcome::Mismatch;
    case Queued::Expired:
      return FutexOutcome::TimedOut;
    case Queued::Waiting:
      break;
  }
  FutexOutcome outcome;
  do {
    // Back once a wake, the deadline or a signal made it ready.
    reschedule();
  } while (!settle(bucket, self, has_timeout, deadline_ns, &outcome));
  if (has_timeout) cancel_deadline(self);
  check_signals();
  return outcome;
}

int32_t futex_wait(const uint32_t* address, uint32_t expected, bool has_timeout, uint64_t timeout_ns) {
  switch (futex_wait_outcome(address, expected, has_timeout, timeout_ns)) {
    case FutexOutcome::Woken:
    case FutexOutcome::Mismatch:
      return 0;
    case FutexOutcome::TimedOut:
    case FutexOutcome::Interrupted:
      return -110;
  }
  return -110;
}

int32_t futex_wake(const uint32_t* address, int32_t count, uint32_t bitset) {
  if (count <= 0 || bitset == 0) return 0;
  auto key = reinterpret_cast<uint64_t>(address);
  Bucket& bucket = buckets[futex_bucket_of(key)];
  int32_t taken = 0;
  for (;;) {
    constexpr uint32_t kBatch = 32;
    Task* ready[kBatch];
    uint32_t n = 0;
    bool more = false;
    {
      sync::IrqSpinGuard guard(bucket.lock);
      while (taken < count) {
        if (n == kBatch) {
          more = true;
          break;
        }
        FutexNode* node = bucket.queue.take_first(key, bitset);
        if (node == nullptr) break;
        ++taken;
        // A task still listed cannot have gone: its state changes here,
        // under the lock, and a ready task stays until it has run.
        if (node->task->try_wake(WakeReason::Woken)) ready[n++] = node->task;
      }
    }
    for (uint32_t i = 0; i < n; ++i) enqueue_woken(ready[i]);
    if (!more) break;
  }
  return taken;
}

}  // namespace kernel::sched
