#include "server/runtime/blocking_pool.h"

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

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    return;  // `job` is destroyed here, outside the lock
  }
  if (!idle_.empty()) {
    Worker* to = idle_.back();
    idle_.pop_back();
    to->job = std::move(job);
    // Woken under the lock, a thread that finishes quickly would block on it.
    lock.unlock();
    hand(*to);
    return;
  }
  if (workers_.size() >= max_threads_) {
    queue_.push_back(std::move(job));
    return;
  }
  auto fresh = std::make_unique<Worker>();
  fresh->word.store(kHanded, std::memory_order_relaxed);
  fresh->job = std::move(job);
  Worker& self = *fresh;
  auto thread = core::platform::Thread::start(stack_size_, [this, &self] { worker(self); });
  if (thread) {
    fresh->thread = std::move(*thread);
    workers_.push_back(std::move(fresh));
    return;
  }
  if (!workers_.empty()) {
    queue_.push_back(std::move(fresh->job));  // a busy thread takes it later
    return;
  }
  lock.unlock();
  fresh->job();
}

void BlockingPool::worker(Worker& self) {
  do {
    self.job();
    self.job = nullptr;  // what the job holds goes before the next one starts
  } while (next_job(self));
}

bool BlockingPool::next_job(Worker& self) {
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return false;
    if (!queue_.empty()) {
      self.job = std::move(queue_.front());
      queue_.pop_front();
      self.last_wait = 0;  // jobs wait for threads: the next may well come at once
      return true;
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
  {
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(queue_);
    idle.swap(idle_);
    for (const auto& worker : workers_) workers.push_back(worker.get());
  }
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

}  // namespace server::runtime
