#include "server/runtime/blocking_pool.h"

#include <algorithm>
#include <utility>

#include "core/parallel/hardware_threads.h"
#include "core/platform/clock.h"
#include "core/platform/cpu.h"
#include "core/platform/futex.h"

namespace server::runtime {

namespace {

// Worker::word.
constexpr uint32_t kIdle = 0;    // in the idle list, watching the word
constexpr uint32_t kParked = 1;  // in the idle list, asleep on the word
constexpr uint32_t kHanded = 2;  // taken off the list; its job is in its slot

// How long an idle thread watches its word before it sleeps, and the wait
// for its last job under which it watches at all: a sleep and a wake-up
// cost some microseconds of system time each, while a thread whose jobs
// come a network round trip apart (one client's requests) would only burn
// the spin.
constexpr uint64_t kSpinNanos = 8'000;

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads, size_t stack_size)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      stack_size_(stack_size),
      spins_(core::parallel::hardware_threads() > 1) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::hand(Worker& to) {
  if (to.word.exchange(kHanded, std::memory_order_acq_rel) == kParked)
    core::platform::futex_wake(&to.word, 1);
}

size_t BlockingPool::running() const { return workers_.size() - idle_.size() - sleeping_; }

bool BlockingPool::start_job(Job& job, Worker*& to_wake) {
  if (!idle_.empty()) {
    Worker* to = idle_.back();
    idle_.pop_back();
    to->job = std::move(job);
    to_wake = to;
    return true;
  }
  auto fresh = std::make_unique<Worker>();
  fresh->word.store(kHanded, std::memory_order_relaxed);
  fresh->job = std::move(job);
  Worker& self = *fresh;
  auto thread = core::platform::Thread::start(stack_size_, [this, &self] { worker(self); });
  if (!thread) {
    job = std::move(fresh->job);
    return false;
  }
  fresh->thread = std::move(*thread);
  workers_.push_back(std::move(fresh));
  return true;
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  Worker* to_wake = nullptr;
  if (running() < max_threads_ && start_job(job, to_wake)) {
    // Woken under the lock, a thread that finishes quickly would block on it.
    lock.unlock();
    if (to_wake != nullptr) hand(*to_wake);
    return;
  }
  if (!workers_.empty()) {
    queue_.push_back(std::move(job));  // a thread takes it when it finishes or sleeps
    return;
  }
  lock.unlock();
  job();
}

void BlockingPool::sleep_begins() {
  Worker* to_wake = nullptr;
  {
    const std::lock_guard lock(mutex_);
    ++sleeping_;
    if (stopping_ || queue_.empty() || running() >= max_threads_) return;
    if (!start_job(queue_.front(), to_wake)) return;
    queue_.pop_front();
  }
  if (to_wake != nullptr) hand(*to_wake);
}

void BlockingPool::sleep_ends() {
  const std::lock_guard lock(mutex_);
  --sleeping_;
}

void BlockingPool::worker(Worker& self) {
  core::sync::set_sleep_listener(this);
  do {
    self.job();
    self.job = nullptr;  // what the job holds goes before the next one starts
  } while (next_job(self));
}

bool BlockingPool::next_job(Worker& self) {
  {
    std::unique_lock lock(mutex_);
    if (stopping_) return false;
    // This thread's own job is done: it may take the next while the others
    // running are fewer than the maximum.
    if (!queue_.empty() && running() <= max_threads_) {
      self.job = std::move(queue_.front());
      queue_.pop_front();
      self.last_wait = 0;  // jobs wait for threads: the next may well come at once
      return true;
    }
    if (workers_.size() > max_threads_) {
      // Started while others slept: the pool shrinks back to its maximum.
      // The thread that ended before is surely gone by now (or nearly).
      const auto at = std::ranges::find_if(workers_, [&](const auto& w) { return w.get() == &self; });
      std::unique_ptr<Worker> earlier = std::exchange(ended_, std::move(*at));
      workers_.erase(at);
      lock.unlock();
      earlier.reset();  // joins it
      return false;
    }
    self.word.store(kIdle, std::memory_order_relaxed);
    idle_.push_back(&self);
  }
  uint32_t word = self.word.load(std::memory_order_acquire);
  const uint64_t began = spins_ ? core::platform::clock::monotonic_nanos() : 0;
  if (spins_ && self.last_wait < kSpinNanos) {
    for (unsigned i = 1; word == kIdle; ++i) {
      core::platform::cpu_relax();
      word = self.word.load(std::memory_order_acquire);
      if (i % 16 == 0 && core::platform::clock::monotonic_nanos() - began >= kSpinNanos) break;
    }
  }
  if (word == kIdle && self.word.compare_exchange_strong(word, kParked, std::memory_order_acquire)) {
    word = kParked;
    while (word == kParked) {
      core::platform::futex_wait(&self.word, kParked);
      word = self.word.load(std::memory_order_acquire);
    }
  }
  if (spins_) self.last_wait = core::platform::clock::monotonic_nanos() - began;
  return static_cast<bool>(self.job);
}

void BlockingPool::shutdown() {
  std::deque<Job> dropped;
  std::vector<Worker*> idle;
  std::vector<Worker*> workers;
  std::unique_ptr<Worker> ended;
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(queue_);
    idle.swap(idle_);
    for (const auto& worker : workers_) workers.push_back(worker.get());
    ended = std::move(ended_);
  }
  ended.reset();
  // An empty slot tells an idle thread to stop; a busy one sees stopping_
  // when it finishes. The workers themselves stay until the pool goes: a
  // submit that took a thread off the idle list just before may still be
  // waking it.
  for (Worker* worker : idle) hand(*worker);
  dropped.clear();
  for (Worker* worker : workers) worker->thread.join();
}

unsigned BlockingPool::threads() const {
  const std::lock_guard lock(mutex_);
  return stopping_ ? 0 : static_cast<unsigned>(workers_.size());
}

unsigned BlockingPool::idle_threads() const {
  const std::lock_guard lock(mutex_);
  return stopping_ ? 0 : static_cast<unsigned>(idle_.size());
}

}  // namespace server::runtime
