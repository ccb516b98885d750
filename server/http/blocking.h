#pragma once

// Running blocking work from a handler: the work goes to the worker pool's
// executor, the handler's coroutine waits without holding its I/O thread,
// and it resumes on its own executor (its connection's strand) with the
// result. Thread-bound state that the work needs (a query's deadline) must
// be set and cleared inside the work itself, on the worker.

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace server::http {

// `work` is taken by reference and moved from before the first suspension;
// callers name their lambda and pass it with std::move (see DEVELOPERS.md on
// lambdas inside co_await expressions).
template <typename F>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(
    boost::asio::any_io_executor workers, F&& work) {
  using R = std::invoke_result_t<F&>;
  using Work = std::remove_cvref_t<F>;
  if constexpr (std::is_void_v<R>) {
    auto task = [w = Work(std::forward<F>(work))]() mutable -> boost::asio::awaitable<void> {
      w();
      co_return;
    };
    co_await boost::asio::co_spawn(workers, std::move(task), boost::asio::use_awaitable);
  } else {
    auto task = [w = Work(std::forward<F>(work))]() mutable -> boost::asio::awaitable<R> { co_return w(); };
    co_return co_await boost::asio::co_spawn(workers, std::move(task), boost::asio::use_awaitable);
  }
}

}  // namespace server::http
