#pragma once
// The DISK_FS lock: one byte taken by compare-and-swap, with the location
// number of its holder. A waiter spins briefly, then yields between
// attempts, and reports every full round of attempts without success. It
// is not re-entrant; interrupts stay enabled while it is held.
//
// FileLock: the lock of one file's opens, held for a whole call. A waiter
// spins briefly, then sleeps until the holder lets go.

#include <atomic>
#include <cstdint>

namespace kernel::fs::disk {

// Who takes the lock (the number is printed in contention reports).
enum class DiskFsLocation : uint16_t {
  Read = 1,
  Write = 2,
  Lseek = 3,
  Fstat = 4,
  Fsync = 5,
  Close = 6,
  Fallocate = 7,
  Ftruncate = 8,
  SetPermissions = 9,
  SetTimes = 10,
  Open = 20,
  Stat = 21,
  Mkdir = 23,
  Unlink = 24,
  Rename = 26,
  Boot = 30,
  Unmount = 31,
};

// What the locks need of the scheduler: the running task's number (its
// holder is remembered, so that an abort inside a disk operation can tell
// that it holds the lock), a yield, and a sleep on a word with its wake (a
// wait returns when the word no longer holds expected, when woken, or for
// no reason; a wake ends at least one wait on the word). Null hooks: task
// 0, no yield, spinning in place of the sleep.
struct DiskFsLockHooks {
  uint64_t (*current_task)() = nullptr;
  void (*yield)() = nullptr;
  void (*wait)(std::atomic<uint32_t>* word, uint32_t expected) = nullptr;
  void (*wake)(std::atomic<uint32_t>* word) = nullptr;
};

class DiskFsLock {
 public:
  static constexpr uint64_t kRoundAttempts = 100'000'000;
  static constexpr uint64_t kSpinsBeforeYield = 1'000;

  constexpr explicit DiskFsLock(uint64_t round_attempts = kRoundAttempts) : round_(round_attempts) {}

  void set_hooks(DiskFsLockHooks hooks) { hooks_ = hooks; }
  [[nodiscard]] const DiskFsLockHooks& hooks() const { return hooks_; }
  void lock(DiskFsLocation location);
  void unlock();
  // One attempt, released at once: true when the lock was free.
  [[nodiscard]] bool probe();
  // The holder's location number, 0 when free.
  [[nodiscard]] uint16_t holder() const { return holder_.load(std::memory_order_relaxed); }
  // The running task holds the lock (an abort inside a disk operation).
  [[nodiscard]] bool held_by_current_task() const;

 private:
  [[nodiscard]] bool try_take() {
    uint8_t expected = 0;
    return byte_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  [[nodiscard]] uint64_t task() const { return hooks_.current_task != nullptr ? hooks_.current_task() : 0; }

  std::atomic<uint8_t> byte_{0};
  std::atomic<uint16_t> holder_{0};
  std::atomic<uint64_t> owner_{0};
  uint64_t round_;
  DiskFsLockHooks hooks_{};
};

// Held by every call on an open file from start to end, through its disk
// writes and its waits for DISK_FS: a call that waits behind another's
// multi-megabyte write must give its processor away rather than spin for
// all of it. Not re-entrant.
class FileLock {
 public:
  // Attempts before a waiter sleeps: a short call (an lseek, an fstat)
  // often ends within them.
  static constexpr uint32_t kSpinsBeforeSleep = 100;

  void lock(const DiskFsLockHooks& hooks);
  void unlock(const DiskFsLockHooks& hooks);

 private:
  static constexpr uint32_t kFree = 0, kHeld = 1, kHeldWithSleepers = 2;
  std::atomic<uint32_t> word_{kFree};
};

}  // namespace kernel::fs::disk
