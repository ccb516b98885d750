#include "server/runtime/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"

namespace server::runtime::tests::blocking_pool_test {
namespace {

using namespace std::chrono_literals;

// Counts jobs done; waits (boundedly, generously) for a number of them.
class Tally {
 public:
  void add() {
    const std::lock_guard lock(mutex_);
    ++done_;
    changed_.notify_all();
  }
  [[nodiscard]] bool reaches(int wanted) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 120s, [&] { return done_ >= wanted; });
  }
  [[nodiscard]] int done() {
    const std::lock_guard lock(mutex_);
    return done_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int done_ = 0;
};

// Every job is run when submitters race each other and the workers going
// idle: a wake-up lost between a job's queueing and a worker's wait would
// leave a job queued with every thread asleep, and the count short.
TEST(BlockingPoolTest, EveryJobRunsWhenManyThreadsSubmitAtOnce) {
  struct Case {
    unsigned max_threads;
    int submitters;
    int jobs_each;
  };
  for (const Case c : {Case{1, 4, 2000}, Case{2, 8, 1000}, Case{8, 8, 1000}}) {
    SCOPED_TRACE(testing::Message() << c.max_threads << " threads, " << c.submitters << " submitters");
    Tally tally;
    BlockingPool pool(c.max_threads, size_t{1} << 20);
    std::vector<std::thread> submitters;
    for (int s = 0; s < c.submitters; ++s)
      submitters.emplace_back([&] {
        for (int j = 0; j < c.jobs_each; ++j) {
          pool.submit([&tally] { tally.add(); });
          // Now and then let the workers drain the queue and go idle, so
          // that submits meet waiting workers as well as busy ones.
          if (j % 64 == 0) std::this_thread::yield();
        }
      });
    for (std::thread& t : submitters) t.join();
    EXPECT_TRUE(tally.reaches(c.submitters * c.jobs_each)) << tally.done() << " done";
    EXPECT_LE(pool.threads(), c.max_threads);
  }
}

// Each job runs exactly once while workers keep going idle, watching their
// word, falling asleep on it and being handed jobs: submitters stop now and
// then, long enough for every worker to sleep, then post a burst. A job
// handed to a thread that also took it from the queue would count twice; a
// hand-off to a thread that missed its wake-up would never count.
TEST(BlockingPoolTest, EveryJobRunsOnceWhileWorkersSleepAndWake) {
  constexpr int kSubmitters = 6;
  constexpr int kBursts = 40;
  constexpr int kBurst = 50;
  for (const unsigned max_threads : {1u, 3u, 8u}) {
    SCOPED_TRACE(testing::Message() << max_threads << " threads");
    std::vector<std::atomic<int>> runs(kSubmitters * kBursts * kBurst);
    Tally tally;
    BlockingPool pool(max_threads, size_t{1} << 20);
    std::vector<std::thread> submitters;
    for (int s = 0; s < kSubmitters; ++s)
      submitters.emplace_back([&, s] {
        for (int b = 0; b < kBursts; ++b) {
          for (int j = 0; j < kBurst; ++j) {
            const size_t slot = (static_cast<size_t>(s) * kBursts + b) * kBurst + j;
            pool.submit([&runs, &tally, slot] {
              runs[slot].fetch_add(1, std::memory_order_relaxed);
              tally.add();
            });
          }
          if (b % 4 == s % 4) std::this_thread::sleep_for(2ms);
        }
      });
    for (std::thread& t : submitters) t.join();
    ASSERT_TRUE(tally.reaches(static_cast<int>(runs.size()))) << tally.done() << " done";
    pool.shutdown();
    int wrong = 0;
    for (const std::atomic<int>& count : runs) wrong += count.load() != 1 ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(tally.done(), static_cast<int>(runs.size()));
  }
}

// A job for a pool whose threads are all idle goes to one of them, asleep
// or not, rather than to a new thread; and a pool of idle threads, asleep
// or still watching for work, shuts down.
TEST(BlockingPoolTest, IdleThreadsTakeTheNextJobsAndStopAtShutdown) {
  for (const auto pause : {0ms, 5ms}) {
    SCOPED_TRACE(testing::Message() << "pause " << pause.count() << "ms");
    Tally tally;
    BlockingPool pool(64, size_t{1} << 20);
    for (int i = 0; i < 200; ++i) {
      pool.submit([&tally] { tally.add(); });
      ASSERT_TRUE(tally.reaches(i + 1));
      // A thread counts its job before it goes idle: wait until it is, or
      // the next submit rightly starts another.
      const auto bound = std::chrono::steady_clock::now() + 120s;
      while (pool.idle_threads() != pool.threads()) {
        ASSERT_LT(std::chrono::steady_clock::now(), bound) << "job " << i << ": a thread never went idle";
        std::this_thread::yield();
      }
      if (i % 20 == 0) std::this_thread::sleep_for(pause);
    }
    EXPECT_EQ(pool.threads(), 1u);
    pool.shutdown();
    EXPECT_EQ(pool.threads(), 0u);
  }
}

// Jobs that queue the next one from a pool thread, many chains at once,
// with fewer threads than chains: each chain ends only if every submit
// from inside the pool reaches a worker.
TEST(BlockingPoolTest, JobsSubmittedFromThePoolAllRun) {
  Tally tally;
  BlockingPool pool(3, size_t{1} << 20);
  constexpr int kChains = 6;
  constexpr int kLength = 1000;
  std::function<void(int)> step = [&](int left) {
    tally.add();
    if (left > 1) pool.submit([&step, left] { step(left - 1); });
  };
  for (int c = 0; c < kChains; ++c) pool.submit([&step] { step(kLength); });
  EXPECT_TRUE(tally.reaches(kChains * kLength)) << tally.done() << " done";
  pool.shutdown();
}

// Jobs waiting for a database's writer, more of them than the pool has
// threads, and behind them in the queue the job that ends the holder's
// transaction (a client's COMMIT): the waiters sleep without holding the
// pool, so the commit runs and every waiter gets its turn well within its
// bound. Afterwards the pool shrinks back to its maximum.
TEST(BlockingPoolTest, WaitersForTheWriterLeaveRoomForTheJobThatReleasesIt) {
  constexpr unsigned kMaxThreads = 2;
  constexpr int kWaiters = 6;
  core::tx::TxManager manager{core::graph::GraphStore()};
  std::optional<core::tx::WriteTx> holder(manager.begin_write());
  Tally tally;
  std::atomic<int> refused = 0;
  BlockingPool pool(kMaxThreads, size_t{1} << 20);
  for (int i = 0; i < kWaiters; ++i)
    pool.submit([&] {
      // Long enough never to run out while the holder's commit can run.
      auto write = manager.begin_write_within(30s);
      if (write)
        write->commit();
      else
        ++refused;
      tally.add();
    });
  pool.submit([&] {
    holder->commit();
    tally.add();
  });
  ASSERT_TRUE(tally.reaches(kWaiters + 1)) << tally.done() << " done";
  EXPECT_EQ(refused, 0);
  for (int i = 0; i < 10'000 && pool.threads() > kMaxThreads; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(pool.threads(), kMaxThreads);
  pool.shutdown();
}

}  // namespace
}  // namespace server::runtime::tests::blocking_pool_test
