#include "core/sync/fair_mutex.h"

#include <array>
#include <thread>

#include "core/platform/clock.h"
#include "core/platform/cpu.h"
#include "core/platform/futex.h"
#include "core/sync/sleep_listener.h"
#include "core/util/assert.h"

namespace core::sync {

namespace {

// FairMutex::state_.
constexpr uint32_t kHeld = 1;
constexpr uint32_t kLined = 2;

// A waiter's word.
constexpr uint32_t kWaiting = 0;   // asleep, or about to be
constexpr uint32_t kWoken = 1;     // the mutex came free, or the waiter came to the front: look again
constexpr uint32_t kGranted = 2;   // the mutex was handed over: it is held
constexpr uint32_t kSpinning = 3;  // at the front, awake and watching for the hand-over

}  // namespace

struct FairMutex::Waiter {
  std::atomic<uint32_t> word{kWaiting};
  uint64_t since = 0;
  Waiter* prev = nullptr;
  Waiter* next = nullptr;
};

FairMutex::FairMutex() : spins_(std::thread::hardware_concurrency() > 1) {}

void FairMutex::lock() { (void)acquire(false, 0); }

bool FairMutex::try_lock() { return acquire(true, 0); }

bool FairMutex::try_lock_for(uint64_t nanoseconds) { return acquire(true, nanoseconds); }

// Wake-ups are sent after m_ is released, so that the woken thread does not
// wake only to block on m_. The waiter may have left meanwhile (a bounded
// wait that timed out and found the mutex handed over): a wake-up on its
// stale word is harmless, as every futex wait re-checks its own condition.
static void wake_waiter(std::atomic<uint32_t>* word) {
  if (word != nullptr) platform::futex_wake(word, 1);
}

static void wake_waiters(const std::array<std::atomic<uint32_t>*, FairMutex::kWatchers>& words) {
  for (std::atomic<uint32_t>* word : words) wake_waiter(word);
}

bool FairMutex::acquire(bool bounded, uint64_t limit) {
  uint32_t free = 0;
  if (state_.compare_exchange_strong(free, kHeld, std::memory_order_acquire, std::memory_order_relaxed))
    return true;
  // A sleep below is told to the thread's pool (sleep_listener.h): the
  // holder may keep the mutex across requests and need a thread of that
  // pool to let it go. Declared before the lock: the pool hears of the
  // sleep's end outside m_.
  ToldSleep told;
  std::unique_lock lock(m_);
  const uint64_t start = platform::clock::monotonic_nanos();
  // Free and no starved waiter to hand it to: taken at once. While nobody
  // waits, a taker on the fast path may be first.
  if ((state_.load(std::memory_order_relaxed) & kHeld) == 0 && !head_starved(start) &&
      (state_.fetch_or(kHeld, std::memory_order_acquire) & kHeld) == 0)
    return true;
  if (bounded && limit == 0) return false;
  Waiter w;
  w.since = start;
  enqueue(w);
  bool may_spin = spins_;
  for (;;) {
    // Every change of the word happens under m_, which this thread holds
    // whenever it looks or leaves: `w` outlives them. Once in the line, only
    // holders of m_ change state_.
    if (w.word.load(std::memory_order_relaxed) == kGranted) return true;  // dequeued by the giver
    const uint64_t now = platform::clock::monotonic_nanos();
    const bool at_head = head_ == &w;
    if ((state_.load(std::memory_order_relaxed) & kHeld) == 0 && (at_head || !head_starved(now))) {
      // Taken before leaving the line, which may leave state_ open to the
      // fast path.
      state_.fetch_or(kHeld, std::memory_order_acquire);
      dequeue(w);
      const Rousing next = at_head ? rouse_front() : Rousing{};
      lock.unlock();
      wake_waiters(next);
      return true;
    }
    if (bounded && now - start >= limit) {
      dequeue(w);
      const Rousing next = at_head ? rouse_front() : Rousing{};
      lock.unlock();
      wake_waiters(next);
      return false;
    }
    const bool spin = may_spin && watching(w);
    w.word.store(spin ? kSpinning : kWaiting, std::memory_order_relaxed);
    lock.unlock();
    if (spin) {
      // The holder is likely to be done within a few microseconds: watch for
      // the hand-over rather than pay a sleep and a wake-up.
      const uint64_t budget = static_cast<uint64_t>(kSpinFor.count());
      for (unsigned i = 1; w.word.load(std::memory_order_acquire) == kSpinning; ++i) {
        // Released rather than handed over (the oldest waiter was not yet
        // awake): look under m_ whether it may be taken.
        if ((state_.load(std::memory_order_relaxed) & kHeld) == 0) break;
        platform::cpu_relax();
        if (i % 16 == 0) {
          const uint64_t waited = platform::clock::monotonic_nanos() - now;
          if (waited >= budget || (bounded && now + waited - start >= limit)) break;
        }
      }
      lock.lock();
      // Watched its time in vain, or saw it free for an earlier waiter:
      // sleep until woken.
      if (w.word.load(std::memory_order_relaxed) == kSpinning) may_spin = false;
      continue;
    }
    told.begin();
    if (bounded) {
      if (now - start < limit) platform::futex_wait_for(&w.word, kWaiting, limit - (now - start));
    } else {
      platform::futex_wait(&w.word, kWaiting);
    }
    lock.lock();
    // Woken on purpose (not by a time-out or spuriously): watch again.
    if (w.word.load(std::memory_order_relaxed) != kWaiting) may_spin = spins_;
  }
}

void FairMutex::unlock() {
  uint32_t held = kHeld;
  if (state_.compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed)) return;
  Waiter* woken = nullptr;
  Rousing next{};
  {
    const std::scoped_lock lock(m_);
    VERIFY((state_.load(std::memory_order_relaxed) & kHeld) != 0);
    Waiter* head = head_;
    if (head == nullptr) {
      state_.fetch_and(~kHeld, std::memory_order_release);
      return;
    }
    const uint32_t word = head->word.load(std::memory_order_relaxed);
    if (word == kSpinning || head_starved(platform::clock::monotonic_nanos())) {
      // Handed over: it stays locked, now the head's.
      dequeue(*head);
      head->word.store(kGranted, std::memory_order_release);
      if (word == kWaiting) woken = head;
      next = rouse_front();
    } else {
      state_.fetch_and(~kHeld, std::memory_order_release);
      if (word == kWaiting) {
        head->word.store(kWoken, std::memory_order_relaxed);
        woken = head;
      }
    }
  }
  wake_waiter(woken != nullptr ? &woken->word : nullptr);
  wake_waiters(next);
}

