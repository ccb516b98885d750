#pragma once

// FairMutex: a mutex no waiter can be kept from for long. A thread that
// finds it free takes it at once, which keeps a busy mutex busy; but once
// the oldest waiter has waited kStarvedAfter, each unlock hands the mutex to
// the oldest waiter directly, in the order they came, so that a stream of
// threads that keep finding it free (one client's writes, say) cannot keep
// another waiter out until its time is up. As FutexMutex, it may be unlocked
// by a thread other than the one that locked it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace core::sync {

class FairMutex {
 public:
  static constexpr std::chrono::nanoseconds kStarvedAfter = std::chrono::milliseconds(1);

  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock();
  [[nodiscard]] bool try_lock();
  // lock(), giving up after `nanoseconds` of waiting: false then, the mutex
  // not held and the waiter out of the line.
  [[nodiscard]] bool try_lock_for(uint64_t nanoseconds);
  // Any thread may unlock; the mutex must be locked.
  void unlock();

  [[nodiscard]] bool is_locked() const;
  // Threads waiting for it (for tests).
  [[nodiscard]] size_t waiters() const;

 private:
  struct Waiter;
  // Takes the mutex, waiting at most `limit` nanoseconds when `bounded`.
  bool acquire(bool bounded, uint64_t limit);
  void enqueue(Waiter& w);
  void dequeue(Waiter& w);
  [[nodiscard]] bool head_starved(uint64_t now) const;

  // Guards the fields below; held only for a few instructions.
  mutable std::mutex m_;
  bool locked_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
};

}  // namespace core::sync
