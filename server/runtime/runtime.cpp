#include "server/runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::runtime {

namespace detail {

bool is_allocation_failure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const std::length_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

void end_spawned(std::exception_ptr error) {
  if (!error) return;
  if (!is_allocation_failure(error)) fail_spawned(error);
  SKV_ERROR(log_targets::kServer, "a connection ended: the system refused an allocation");
}

void fail_spawned(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fatal: exception out of a server task: %s\n", e.what());
  } catch (...) {
    std::fputs("fatal: exception out of a server task\n", stderr);
  }
  std::abort();
}

}  // namespace detail

unsigned blocking_threads_for(uint64_t memory, size_t stack_size) {
  const uint64_t per_thread = std::max<uint64_t>(stack_size, 1) * 4;
  return static_cast<unsigned>(
      std::clamp<uint64_t>(memory / per_thread, kMinBlockingThreads, kMaxBlockingThreads));
}

void spawn(const boost::asio::any_io_executor& strand, boost::asio::awaitable<void> task) {
  boost::asio::co_spawn(strand, std::move(task),
                        [](std::exception_ptr error) { detail::end_spawned(error); });
}

void spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  spawn(boost::asio::any_io_executor(boost::asio::make_strand(io)), std::move(task));
}

Runtime::Runtime(Options options)
    : io_(std::make_unique<boost::asio::io_context>()),
      pool_(options.max_blocking_threads, options.blocking_stack_size) {
  work_.emplace(io_->get_executor());
  unsigned n = options.io_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  threads_.reserve(n);
  for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { io_->run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (!io_) return;
  work_.reset();
  io_->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Before the io_context goes: a job that finishes posts its completion to
  // it, and a dropped job destroys a coroutine that still uses it.
  pool_.shutdown();
  io_.reset();
}

}  // namespace server::runtime
