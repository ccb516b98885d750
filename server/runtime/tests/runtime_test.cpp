#include "server/runtime/runtime.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace server::runtime::tests::runtime_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

Runtime::Options small(unsigned io_threads = 2, unsigned blocking = 4) {
  return Runtime::Options{
      .io_threads = io_threads, .max_blocking_threads = blocking, .blocking_stack_size = size_t{1} << 20};
}

// Sets its flag when destroyed: shows whether a coroutine frame went away.
struct Witness {
  std::atomic<bool>* destroyed;
  explicit Witness(std::atomic<bool>* d) : destroyed(d) {}
  Witness(const Witness&) = delete;
  ~Witness() { destroyed->store(true); }
};

TEST(RuntimeTest, BlockingWorkRunsOffTheIoThreadsAndResumesOnTheCallersStrand) {
  Runtime rt(small());
  struct Seen {
    std::thread::id coroutine, job, resumed;
    bool on_strand_after = false;
    std::unique_ptr<int> moved;
  };
  const Seen seen = rt.block_on([&]() -> asio::awaitable<Seen> {
    Seen s;
    s.coroutine = std::this_thread::get_id();
    s.job = co_await run_blocking(rt.blocking_pool(), [] { return std::this_thread::get_id(); });
    s.resumed = std::this_thread::get_id();
    auto ex = co_await asio::this_coro::executor;
    s.on_strand_after = ex.target<asio::strand<asio::io_context::executor_type>>()->running_in_this_thread();
    // A move-only result, and a void one.
    s.moved = co_await run_blocking(rt.blocking_pool(), [] { return std::make_unique<int>(7); });
    co_await run_blocking(rt.blocking_pool(), [] {});
    co_return s;
  }());
  EXPECT_NE(seen.job, seen.coroutine);
  EXPECT_NE(seen.job, seen.resumed);
  EXPECT_TRUE(seen.on_strand_after);
  ASSERT_TRUE(seen.moved);
  EXPECT_EQ(*seen.moved, 7);
}

