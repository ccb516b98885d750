/*
 * Runs loops, joins and pools on oneTBB, when SKELVORN_PARALLEL_THREADS is off. Work handed to the
 * library is wrapped so that it carries its starter's heap switch to whichever thread runs it. A
 * pool is a task arena, and loops started inside its run stay in that arena. The thread count and
 * stack size are process-wide controls, collected in one list under a mutex.
 */
#include "core/parallel/parallel.h"

#if !SKELVORN_PARALLEL_THREADS

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_invoke.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "core/parallel/hardware_threads.h"
#include "core/platform/memory.h"

namespace core::parallel {

namespace {

std::mutex controls_mutex;
// Global settings must outlive every parallel call; kept until exit.
std::vector<std::unique_ptr<tbb::global_control>>& controls() {
  static std::vector<std::unique_ptr<tbb::global_control>> c;
  return c;
}

// A callback that runs with its starter's heap switch.
template <typename F>
auto on_callers_heap(F&& fn) {
  // The switch is read here, on the starting thread; inside the lambda it would be the worker's
  // own.
  return [fn = std::forward<F>(fn), db = platform::mem::use_db_heap()](auto&&... args) {
    const platform::mem::DbHeapScope scope(db);
    fn(std::forward<decltype(args)>(args)...);
  };
}

}  // namespace

void configure_global_pool(unsigned threads) {
  std::lock_guard lock(controls_mutex);
  // Controls add up instead of replacing each other, and oneTBB obeys the smallest parallelism
  // among them: after 4, a call with 8 changes nothing.
  controls().push_back(std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                             threads == 0 ? hardware_threads() : threads));
}

unsigned current_concurrency() { return static_cast<unsigned>(tbb::this_task_arena::max_concurrency()); }

void parallel_for(size_t begin, size_t end, size_t grain, util::FunctionRef<void(size_t, size_t)> body) {
  if (begin >= end) return;
  grain = std::max<size_t>(grain, 1);
  // A range within one grain runs on the caller itself, whose heap switch already applies, so it
  // needs no wrapper.
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(begin, end, grain),
                    on_callers_heap([&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); }));
}

void join(util::FunctionRef<void()> a, util::FunctionRef<void()> b) {
  tbb::parallel_invoke(on_callers_heap([&] { a(); }), on_callers_heap([&] { b(); }));
}

struct Pool::Impl {
  tbb::task_arena arena;
  unsigned threads;
};

Pool::Pool(unsigned threads, size_t stack_size) {
  if (threads == 0) threads = hardware_threads();
  if (stack_size != 0) {
    std::lock_guard lock(controls_mutex);
    controls().push_back(
        std::make_unique<tbb::global_control>(tbb::global_control::thread_stack_size, stack_size));
  }
  impl_ = std::make_unique<Impl>(Impl{tbb::task_arena(static_cast<int>(threads)), threads});
  impl_->arena.initialize();
}

Pool::~Pool() = default;

unsigned Pool::threads() const { return impl_->threads; }

void Pool::run(util::FunctionRef<void()> fn) {
  impl_->arena.execute(on_callers_heap([&] { fn(); }));
}

}  // namespace core::parallel

#endif  // !SKELVORN_PARALLEL_THREADS
