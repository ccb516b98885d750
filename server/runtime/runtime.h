#pragma once

// The server's asynchronous runtime: one event loop (an io_context run by
// one thread of its own) per processor, where every socket, timer and
// connection coroutine lives, and a BlockingPool for the work that may
// block. The first loop holds the listeners and start-up; each accepted
// connection goes to one loop in turn (connection_strand) and stays there,
// so one connection's handlers never pass between threads, and a loop's
// thread never wakes another to share its queue.
//
// Rules for code on the runtime:
// - One coroutine per connection, spawned on a strand of its own (spawn), so
//   the completions of a connection's read and its idle timer never run at
//   the same time.
// - Nothing that can block runs on an I/O thread: query planning and
//   execution, password hashing, whole-graph copies, loads and saves go
//   through `co_await run_blocking(pool, fn)`. fn runs on a pool thread
//   while the coroutine is suspended, and the coroutine resumes on its own
//   strand with fn's result.
// - Per-query state (parameters, deadline, statement clock: the query's
//   context scope) is installed inside fn, on the thread that runs the
//   query, and is gone when fn returns: nothing thread-local is held across
//   a co_await, since the coroutine may resume on another thread.
// - fn may reference the coroutine's locals: the coroutine cannot resume, and
//   is not destroyed, before fn has returned (see shutdown()).

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cypher/query_stack.h"
#include "server/runtime/blocking_pool.h"

namespace server::runtime {

// The most threads of the blocking pool.
inline constexpr unsigned kMaxBlockingThreads = 512;
// The fewest a small machine still gets.
inline constexpr unsigned kMinBlockingThreads = 16;

// The most blocking-pool threads for a machine of `memory` bytes whose
// threads have stacks of `stack_size`: one per four stacks' worth of memory
// (a query may fill its stack), within [kMinBlockingThreads,
// kMaxBlockingThreads]; a guest of 1 GiB with 8 MiB stacks gets 32.
[[nodiscard]] unsigned blocking_threads_for(uint64_t memory, size_t stack_size);

namespace detail {

// Whether an exception out of a task is an allocation the system refused
// (std::bad_alloc, or std::length_error from a container asked for more
// than it can hold): it ends that task, never the process.
[[nodiscard]] bool is_allocation_failure(std::exception_ptr error);

// What a spawned coroutine's exception does: an allocation failure ends
// that task only (logged); anything else stops the process, as none is
// expected (errors are values) and swallowing one would hide a fault.
void end_spawned(std::exception_ptr error);
[[noreturn]] void fail_spawned(std::exception_ptr error);

// fn's result, or the exception it threw.
template <typename Result>
struct BlockingOutcome {
  std::optional<Result> value;
  std::exception_ptr error;
};
template <>
struct BlockingOutcome<void> {
  std::exception_ptr error;
};

struct InitiateBlocking {
  BlockingPool* pool;

  template <typename Handler, typename Fn>
  void operator()(Handler&& handler, Fn&& fn) const {
    auto executor = boost::asio::get_associated_executor(handler);
    pool->submit([handler = std::forward<Handler>(handler), fn = std::forward<Fn>(fn),
                  executor = std::move(executor)]() mutable {
      using Result = std::invoke_result_t<std::decay_t<Fn>&>;
      BlockingOutcome<Result> outcome;
      // An exception goes to the awaiting coroutine rather than ending the
      // pool's thread, and with it the process.
      try {
        if constexpr (std::is_void_v<Result>)
          fn();
        else
          outcome.value.emplace(fn());
      } catch (...) {
        outcome.error = std::current_exception();
      }
      boost::asio::post(executor, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
        std::move(handler)(std::move(outcome));
      });
    });
  }
};

}  // namespace detail

// Runs fn() on `pool` and resumes the calling coroutine on its own executor
// with the result. An exception fn throws is thrown here, in the coroutine.
template <typename Fn>
[[nodiscard]] boost::asio::awaitable<std::invoke_result_t<Fn&>> run_blocking(BlockingPool& pool, Fn fn) {
  using Result = std::invoke_result_t<Fn&>;
  using Outcome = detail::BlockingOutcome<Result>;
  Outcome outcome = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(Outcome)>(
      detail::InitiateBlocking{&pool}, boost::asio::use_awaitable, std::move(fn));
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<Result>) co_return std::move(*outcome.value);
}

// Starts `task` on a new strand of `io` and lets it run detached: nobody
// waits for it. A task still suspended when the runtime shuts down is
// destroyed at its waiting point.
void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task);
// The same on `strand`, an executor the caller made for the task (for
// instance the one a socket was accepted onto).
void spawn(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task);

// A new strand for the next connection accepted on `listener`'s loop: on
// the next loop of its runtime in turn, or on the listener's own
// io_context when no runtime spreads it (a test's own io_context). Any
// thread may call it.
[[nodiscard]] boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& listener);
[[nodiscard]] boost::asio::any_io_executor connection_strand(boost::asio::io_context& listener);

class Runtime {
 public:
  struct Options {
    // 0: one per online processor.
    unsigned io_threads = 0;
    unsigned max_blocking_threads = kMaxBlockingThreads;
    // Stack of each blocking-pool thread: queries run there.
    size_t blocking_stack_size = cypher::kQueryStackSize;
  };

  // Starts the loops, one thread each; the blocking pool starts threads on
  // demand.
  explicit Runtime(Options options);
  // shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first loop: listeners, signals, start-up, block_on. A connection
  // accepted there moves to the loop connection_strand() gives.
  [[nodiscard]] boost::asio::io_context& io_context() { return *loops_.front(); }
  [[nodiscard]] BlockingPool& blocking_pool() { return pool_; }
  [[nodiscard]] unsigned io_threads() const { return static_cast<unsigned>(threads_.size()); }

  // Runs `main` on a strand of the first loop and blocks the calling thread
  // (which must not be one of the runtime's) until it completes; returns its
  // result. Tasks it spawns go on running afterwards, until shutdown().
  template <typename T>
  T block_on(boost::asio::awaitable<T> main) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<Outcome<T>> outcome;
    auto finish = [&](std::exception_ptr error, auto... value) {
      const std::lock_guard lock(mutex);
      outcome.emplace(Outcome<T>{error, std::move(value)...});
      done.notify_one();
    };
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(boost::asio::make_strand(io_context()), std::move(main), finish);
    } else {
      // co_spawn hands a default-constructed value with an exception; T
      // need not have one.
      boost::asio::co_spawn(
          boost::asio::make_strand(io_context()),
          [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
            co_return co_await std::move(inner);
          }(std::move(main)),
          finish);
    }
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcome.has_value(); });
    if (outcome->error) std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<T>) return std::move(**outcome->value);
  }

  // Stops the loops and joins their threads; then shuts the blocking pool
  // down (its queued jobs are destroyed unrun, running ones finish); then
  // destroys every coroutine still suspended, each at its waiting point,
  // with what it holds (sockets close, sessions go), on every loop before
  // any loop goes: a task of one loop may hold a socket or strand of
  // another. Nothing of a destroyed coroutine runs any more. Later calls do
  // nothing.
  void shutdown();

 private:
  template <typename T>
  struct Outcome {
    std::exception_ptr error;
    std::optional<std::optional<T>> value;
  };

  // An io_context whose pending handlers can be destroyed before it goes.
  class Loop : public boost::asio::io_context {
   public:
    // One thread runs it: the scheduler need not wake another for queued
    // handlers.
    Loop() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  BlockingPool pool_;
};

template <>
struct Runtime::Outcome<void> {
  std::exception_ptr error;
};

}  // namespace server::runtime
