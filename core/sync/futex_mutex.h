#pragma once

// FutexMutex: a blocking mutex over one 32-bit word (0 unlocked, 1 locked, 2
// locked with waiters). A contended lock spins briefly, then sleeps on the
// word. Unlike std::mutex it may be unlocked by a thread other than the one
// that locked it: a write transaction holds its database's writer lock for its
// whole life, and the runtime may finish it on another thread.

#include <atomic>
#include <cstdint>

namespace core::sync {

class FutexMutex {
 public:
  FutexMutex() = default;
  FutexMutex(const FutexMutex&) = delete;
  FutexMutex& operator=(const FutexMutex&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  // lock(), giving up after `nanoseconds` of waiting: false then, and the
  // mutex is not held.
  [[nodiscard]] bool try_lock_for(uint64_t nanoseconds);
  // Any thread may unlock; the mutex must be locked.
  void unlock();
  // A racy reading, for assertions and tests.
  [[nodiscard]] bool is_locked() const { return word_.load(std::memory_order_relaxed) != 0; }

 private:
  std::atomic<uint32_t> word_{0};
};

// Holds a FutexMutex for its scope.
class FutexLock {
 public:
  explicit FutexLock(FutexMutex& m) : m_(m) { m_.lock(); }
  ~FutexLock() { m_.unlock(); }
  FutexLock(const FutexLock&) = delete;
  FutexLock& operator=(const FutexLock&) = delete;

 private:
  FutexMutex& m_;
};

}  // namespace core::sync
