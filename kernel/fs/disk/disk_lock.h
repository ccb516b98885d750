#pragma once
// The DISK_FS lock: one byte taken by compare-and-swap, with the location
// number of its holder. A waiter spins briefly, then yields between
// attempts, and reports every full round of attempts without success. It
// is not re-entrant; interrupts stay enabled while it is held.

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

// What the lock needs of the scheduler: the running task's number (its
// holder is remembered, so that an abort inside a disk operation can tell
// that it holds the lock) and a yield. Null hooks: task 0, no yield.
struct DiskFsLockHooks {
  uint64_t (*current_task)() = nullptr;
  void (*yield)() = nullptr;
};

class DiskFsLock {
 public:
  static constexpr uint64_t kRoundAttempts = 100'000'000;
  static constexpr uint64_t kSpinsBeforeYield = 1'000;

  constexpr explicit DiskFsLock(uint64_t round_attempts = kRoundAttempts) : round_(round_attempts) {}

  void set_hooks(DiskFsLockHooks hooks) { hooks_ = hooks; }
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

}  // namespace kernel::fs::disk
