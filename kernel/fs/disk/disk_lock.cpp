#include "kernel/fs/disk/disk_lock.h"

#include "kernel/arch/x86_64/cpu.h"
#include "kernel/fs/disk/messages.h"

namespace kernel::fs::disk {

void DiskFsLock::lock(DiskFsLocation location) {
  auto loc = static_cast<uint16_t>(location);
  uint64_t rounds = 0;
  if (!try_take()) {
    uint64_t attempts = 0;
    for (;;) {
      if (byte_.load(std::memory_order_relaxed) == 0 && try_take()) break;
      ++attempts;
      // The holder may be waiting for the disk: after a short spin, give
      // the processor to it rather than burn the slice.
      if (attempts > kSpinsBeforeYield && hooks_.yield != nullptr)
        hooks_.yield();
      else
        arch::x86_64::pause();
      if (attempts % round_ == 0) {
        ++rounds;
        say("DorvaniFS: DISK_FS contention at loc={} (holder={}), round {}", loc, holder(), rounds);
      }
    }
  }
  holder_.store(loc, std::memory_order_relaxed);
  owner_.store(task(), std::memory_order_relaxed);
  if (rounds > 0) say("DorvaniFS: lock acquired at loc={} after {} contention rounds", loc, rounds);
}

void DiskFsLock::unlock() {
  holder_.store(0, std::memory_order_relaxed);
  owner_.store(0, std::memory_order_relaxed);
  byte_.store(0, std::memory_order_release);
}

bool DiskFsLock::probe() {
  if (!try_take()) return false;
  byte_.store(0, std::memory_order_release);
  return true;
}

bool DiskFsLock::held_by_current_task() const {
  return byte_.load(std::memory_order_acquire) != 0 && holder() != 0 &&
         owner_.load(std::memory_order_relaxed) == task();
}

void FileLock::lock(const DiskFsLockHooks& hooks) {
  for (uint32_t attempt = 0; attempt < kSpinsBeforeSleep; ++attempt) {
    uint32_t expected = kFree;
    if (word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
      return;
    arch::x86_64::pause();
  }
  // From here the word says that someone sleeps, so that the unlock wakes
  // one; a waiter that takes the lock so keeps saying it, which at worst
  // costs one wake that finds nobody.
  while (word_.exchange(kHeldWithSleepers, std::memory_order_acquire) != kFree) {
    if (hooks.wait != nullptr)
      hooks.wait(&word_, kHeldWithSleepers);
    else
      arch::x86_64::pause();
  }
}

void FileLock::unlock(const DiskFsLockHooks& hooks) {
  if (word_.exchange(kFree, std::memory_order_release) == kHeldWithSleepers && hooks.wake != nullptr)
    hooks.wake(&word_);
}

}  // namespace kernel::fs::disk