bool FairMutex::is_locked() const { return (state_.load(std::memory_order_acquire) & kHeld) != 0; }

size_t FairMutex::waiters() const {
  const std::scoped_lock lock(m_);
  return waiting_;
}

bool FairMutex::head_starved(uint64_t now) const {
  return head_ != nullptr && now - head_->since >= static_cast<uint64_t>(kStarvedAfter.count());
}

FairMutex::Rousing FairMutex::rouse_front() {
  Rousing woken{};
  if (!spins_) return woken;
  size_t n = 0;
  for (Waiter* w = head_; w != nullptr && n < kWatchers; w = w->next, ++n) {
    if (w->word.load(std::memory_order_relaxed) != kWaiting) continue;
    w->word.store(kWoken, std::memory_order_relaxed);
    woken[n] = &w->word;
  }
  return woken;
}

bool FairMutex::watching(const Waiter& w) const {
  size_t n = 0;
  for (const Waiter* at = head_; at != nullptr && n < kWatchers; at = at->next, ++n)
    if (at == &w) return true;
  return false;
}

void FairMutex::enqueue(Waiter& w) {
  w.prev = tail_;
  w.next = nullptr;
  if (tail_ != nullptr)
    tail_->next = &w;
  else
    head_ = &w;
  tail_ = &w;
  if (waiting_++ == 0) state_.fetch_or(kLined, std::memory_order_relaxed);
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
  if (--waiting_ == 0) state_.fetch_and(~kLined, std::memory_order_relaxed);
}

}  // namespace core::sync
