// The futex mutex and the reader guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/sync/futex_mutex.h"
#include "core/sync/reader_guard.h"

namespace core::sync {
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
}  // namespace core::sync