// An allocation the system refuses, on the blocking pool or in the
// coroutine itself, reaches the coroutine as its exception and ends that
// task alone: the runtime goes on serving the others.
TEST(RuntimeTest, AnAllocationFailureEndsOnlyItsTask) {
  Runtime rt(small());
  const bool caught = rt.block_on([&]() -> asio::awaitable<bool> {
    try {
      (void)co_await run_blocking(rt.blocking_pool(), []() -> int { throw std::bad_alloc(); });
    } catch (const std::bad_alloc&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(caught);

  enum class Where { Pool, Coroutine };
  struct Case {
    Where where;
    std::function<void()> fail;
  };
  const Case cases[] = {
      {Where::Pool, [] { throw std::bad_alloc(); }},
      {Where::Pool, [] { std::vector<int>().reserve(std::vector<int>().max_size() + 1); }},
      {Where::Coroutine, [] { throw std::bad_alloc(); }},
  };
  for (const Case& c : cases) {
    std::atomic<bool> ended{false};
    spawn(rt.io_context(), [](Runtime& rt, Case c, std::atomic<bool>* ended) -> asio::awaitable<void> {
      const Witness witness(ended);
      if (c.where == Where::Pool)
        co_await run_blocking(rt.blocking_pool(), c.fail);
      else
        c.fail();
    }(rt, c, &ended));
    for (int i = 0; i < 10'000 && !ended; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(ended);
  }
  EXPECT_EQ(rt.block_on([&]() -> asio::awaitable<int> {
    co_return co_await run_blocking(rt.blocking_pool(), [] { return 42; });
  }()),
            42);
}

TEST(RuntimeTest, ABlockedJobDoesNotHoldUpOtherCoroutines) {
  // One I/O thread: if the job ran on it, the timer could never fire.
  Runtime rt(small(1));
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> job_done{false};
  // Coroutine lambdas take what they use as parameters: the closure object
  // is gone once spawn() returns.
  spawn(rt.io_context(),
        [](Runtime& rt, std::shared_future<void> released,
           std::atomic<bool>& job_done) -> asio::awaitable<void> {
          co_await run_blocking(rt.blocking_pool(), [&] { released.wait(); });
          job_done = true;
        }(rt, released, job_done));
  const bool timer_fired = rt.block_on([&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
    co_await timer.async_wait(asio::use_awaitable);
    co_return true;
  }());
  EXPECT_TRUE(timer_fired);
  EXPECT_FALSE(job_done);
  release.set_value();
  for (int i = 0; i < 2000 && !job_done; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(job_done);
}

TEST(RuntimeTest, ThePoolRunsAtMostItsMaximumAtOnceAndQueuesTheRest) {
  BlockingPool pool(2, size_t{1} << 20);
  std::latch both_running(2);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      both_running.count_down();
      released.wait();
      ++finished;
    });
  both_running.wait();
  EXPECT_EQ(pool.threads(), 2u);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished, 0);
  release.set_value();
  for (int i = 0; i < 2000 && finished < 3; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(finished, 3);
  EXPECT_EQ(pool.threads(), 2u);
}

TEST(RuntimeTest, ShutdownDestroysSuspendedTasksAndWaitsForRunningJobs) {
  std::atomic<bool> waiting_destroyed{false}, blocked_destroyed{false}, queued_destroyed{false};
  std::atomic<bool> resumed{false}, queued_ran{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  std::latch job_started(1);
  auto rt = std::make_unique<Runtime>(small(2, 1));
  // A task waiting on a timer that never fires before the end.
  spawn(rt->io_context(),
        [](std::atomic<bool>& destroyed, std::atomic<bool>& resumed) -> asio::awaitable<void> {
          Witness w(&destroyed);
          asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
          co_await timer.async_wait(asio::use_awaitable);
          resumed = true;
        }(waiting_destroyed, resumed));
  // A task whose job is running when shutdown begins, and one whose job is
  // queued behind it (the pool has one thread).
  // (The witness counts only once the task has run up to it: shutdown waits
  // until the queued task has, or a loaded machine could stop it before.)
  const auto blocked = [](Runtime& rt, std::atomic<bool>& destroyed, std::atomic<bool>& resumed,
                          std::latch& entered, std::function<void()> job) -> asio::awaitable<void> {
    Witness w(&destroyed);
    entered.count_down();
    co_await run_blocking(rt.blocking_pool(), job);
    resumed = true;
  };
  std::latch blocked_entered(1), queued_entered(1);
  spawn(rt->io_context(), blocked(*rt, blocked_destroyed, resumed, blocked_entered, [&] {
          job_started.count_down();
          released.wait();
        }));
  job_started.wait();
  spawn(rt->io_context(),
        blocked(*rt, queued_destroyed, resumed, queued_entered, [&] { queued_ran = true; }));
  queued_entered.wait();
  std::this_thread::sleep_for(10ms);
  // The running job ends only once the pool's shutdown has begun (it hands
  // its threads over to be joined): a release after a fixed time let the
  // queued job start first on a loaded machine.
  std::thread releaser([&] {
    for (int i = 0; i < 10000 && rt->blocking_pool().threads() != 0; ++i) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(10ms);
    release.set_value();
  });
  rt->shutdown();
  releaser.join();
  EXPECT_TRUE(waiting_destroyed);
  EXPECT_TRUE(blocked_destroyed);
  EXPECT_TRUE(queued_destroyed);
  EXPECT_FALSE(queued_ran);
  EXPECT_FALSE(resumed);
  rt.reset();
}

// Connections go to the runtime's loops in turn, each loop run by one
// thread of its own; an io_context of no runtime keeps its connections.
TEST(RuntimeTest, ConnectionsAreSpreadOverLoopsOfOneThreadEach) {
  constexpr unsigned kLoops = 3;
  Runtime rt(small(kLoops));
  EXPECT_EQ(rt.io_threads(), kLoops);
  struct Place {
    asio::execution_context* loop;
    std::thread::id thread;
  };
  std::vector<Place> places;
  for (unsigned i = 0; i < 2 * kLoops; ++i) {
    const asio::any_io_executor strand = connection_strand(rt.io_context());
    std::promise<std::thread::id> ran;
    asio::post(strand, [&ran] { ran.set_value(std::this_thread::get_id()); });
    places.push_back({&asio::query(strand, asio::execution::context), ran.get_future().get()});
  }
  for (unsigned i = 0; i < kLoops; ++i) {
    for (unsigned j = 0; j < kLoops; ++j) {
      EXPECT_EQ(places[i].loop == places[j].loop, i == j) << i << " " << j;
      EXPECT_EQ(places[i].thread == places[j].thread, i == j) << i << " " << j;
    }
    // The next round finds the same loops, on the same threads.
    EXPECT_EQ(places[i + kLoops].loop, places[i].loop) << i;
    EXPECT_EQ(places[i + kLoops].thread, places[i].thread) << i;
  }

  asio::io_context plain;
  const asio::any_io_executor own = connection_strand(plain);
  EXPECT_EQ(&asio::query(own, asio::execution::context), &plain);
}

// A task of one loop may hold objects of another (the accept loop holds
// the next connection's socket and strand, made on the loop it will go
// to): shutdown destroys every suspended task before any loop goes. The
// sanitized build reports a use of a loop already gone.
TEST(RuntimeTest, ShutdownDestroysTasksThatHoldObjectsOfOtherLoops) {
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> destroyed{0}, started{0};
    auto rt = std::make_unique<Runtime>(small(3));
    const auto holder = [](asio::any_io_executor other, std::atomic<int>& destroyed,
                           std::atomic<int>& started) -> asio::awaitable<void> {
      struct Count {
        std::atomic<int>* n;
        ~Count() { ++*n; }
      } count{&destroyed};
      // A socket pair and a timer of the other loop, with a read pending on
      // one of them, and this loop's own timer waited on.
      asio::local::stream_protocol::socket a(other), b(other);
      asio::local::connect_pair(a, b);
      std::array<char, 1> byte{};
      a.async_read_some(asio::buffer(byte), [](boost::system::error_code, size_t) {});
      asio::steady_timer theirs(other, 1h);
      theirs.async_wait([](boost::system::error_code) {});
      const asio::any_io_executor strand = asio::make_strand(other);
      asio::steady_timer mine(co_await asio::this_coro::executor, 1h);
      ++started;
      co_await mine.async_wait(asio::use_awaitable);
    };
    for (int i = 0; i < 6; ++i)
      spawn(connection_strand(rt->io_context()),
            holder(connection_strand(rt->io_context()), destroyed, started));
    for (int i = 0; i < 10'000 && started < 6; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(started, 6);
    rt->shutdown();
    EXPECT_EQ(destroyed, 6);
    rt.reset();
  }
}

TEST(RuntimeTest, TheBlockingPoolIsSizedToTheMachinesMemory) {
  constexpr size_t kStack = size_t{8} << 20;
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  const struct {
    uint64_t memory;
    size_t stack;
    unsigned threads;
  } cases[] = {
      {kGiB, kStack, 32},                        // the guest of the bootable image
      {24 * kGiB, kStack, kMaxBlockingThreads},  // a developer's machine: the cap
      {64 * kGiB, kStack, kMaxBlockingThreads},
      {256 << 20, kStack, kMinBlockingThreads},  // below the floor
      {0, kStack, kMinBlockingThreads},          // memory unknown
      {kGiB, 0, kMaxBlockingThreads},            // a stack size of 0 divides nothing by 0
      {2 * kGiB, kStack / 2, 128},               // half the stack, twice the memory: four times the threads
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blocking_threads_for(c.memory, c.stack), c.threads) << c.memory << " bytes, stack " << c.stack;
  }
}

}  // namespace
}  // namespace server::runtime::tests::runtime_test
