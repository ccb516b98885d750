#include "core/sync/fair_mutex.h"

#include <atomic>

#include "core/platform/clock.h"
#include "core/platform/futex.h"
#include "core/util/assert.h"

namespace core::sync {

namespace {

// A waiter's word.
constexpr uint32_t kWaiting = 0;
constexpr uint32_t kWoken = 1;    // the mutex came free: try again
constexpr uint32_t kGranted = 2;  // the mutex was handed over: it is held

}  // namespace

struct FairMutex::Waiter {
  std::atomic<uint32_t> word{kWaiting};
  uint64_t since = 0;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

void FairMutex::lock() { (void)acquire(false, 0); }

bool FairMutex::try_lock() { return acquire(true, 0); }

bool FairMutex::try_lock_for(uint64_t nanoseconds) { return acquire(true, nanoseconds); }

bool FairMutex::acquire(bool bounded, uint64_t limit) {
  std::unique_lock lock(m_);
  const uint64_t start = platform::clock::monotonic_nanos();
  // Free and no starved waiter to hand it to: taken at once.
  if (!locked_ && !head_starved(start)) {
    locked_ = true;
    return true;
  }
  if (bounded && limit == 0) return false;
  Waiter w;
  w.since = start;
  enqueue(w);
  for (;;) {
    w.word.store(kWaiting, std::memory_order_relaxed);
    lock.unlock();
    // Every change of the word and its wake-up happen under m_, which this
    // thread takes again before it looks or leaves: `w` outlives them.
    if (bounded) {
      const uint64_t waited = platform::clock::monotonic_nanos() - start;
      if (waited < limit) platform::futex_wait_for(&w.word, kWaiting, limit - waited);
    } else {
      platform::futex_wait(&w.word, kWaiting);
    }
    lock.lock();
    if (w.word.load(std::memory_order_relaxed) == kGranted) return true;  // dequeued by the giver
    if (!locked_) {
      locked_ = true;
      dequeue(w);
      return true;
    }
    if (bounded && platform::clock::monotonic_nanos() - start >= limit) {
      dequeue(w);
      return false;
    }
  }
}

void FairMutex::unlock() {
  const std::scoped_lock lock(m_);
  VERIFY(locked_);
  Waiter* head = head_;
  if (head == nullptr) {
    locked_ = false;
    return;
  }
  if (head_starved(platform::clock::monotonic_nanos())) {
    // Handed over: it stays locked, now the head's.
    dequeue(*head);
    head->word.store(kGranted, std::memory_order_relaxed);
  } else {
    locked_ = false;
    head->word.store(kWoken, std::memory_order_relaxed);
  }
  platform::futex_wake(&head->word, 1);
}

bool FairMutex::is_locked() const {
  const std::scoped_lock lock(m_);
  return locked_;
}

size_t FairMutex::waiters() const {
  const std::scoped_lock lock(m_);
  return waiting_;
}

bool FairMutex::head_starved(uint64_t now) const {
  return head_ != nullptr && now - head_->since >= static_cast<uint64_t>(kStarvedAfter.count());
}

void FairMutex::enqueue(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  if (tail_ != nullptr)
    tail_->next = &w;
  else
    head_ = &w;
  tail_ = &w;
  ++waiting_;
}

void FairMutex::dequeue(Waiter& w) {
  if (w.prev != nullptr)
    w.prev->next = w.next;
  else
    head_ = w.next;
  if (w.next != nullptr)
    w.next->prev = w.prev;
  else
    tail_ = w.prev;
  w.prev = w.next = nullptr;
  --waiting_;
}

}  // namespace core::sync
