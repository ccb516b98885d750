#pragma once

// FairMutex: a mutex no waiter can be kept from for long. A thread that
// finds it free takes it at once, which keeps a busy mutex busy; but once
// the oldest waiter has waited kStarvedAfter, each unlock hands the mutex to
// the oldest waiter directly, in the order they came, so that a stream of
// threads that keep finding it free (one client's writes, say) cannot keep
// another waiter out until its time is up. As FutexMutex, it may be unlocked
// by a thread other than the one that locked it.
//
// Hand-offs: the first kWatchers waiters in the line watch the mutex for
// up to kSpinFor before they sleep, and are woken to watch again as they
// come to the front; an unlock that finds the oldest waiter watching hands
// the mutex to it at once. A mutex held briefly by one thread after another
// (small write transactions) thus passes from holder to holder without a
// sleep and a wake-up in between, the next in line being awake before its
// turn comes. Nobody watches on a single processor.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace core::sync {

class FairMutex {
 public:
  static constexpr std::chrono::nanoseconds kStarvedAfter = std::chrono::milliseconds(1);
  static constexpr std::chrono::nanoseconds kSpinFor = std::chrono::microseconds(50);
  static constexpr size_t kWatchers = 2;

  FairMutex();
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
  // Under m_, after the head changed: the words of the first kWatchers
  // waiters that sleep, marked to watch, for wake-ups after m_ is released.
  using Rousing = std::array<std::atomic<uint32_t>*, kWatchers>;
  [[nodiscard]] Rousing rouse_front();
  // Under m_: whether `w` is among the first kWatchers waiters.
  [[nodiscard]] bool watching(const Waiter& w) const;

  // kHeld while held, kLined while anybody waits. While nobody waits a
  // free mutex is taken and released on this word alone; else every change
  // happens under m_.
  std::atomic<uint32_t> state_{0};
  const bool spins_;
  // Guards the line; held only for a few instructions.
  mutable std::mutex m_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
};

}  // namespace core::sync
