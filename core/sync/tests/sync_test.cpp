// The futex mutex, the fair mutex and the reader guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/sync/fair_mutex.h"
#include "core/sync/futex_mutex.h"
#include "core/sync/reader_guard.h"

namespace core::sync::tests::sync_test {
namespace {

using namespace std::chrono_literals;

TEST(FutexMutexTest, ExcludesAndMayBeUnlockedByAnotherThread) {
  FutexMutex m;
  m.lock();
  EXPECT_FALSE(m.try_lock());
  std::thread([&] { m.unlock(); }).join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();

  // Contended: every increment happens under the lock.
  uint64_t counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int n = 0; n < 20000; ++n) {
        FutexLock lock(m);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000u);
  EXPECT_FALSE(m.is_locked());
}

TEST(FutexMutexTest, TimedLockGivesUpOnlyAfterItsWait) {
  FutexMutex m;
  m.lock();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(m.try_lock_for(std::chrono::nanoseconds(30ms).count()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock_for(0));

  // Released by another thread during the wait: taken.
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    m.unlock();
  });
  EXPECT_TRUE(m.try_lock_for(std::chrono::nanoseconds(10s).count()));
  releaser.join();
  m.unlock();
  EXPECT_FALSE(m.is_locked());
}

// Timed waiters that give up must not take a wake-up meant for a waiter
// that stays: every thread finishes, and every increment was exclusive.
TEST(FutexMutexTest, TimedAndPlainWaitersMixWithoutLosingAWakeUp) {
  FutexMutex m;
  uint64_t counter = 0;
  std::atomic<uint64_t> gave_up{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 3000; ++n) {
        if (t % 2 == 0) {
          FutexLock lock(m);
          ++counter;
        } else if (m.try_lock_for(20'000)) {
          ++counter;
          m.unlock();
        } else {
          gave_up.fetch_add(1);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter + gave_up.load(), 18000u);
  EXPECT_FALSE(m.is_locked());
}

// Waits until `m` has `n` waiters (a bounded loop: the threads only have to
// reach their wait).
void await_waiters(const FairMutex& m, size_t n) {
  for (int i = 0; i < 100000 && m.waiters() < n; ++i) std::this_thread::sleep_for(100us);
  ASSERT_EQ(m.waiters(), n);
}

TEST(FairMutexTest, ExcludesUnderEveryKindOfLockAndMayBeUnlockedByAnotherThread) {
  FairMutex m;
  m.lock();
  EXPECT_FALSE(m.try_lock());
  EXPECT_FALSE(m.try_lock_for(std::chrono::nanoseconds(2ms).count()));
  EXPECT_EQ(m.waiters(), 0u);  // the timed-out waiter left the line
  std::thread([&] { m.unlock(); }).join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();

  // Plain, immediate and timed lockers mixed: every increment under the
  // lock, no wake-up lost (a lost one would hang a plain locker).
  uint64_t counter = 0;
  std::atomic<uint64_t> timed_out{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 20000; ++n) {
        const bool held = t % 3 == 0   ? (m.lock(), true)
                          : t % 3 == 1 ? m.try_lock()
                                       : m.try_lock_for(std::chrono::nanoseconds(20us).count());
        if (!held) {
          if (t % 3 == 2) timed_out.fetch_add(1);
          continue;
        }
        ++counter;
        m.unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_GE(counter, 40000u);  // the plain lockers' increments at least
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiters(), 0u);
}

// A waiter that has waited its time is handed the mutex on the next unlock:
// the unlocking thread cannot take it straight back, and waiters are served
// in the order they came.
TEST(FairMutexTest, AStarvedWaiterIsHandedTheMutexInArrivalOrder) {
  FairMutex m;
  m.lock();
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<bool> release{false};
  auto waiter = [&](int id, bool timed) {
    return std::thread([&, id, timed] {
      if (timed)
        ASSERT_TRUE(m.try_lock_for(std::chrono::nanoseconds(600s).count()));
      else
        m.lock();
      {
        const std::scoped_lock lock(order_mutex);
        order.push_back(id);
      }
      while (!release.load()) std::this_thread::sleep_for(100us);
      m.unlock();
    });
  };
  std::thread first = waiter(1, false);
  await_waiters(m, 1);
  std::thread second = waiter(2, true);
  await_waiters(m, 2);
  std::this_thread::sleep_for(FairMutex::kStarvedAfter * 5);
  m.unlock();
  // Handed to the first waiter (still locked), then by it to the second.
  EXPECT_FALSE(m.try_lock());
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_FALSE(m.is_locked());
}

// Busy for about `d` (a sleep would not keep the holder on its processor,
// which is what the waiters watching for the hand-over must cope with).
void hold_for(std::chrono::nanoseconds d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
  }
}

// Holders that keep the mutex from nothing up to past the watching time,
// with plain, immediate and timed lockers and unlocks on other threads: no
// two holders at once, no waiter left asleep (a lost hand-over would hang
// a plain locker), and the line empty at the end.
TEST(FairMutexTest, HandsOverToWatchingAndSleepingWaitersAlike) {
  FairMutex m;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<uint64_t> held{0};
  const std::chrono::nanoseconds holds[] = {0ns, 2us, FairMutex::kSpinFor / 2, FairMutex::kSpinFor * 3};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int n = 0; n < 1500; ++n) {
        const bool got = t % 4 == 3
                             ? m.try_lock_for(std::chrono::nanoseconds(FairMutex::kSpinFor / 2).count())
                         : t % 4 == 2 ? m.try_lock()
                                      : (m.lock(), true);
        if (!got) continue;
        if (inside.fetch_add(1) != 0) overlap = true;
        hold_for(holds[(t + n) % 4]);
        inside.fetch_sub(1);
        held.fetch_add(1);
        if (n % 64 == 0)
          std::thread([&] { m.unlock(); }).join();
        else
          m.unlock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_GE(held.load(), 4u * 1500u);  // the plain lockers' turns at least
  EXPECT_FALSE(m.is_locked());
  EXPECT_EQ(m.waiters(), 0u);
}

// A waiter that watched in vain and went to sleep is woken by the unlock;
// a timed waiter gives up after its wait whether it was watching or asleep.
TEST(FairMutexTest, AWaiterThatStoppedWatchingIsWokenAndTimedWaitsEnd) {
  struct Case {
    std::chrono::nanoseconds hold;   // how long the holder keeps it
    std::chrono::nanoseconds limit;  // the waiter's wait; 0: unbounded
    bool takes;
  };
  const Case cases[] = {
      {FairMutex::kSpinFor * 50, 0ns, true},
      {FairMutex::kSpinFor * 50, 600s, true},
      {100ms, FairMutex::kSpinFor / 4, false},
      {100ms, FairMutex::kSpinFor * 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hold " << c.hold.count() << " ns, wait " << c.limit.count() << " ns");
    FairMutex m;
    m.lock();
    std::atomic<bool> took{false};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      const bool got =
          c.limit == 0ns ? (m.lock(), true) : m.try_lock_for(std::chrono::nanoseconds(c.limit).count());
      took = got;
      done = true;
      if (got) m.unlock();
    });
    if (!c.takes) {
      waiter.join();  // gives up while the mutex is still held
      EXPECT_FALSE(took.load());
      EXPECT_EQ(m.waiters(), 0u);
      m.unlock();
      continue;
    }
    await_waiters(m, 1);
    std::this_thread::sleep_for(c.hold);
    EXPECT_FALSE(done.load());
    m.unlock();
    waiter.join();
    EXPECT_TRUE(took.load());
    EXPECT_FALSE(m.is_locked());
  }
}

