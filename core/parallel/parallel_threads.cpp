// The facade on plain threads, for ThreadSanitizer builds: oneTBB's scheduler
// lives in an uninstrumented library, so every task it hands to a thief
// looked like a race there. Threads are started per loop, which is slow but
// lets the sanitizer see every hand-over.

#include "core/parallel/parallel.h"

#if SKELVORN_PARALLEL_THREADS

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <vector>

#include "core/parallel/hardware_threads.h"
#include "core/platform/memory.h"

namespace core::parallel {

namespace {

std::atomic<unsigned> global_threads{0};
std::atomic<size_t> worker_stack_size{0};
// The pool the calling thread's loops run on (0: the global pool).
thread_local unsigned current_pool_threads = 0;

class PoolScope {
 public:
  explicit PoolScope(unsigned threads) : saved_(current_pool_threads) { current_pool_threads = threads; }
  ~PoolScope() { current_pool_threads = saved_; }
  PoolScope(const PoolScope&) = delete;
  PoolScope& operator=(const PoolScope&) = delete;

 private:
  unsigned saved_;
};

// Runs jobs on `count` threads (the caller is one of them), each with the
// caller's heap switch and pool; a std::bad_alloc reaches the caller once
// all have returned.
class Team {
 public:
  template <typename F>
  static void run(unsigned count, F&& job) {
    Team team(job);
    std::vector<pthread_t> threads;
    for (unsigned i = 1; i < count; ++i) {
      pthread_attr_t attr;
      pthread_attr_init(&attr);
      const size_t stack = worker_stack_size.load();
      if (stack != 0) pthread_attr_setstacksize(&attr, std::max<size_t>(stack, PTHREAD_STACK_MIN));
      pthread_t t;
      const bool started = pthread_create(&t, &attr, &Team::entry, &team) == 0;
      pthread_attr_destroy(&attr);
      if (started) threads.push_back(t);
    }
    team.work();
    for (pthread_t t : threads) pthread_join(t, nullptr);
    if (team.out_of_memory_.load()) throw std::bad_alloc();
  }

 private:
  template <typename F>
  explicit Team(F& job) : job_(job), db_(platform::mem::use_db_heap()), pool_threads_(current_pool_threads) {}

  static void* entry(void* self) {
    static_cast<Team*>(self)->work();
    return nullptr;
  }

  void work() {
    const platform::mem::DbHeapScope scope(db_);
    const PoolScope pool(pool_threads_);
    try {
      job_();
    } catch (const std::bad_alloc&) {
      out_of_memory_.store(true);
    }
  }

  util::FunctionRef<void()> job_;
  bool db_;
  unsigned pool_threads_;
  std::atomic<bool> out_of_memory_{false};
};

}  // namespace

void configure_global_pool(unsigned threads) {
  global_threads.store(threads == 0 ? hardware_threads() : threads);
}

unsigned current_concurrency() {
  if (current_pool_threads != 0) return current_pool_threads;
  const unsigned g = global_threads.load();
  return g != 0 ? g : hardware_threads();
}

void parallel_for(size_t begin, size_t end, size_t grain, util::FunctionRef<void(size_t, size_t)> body) {
  if (begin >= end) return;
  grain = std::max<size_t>(grain, 1);
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  const size_t chunks = (end - begin + grain - 1) / grain;
  std::atomic<size_t> next{0};
  Team::run(static_cast<unsigned>(std::min<size_t>(chunks, current_concurrency())), [&] {
    for (size_t c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
      const size_t lo = begin + c * grain;
      body(lo, std::min(end, lo + grain));
    }
  });
}

void join(util::FunctionRef<void()> a, util::FunctionRef<void()> b) {
  std::atomic<int> next{0};
  Team::run(2, [&] {
    for (int i = next.fetch_add(1); i < 2; i = next.fetch_add(1)) (i == 0 ? a : b)();
  });
}

struct Pool::Impl {
  unsigned threads;
};

Pool::Pool(unsigned threads, size_t stack_size) {
  if (threads == 0) threads = hardware_threads();
  size_t seen = worker_stack_size.load();
  while (stack_size > seen && !worker_stack_size.compare_exchange_weak(seen, stack_size)) {
  }
  impl_ = std::make_unique<Impl>(Impl{threads});
}

Pool::~Pool() = default;

unsigned Pool::threads() const { return impl_->threads; }

void Pool::run(util::FunctionRef<void()> fn) {
  const PoolScope pool(impl_->threads);
  fn();
}

}  // namespace core::parallel

#endif  // SKELVORN_PARALLEL_THREADS
