#include "server/lib/query_cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace server::lib::tests::query_cancel_test {
namespace {

namespace asio = boost::asio;
using cypher::frame::CancelReason;
using cypher::frame::CancelToken;
using namespace std::chrono_literals;

runtime::Runtime::Options small() {
  return runtime::Runtime::Options{
      .io_threads = 2, .max_blocking_threads = 4, .blocking_stack_size = size_t{1} << 20};
}

// How a transport's watch answers: at once (the client is known gone, or
// the transport cannot tell), or after a while.
asio::awaitable<bool> answers_at_once(bool gone) { co_return gone; }
asio::awaitable<bool> goes_after(std::chrono::milliseconds wait) {
  asio::steady_timer timer(co_await asio::this_coro::executor, wait);
  co_await timer.async_wait(asio::use_awaitable);
  co_return true;
}

// A client known gone before the work's turn never has its work run, on
// every try: the decision is made before anything is dispatched, not by a
// race with the pool.
TEST(RunWatchedUnlessGone, AClientKnownGoneStartsNoWork) {
  runtime::Runtime rt(small());
  std::atomic<int> ran = 0;
  for (int i = 0; i < 500; ++i) {
    auto token = std::make_shared<CancelToken>();
    const int answer = rt.block_on(run_watched_unless_gone(
        rt.blocking_pool(), token, answers_at_once(true), [&ran] { return ++ran, 1; }, [] { return 2; }));
    ASSERT_EQ(answer, 2) << "try " << i;
    EXPECT_EQ(token->reason(), CancelReason::ClientGone);
  }
  EXPECT_EQ(ran.load(), 0);
}

// A client still there (or one the transport cannot see) gets its work run
// with the token armed on the pool thread; one that goes while the work
// runs has the token cancelled under it.
TEST(RunWatchedUnlessGone, WorkRunsWhileTheClientStays) {
  runtime::Runtime rt(small());
  auto token = std::make_shared<CancelToken>();
  const int answer = rt.block_on(run_watched_unless_gone(
      rt.blocking_pool(), token, answers_at_once(false), [] { return 1; }, [] { return 2; }));
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(token->reason(), CancelReason::None);

  auto later = std::make_shared<CancelToken>();
  const int stopped = rt.block_on(run_watched_unless_gone(
      rt.blocking_pool(), later, goes_after(20ms),
      [later] {
        // Bounded: the watch cancels within moments of 20 ms; 60 s is never reached.
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (later->reason() == CancelReason::None && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(1ms);
        return later->reason() == CancelReason::ClientGone ? 3 : 4;
      },
      [] { return 2; }));
  EXPECT_EQ(stopped, 3);
}

}  // namespace
}  // namespace server::lib::tests::query_cancel_test
