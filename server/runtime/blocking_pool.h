#pragma once

// BlockingPool: the threads that run the server's blocking work (query
// planning and execution, password hashing, whole-graph copies, loads and
// saves) so that the I/O threads never wait on it. Threads are started as
// jobs arrive, while every thread is busy, up to a maximum; each has a stack
// of a chosen size (the server asks for a query thread's stack); an idle
// thread waits for the next job and stays until shutdown.
//
// Threads: submit from any thread. Jobs run in the order queued, several at
// once on different threads; a job must not throw.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/platform/thread.h"

namespace server::runtime {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(unsigned max_threads, size_t stack_size);
  // shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`, starting a thread for it when none is idle and the maximum
  // is not reached. When no thread exists and none can be started, the job
  // runs at once on the caller rather than never. After shutdown() began the
  // job is destroyed unrun.
  void submit(Job job);

  // Destroys the jobs that have not started (on the calling thread, outside
  // the pool's lock), waits for the running ones and joins every thread.
  // Later calls do nothing.
  void shutdown();

  [[nodiscard]] unsigned threads() const;

 private:
  void worker();

  const unsigned max_threads_;
  const size_t stack_size_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  std::vector<core::platform::Thread> threads_;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

}  // namespace server::runtime
