#include "server/runtime/blocking_pool.h"

#include <utility>

namespace server::runtime {

BlockingPool::BlockingPool(unsigned max_threads, size_t stack_size)
    : max_threads_(max_threads == 0 ? 1 : max_threads), stack_size_(stack_size) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  queue_.push_back(std::move(job));
  // Idle threads that were woken but have not taken their job yet still
  // count as idle: a new thread is needed only for jobs beyond them.
  if (queue_.size() <= idle_ || threads_.size() >= max_threads_) {
    // Woken under the lock, the worker would block on it at once.
    lock.unlock();
    wake_.notify_one();
    return;
  }
  auto thread = core::platform::Thread::start(stack_size_, [this] { worker(); });
  if (thread) {
    threads_.push_back(std::move(*thread));
    return;
  }
  if (!threads_.empty()) return;  // a busy thread takes it later
  Job own = std::move(queue_.back());
  queue_.pop_back();
  lock.unlock();
  own();
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    --idle_;
    if (stopping_) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the next one starts
    lock.lock();
  }
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<core::platform::Thread> threads;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    dropped.swap(queue_);
    threads.swap(threads_);
  }
  wake_.notify_all();
  dropped.clear();
  for (core::platform::Thread& thread : threads) thread.join();
}

unsigned BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

}  // namespace server::runtime
