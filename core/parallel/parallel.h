#pragma once

// The data-parallel facade: every parallel loop, fork-join and worker pool of
// the database goes through this header, so the threading library behind it
// can be replaced (the bootable image may need another one). No type of the
// library appears here.
//
// Loops and joins run on the pool the calling thread belongs to: inside
// Pool::run on that pool's workers, elsewhere on the global pool. The
// callbacks may run concurrently on several threads and must not throw,
// except std::bad_alloc: that one reaches the caller once every callback
// that started has returned (those not started yet may never run).
//
// Work inherits the heap of the thread that started it: a callback runs with
// the database-heap switch (core/platform/memory.h) as it was on the caller,
// whichever thread runs it, and the thread's own switch is back as it was
// afterwards. So everything a load allocates, on any worker, lands where the
// load's caller asked, and no worker keeps the switch after the load.

#include <cstddef>
#include <memory>

#include "core/util/function_ref.h"

namespace core::parallel {

// Sets how many threads the global pool may use (0: one per hardware
// thread). Call once at start-up, before any parallel work.
void configure_global_pool(unsigned threads);

// The number of threads that loops started from the calling thread may use.
[[nodiscard]] unsigned current_concurrency();

// Calls body(lo, hi) on disjoint sub-ranges covering [begin, end), each of
// at least `grain` elements (except the last), and returns when all are done.
void parallel_for(size_t begin, size_t end, size_t grain, util::FunctionRef<void(size_t, size_t)> body);

// Runs a and b, possibly in parallel, and returns when both are done.
void join(util::FunctionRef<void()> a, util::FunctionRef<void()> b);

// A separately sized pool of worker threads (the database-load pool).
class Pool {
 public:
  // `threads` workers (0: one per hardware thread). `stack_size` (0: the
  // library's default) is a minimum: worker stacks are shared by all pools,
  // so the largest request wins.
  explicit Pool(unsigned threads, size_t stack_size = 0);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  [[nodiscard]] unsigned threads() const;

  // Runs fn on this pool and waits for it: the loops and joins fn starts use
  // this pool's workers. Callable from any thread, including a worker of
  // another pool (which keeps running its own pool's jobs meanwhile) and a
  // worker of this pool (fn then runs at once on that thread).
  void run(util::FunctionRef<void()> fn);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace core::parallel
