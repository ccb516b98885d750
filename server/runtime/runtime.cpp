#include "server/runtime/runtime.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>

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

namespace {

// Kept in each loop of a runtime: the runtime's loops, and whose turn is
// next. The loops outlive every use (connection_strand is called from tasks,
// which end before the loops go).
class LoopRing : public boost::asio::execution_context::service {
 public:
  using key_type = LoopRing;
  static boost::asio::execution_context::id id;

  struct Turns {
    std::vector<boost::asio::io_context*> loops;
    std::atomic<size_t> next{0};
  };

  // use_service needs a constructor of one argument; it never makes one
  // here, as it is called only where has_service holds.
  explicit LoopRing(boost::asio::execution_context& context, std::shared_ptr<Turns> turns = nullptr)
      : boost::asio::execution_context::service(context), turns_(std::move(turns)) {}

  [[nodiscard]] boost::asio::io_context& next() {
    const size_t turn = turns_->next.fetch_add(1, std::memory_order_relaxed);
    return *turns_->loops[turn % turns_->loops.size()];
  }

 private:
  void shutdown() override {}

  std::shared_ptr<Turns> turns_;
};

boost::asio::execution_context::id LoopRing::id;

}  // namespace

boost::asio::any_io_executor connection_strand(const boost::asio::any_io_executor& listener) {
  boost::asio::execution_context& context = boost::asio::query(listener, boost::asio::execution::context);
  if (boost::asio::has_service<LoopRing>(context))
    return boost::asio::make_strand(boost::asio::use_service<LoopRing>(context).next());
  return boost::asio::make_strand(listener);
}

boost::asio::any_io_executor connection_strand(boost::asio::io_context& listener) {
  return connection_strand(boost::asio::any_io_executor(listener.get_executor()));
}

Runtime::Runtime(Options options) : pool_(options.max_blocking_threads, options.blocking_stack_size) {
  unsigned n = options.io_threads;
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  auto turns = std::make_shared<LoopRing::Turns>();
  loops_.reserve(n);
  work_.reserve(n);
  for (unsigned i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    turns->loops.push_back(loops_.back().get());
    work_.push_back(boost::asio::make_work_guard(*loops_.back()));
  }
  for (const auto& loop : loops_) {
    boost::asio::make_service<LoopRing>(*loop, turns);
    // A loop opens its descriptors (epoll, its wake-up, its timer) with its
    // first socket or timer: opened now, so that a connection accepted
    // with the descriptor table full cannot fail to find its loop ready.
    const boost::asio::steady_timer opens(*loop);
  }
  threads_.reserve(n);
  for (const auto& loop : loops_) threads_.emplace_back([loop = loop.get()] { loop->run(); });
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  if (loops_.empty()) return;
  work_.clear();
  for (const auto& loop : loops_) loop->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  // Before the loops go: a job that finishes posts its completion to one,
  // and a dropped job destroys a coroutine that still uses it.
  pool_.shutdown();
  for (const auto& loop : loops_) loop->shutdown();
  loops_.clear();
}

}  // namespace server::runtime
