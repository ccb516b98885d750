#pragma once

// How a road that runs queries stops them when their client goes: every
// transport runs a query's work on the blocking pool with a cancel token
// armed on the thread that runs it (CancelScope), and meanwhile watches its
// client on the connection's strand; once the client is gone the token is
// cancelled and the query stops at its next deadline check with the error
// "query cancelled: its client went away". The answer is dropped with the
// connection.

#include <chrono>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cypher/frame/cancel_token.h"
#include "server/runtime/runtime.h"

namespace server::lib {

using CancelTokenPtr = std::shared_ptr<cypher::frame::CancelToken>;

// Arms the calling thread's cancel token for the life of the scope (the
// queries it starts can be stopped through it) and clears it when the scope
// ends. Create it on the thread that runs the query, right before it runs.
class CancelScope {
 public:
  explicit CancelScope(CancelTokenPtr token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
};

// Whether the calling coroutine was asked to stop (a watch that lost its
// race to the work it watched).
[[nodiscard]] boost::asio::awaitable<bool> stop_requested();

// Cancels `token` when `gone` completes with true (the client went away),
// then waits until it is itself cancelled: it never completes first in a
// race against the work it watches.
[[nodiscard]] boost::asio::awaitable<void> cancel_when_gone(boost::asio::awaitable<bool> gone,
                                                            CancelTokenPtr token);

// The log line of a query stopped because its client went away.
void log_client_gone();

// `work` wrapped to run with `token` armed on the thread that calls it.
template <typename Fn>
[[nodiscard]] auto armed_work(CancelTokenPtr token, Fn work) {
  return [token = std::move(token), work = std::move(work)]() mutable -> std::invoke_result_t<Fn&> {
    const CancelScope scope(token);
    return work();
  };
}

// Runs `work` on `pool` with `token` armed on the pool thread while
// `gone` (an awaitable that completes with true once the client is gone,
// false when its transport cannot tell) watches the client; returns the
// work's result. The watch is cancelled when the work is done, and must
// lose nothing when cut (bytes it read stay for the next read).
template <typename Fn>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<Fn&>> run_watched(runtime::BlockingPool& pool,
                                                                            CancelTokenPtr token,
                                                                            boost::asio::awaitable<bool> gone,
                                                                            Fn work) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = std::invoke_result_t<Fn&>;
  auto armed = armed_work(token, std::move(work));
  auto outcome =
      co_await (runtime::run_blocking(pool, std::move(armed)) || cancel_when_gone(std::move(gone), token));
  if (token->reason() == cypher::frame::CancelReason::ClientGone) log_client_gone();
  if constexpr (!std::is_void_v<Result>) co_return std::get<0>(std::move(outcome));
}

// As run_watched, for a request whose work is worth nothing once its
// client is gone: the watch starts first, and when it finds the client gone
// at once (a stream reset while its request was read) nothing goes to the
// pool and `unstarted()` is the result: no query starts, nothing is logged.
// Otherwise a flood of requests reset as they come starts a query for each,
// holding reader slots and memory until each reaches its first check.
template <typename Fn, typename Unstarted>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<Fn&>> run_watched_unless_gone(
    runtime::BlockingPool& pool, CancelTokenPtr token, boost::asio::awaitable<bool> gone, Fn work,
    Unstarted unstarted) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Result = std::invoke_result_t<Fn&>;
  auto armed = armed_work(token, std::move(work));
  bool dispatched = false;
  auto dispatch = [&]() -> boost::asio::awaitable<Result> {
    if (token->reason() != cypher::frame::CancelReason::None) co_return unstarted();
    dispatched = true;
    co_return co_await runtime::run_blocking(pool, std::move(armed));
  };
  auto outcome = co_await (cancel_when_gone(std::move(gone), token) || dispatch());
  if (dispatched && token->reason() == cypher::frame::CancelReason::ClientGone) log_client_gone();
  co_return std::get<1>(std::move(outcome));
}

}  // namespace server::lib