TEST(ReaderGuardTest, ASectionWaitsForReadersAndHoldsNewOnesBack) {
  ReaderGuard guard;
  std::atomic<int> phase{0};
  guard.enter(3);
  std::thread writer([&] {
    guard.begin_exclusive();
    phase = 1;
    std::this_thread::sleep_for(20ms);
    phase = 2;
    guard.end_exclusive();
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(phase.load(), 0) << "the section waits for the operation inside";
  guard.exit(3);
  while (phase.load() == 0) std::this_thread::yield();
  // A reader arriving during the section runs after it.
  guard.enter(5);
  EXPECT_EQ(phase.load(), 2);
  guard.exit(5);
  writer.join();
}

TEST(ReaderGuardTest, OperationsOfOneSlotOnSeveralThreadsAllCount) {
  ReaderGuard guard;
  std::atomic<bool> in_section{false};
  std::atomic<bool> overlap{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Every reader thread shares slot 0, like a parallel query on one read
  // transaction; the shared slot of the unregistered views takes part too.
  for (size_t slot : {size_t{0}, size_t{0}, size_t{0}, ReaderGuard::kSharedSlot})
    readers.emplace_back([&, slot] {
      while (!stop.load()) {
        ReaderGuard::Entered entered(guard, slot);
        if (in_section.load()) overlap = true;
      }
    });
  for (int n = 0; n < 200; ++n) {
    ReaderGuard::Exclusive section(guard);
    in_section = true;
    std::this_thread::yield();
    in_section = false;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace core::sync::tests::sync_test
