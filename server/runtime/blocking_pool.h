#pragma once

// BlockingPool: the threads that run the server's blocking work (query
// planning and execution, password hashing, whole-graph copies, loads and
// saves) so that the I/O threads never wait on it. Threads are started as
// jobs arrive, while every thread is busy, up to a maximum; each has a stack
// of a chosen size (the server asks for a query thread's stack); an idle
// thread waits for the next job and stays until shutdown.
//
// A job for an idle thread is handed to it directly, in a slot of its own,
// and the thread is woken through a word of its own: one wake-up per job,
// and none for a thread that had work moments ago and still watches its word
// (it spins a little before it sleeps while jobs have been coming close
// together). The thread that went idle last gets the job: it is the one
// most likely still awake.
//
// A job that sleeps until another job moves on (core/sync/sleep_listener.h:
// a writer waiting for the transaction that holds the database) does not
// count against the maximum while it sleeps: another thread takes the next
// job, started for it when none is idle. Waiters thus never keep out the
// job they wait for, however many there are. A thread that finishes a job
// while the pool has more threads than its maximum ends, so the pool shrinks
// back once the sleepers are done.
//
// Threads: submit from any thread. Jobs start in the order submitted,
// several at once on different threads; a job must not throw.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/thread.h"
#include "core/sync/sleep_listener.h"

namespace server::runtime {

class BlockingPool final : private core::sync::SleepListener {
 public:
  using Job = std::move_only_function<void()>;

  BlockingPool(unsigned max_threads, size_t stack_size);
  // shutdown().
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Hands `job` to an idle thread, or starts a thread for it when none is
  // idle, while fewer than the maximum run jobs outside a told sleep; or
  // else queues it for the first thread that finishes or sleeps. When no
  // thread exists and none can be started, the job runs at once on the
  // caller rather than never. After shutdown() began the job is destroyed
  // unrun.
  void submit(Job job);

  // Destroys the jobs that have not started (on the calling thread, outside
  // the pool's lock), waits for the running ones and joins every thread.
  // Later calls do nothing.
  void shutdown();

  // Threads that exist now (idle, running or sleeping).
  [[nodiscard]] unsigned threads() const;
  // Of those, the threads waiting for a job (watching their word or asleep).
  [[nodiscard]] unsigned idle_threads() const;

 private:
  // One pool thread's share.
  struct Worker {
    // kIdle, kParked or kHanded (the futex word the thread sleeps on).
    std::atomic<uint32_t> word{0};
    // The job handed over; written by the submitter under the pool's lock
    // before `word` says kHanded, read by the thread after. Empty when
    // handed: stop.
    Job job;
    // Nanoseconds the thread last waited for a job; it spins only after a
    // short wait.
    uint64_t last_wait = UINT64_MAX;
    core::platform::Thread thread;
  };

  void worker(Worker& self);
  // Takes the next job for `self`: from the queue, or handed while idle.
  // False: stop.
  [[nodiscard]] bool next_job(Worker& self);
  static void hand(Worker& to);
  // Under mutex_: threads running a job outside a told sleep.
  [[nodiscard]] size_t running() const;
  // Under mutex_: `job` to an idle thread or a new one; false when there is
  // neither (the job is left as it was). `to_wake` gets the idle thread,
  // to be woken after the lock is released.
  [[nodiscard]] bool start_job(Job& job, Worker*& to_wake);
  void sleep_begins() override;
  void sleep_ends() override;

  const unsigned max_threads_;
  const size_t stack_size_;
  const bool spins_;
  mutable std::mutex mutex_;
  // Jobs waiting for a thread; never non-empty while a thread is idle.
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Idle threads, the last to go idle at the back.
  std::vector<Worker*> idle_;
  // Threads inside a told sleep.
  size_t sleeping_ = 0;
  // A thread that ended past the maximum, joined by the next one that ends
  // or by shutdown.
  std::unique_ptr<Worker> ended_;
  bool stopping_ = false;
};

}  // namespace server::runtime
