#include "core/sync/futex_mutex.h"

#include "core/platform/clock.h"
#include "core/platform/cpu.h"
#include "core/platform/futex.h"
#include "core/util/assert.h"

namespace core::sync {

namespace {

constexpr uint32_t kUnlocked = 0;
constexpr uint32_t kLocked = 1;
constexpr uint32_t kContended = 2;
constexpr int kSpins = 100;

}  // namespace

bool FutexMutex::try_lock() {
  uint32_t expected = kUnlocked;
  return word_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire,
                                       std::memory_order_relaxed);
}

void FutexMutex::lock() {
  uint32_t c = kUnlocked;
  if (word_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
  // A short hold is cheaper to wait out than a sleep and a wake-up.
  for (int i = 0; i < kSpins && c == kLocked; ++i) {
    platform::cpu_relax();
    c = word_.load(std::memory_order_relaxed);
    if (c == kUnlocked) {
      if (word_.compare_exchange_strong(c, kLocked, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
  }
  // Marking the word contended before sleeping makes the holder's unlock
  // wake someone; taking the lock this way leaves it marked, which at worst
  // costs one needless wake.
  if (c != kContended) c = word_.exchange(kContended, std::memory_order_acquire);
  while (c != kUnlocked) {
    platform::futex_wait(&word_, kContended);
    c = word_.exchange(kContended, std::memory_order_acquire);
  }
}

bool FutexMutex::try_lock_for(uint64_t nanoseconds) {
  if (try_lock()) return true;
  const uint64_t start = platform::clock::monotonic_nanos();
  // As lock(), except that a waiter tries the word once more after every
  // wake-up before it looks at the clock: a wake-up it was handed on
  // unlock is then never lost to the other waiters. Leaving the word marked
  // contended on a timeout at worst costs the holder one needless wake.
  for (;;) {
    if (word_.exchange(kContended, std::memory_order_acquire) == kUnlocked) return true;
    const uint64_t waited = platform::clock::monotonic_nanos() - start;
    if (waited >= nanoseconds) return false;
    platform::futex_wait_for(&word_, kContended, nanoseconds - waited);
  }
}

void FutexMutex::unlock() {
  const uint32_t prev = word_.exchange(kUnlocked, std::memory_order_release);
  VERIFY(prev != kUnlocked);
  if (prev == kContended) platform::futex_wake(&word_, 1);
}

}  // namespace core::sync
