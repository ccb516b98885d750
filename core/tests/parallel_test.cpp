/*
 * Tests the fork-join layer: parallel_for splits a range into chunks, join runs two callables, and
 * Pool::run moves work onto a pool's own workers. All three are expected to return only when their
 * work is done, which is why the tests read their results right afterwards. Exceptions and the
 * heap switch must cross the threads as if the work were a plain call.
 */
#include "core/parallel/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "core/platform/memory.h"

namespace core::parallel::tests::parallel_test {
namespace {

TEST(Parallel, ForCoversEveryIndexExactlyOnce) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{100000}}) {
    std::vector<std::atomic<int>> hits(n);
    parallel_for(0, n, 64, [&](size_t lo, size_t hi) {
      // Chunks are never empty, so for n = 0 the body must not be called at all.
      ASSERT_LT(lo, hi);
      for (size_t i = lo; i < hi; ++i) hits[i].fetch_add(1);
    });
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(Parallel, JoinRunsBothSides) {
  std::atomic<int> sum{0};
  join([&] { sum += 1; }, [&] { sum += 2; });
  EXPECT_EQ(sum.load(), 3);
}

TEST(Parallel, AnAllocationFailureReachesTheCaller) {
  // Makes a loop body that throws only in the chunk containing index `at`, however the range is
  // split.
  const auto fail_at = [](size_t at) {
    return [at](size_t lo, size_t hi) {
      if (lo <= at && at < hi) throw std::bad_alloc();
    };
  };
  EXPECT_THROW(parallel_for(0, 10000, 16, fail_at(5000)), std::bad_alloc);
  // The failure starts in the last index of a loop nested in the second side, so it has to pass
  // through the loop and then the join.
  EXPECT_THROW(join([] {}, [&] { parallel_for(0, 1000, 1, fail_at(999)); }), std::bad_alloc);
  Pool pool(2);
  EXPECT_THROW(pool.run([&] { parallel_for(0, 1000, 1, fail_at(0)); }), std::bad_alloc);
}

TEST(Parallel, PoolRunsNestedLoopsOnItsOwnWorkers) {
  Pool pool(2, 8 << 20);
  EXPECT_EQ(pool.threads(), 2u);
  std::atomic<size_t> total{0};
  // Needs no atomic: one worker writes it, and it is read only after the outside thread has been
  // joined.
  unsigned seen_concurrency = 0;
  // Called from a plain thread and from inside another pool's worker.
  std::thread outside([&] {
    pool.run([&] {
      seen_concurrency = current_concurrency();
      parallel_for(0, 1000, 10, [&](size_t lo, size_t hi) { total += hi - lo; });
    });
  });
  outside.join();
  EXPECT_EQ(seen_concurrency, 2u);
  EXPECT_EQ(total.load(), 1000u);

  Pool other(3);
  other.run(
      [&] { pool.run([&] { parallel_for(0, 500, 1, [&](size_t lo, size_t hi) { total += hi - lo; }); }); });
  EXPECT_EQ(total.load(), 1500u);
}

// Work runs with the heap switch of the thread that started it, and no
// worker keeps the switch afterwards.
TEST(Parallel, WorkInheritsTheCallersHeap) {
  Pool pool(4);
  // Going back to true after false shows that workers take the switch anew for each run.
  for (const bool db : {true, false, true}) {
    std::atomic<int> mismatches{0};
    std::atomic<int> calls{0};
    auto check = [&] {
      ++calls;
      if (platform::mem::use_db_heap() != db) ++mismatches;
    };
    {
      const platform::mem::DbHeapScope scope(db);
      pool.run([&] {
        check();
        parallel_for(0, 4000, 1, [&](size_t, size_t) { check(); });
        join(check, check);
      });
    }
    EXPECT_FALSE(platform::mem::use_db_heap());
    EXPECT_EQ(mismatches.load(), 0) << "with the switch " << db;
    // The direct call and the two from join make 3, so a larger count proves that the loop body
    // ran as well.
    EXPECT_GT(calls.load(), 3);
  }
  // The caller's switch is off now, so a worker that reads it as on has kept it from an earlier
  // round.
  std::atomic<int> left_on{0};
  pool.run([&] {
    parallel_for(0, 4000, 1, [&](size_t, size_t) {
      if (platform::mem::use_db_heap()) ++left_on;
    });
  });
  EXPECT_EQ(left_on.load(), 0);
}

}  // namespace
}  // namespace core::parallel::tests::parallel_test
