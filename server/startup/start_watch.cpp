/*
 * Runs a thread that sleeps until the current step outlasts its deadline, then prints how long it
 * has lasted. step and done change the state under mutex_ and wake the thread; the destructor
 * calls done before the join, since the loop ends only on done_.
 */
#include "server/startup/start_watch.h"

#include <fmt/format.h>

#include "server/logging/log.h"
#include "server/logging/log_targets.h"

namespace server::startup {

StartWatch::StartWatch()
    : StartWatch([](std::string_view line) { SKV_INFO(log_targets::kStartup, "{}", line); },
                 std::chrono::seconds(2), std::chrono::seconds(5)) {}

StartWatch::StartWatch(std::function<void(std::string_view)> print, std::chrono::milliseconds first,
                       std::chrono::milliseconds again)
    : print_(std::move(print)), first_(first), again_(again), thread_([this] { watch(); }) {}

StartWatch::~StartWatch() {
  done();
  thread_.join();
}

void StartWatch::step(std::string what) {
  const auto now = std::chrono::steady_clock::now();
  {
    const std::lock_guard lock(mutex_);
    step_ = std::move(what);
    since_ = now;
    next_ = now + first_;
  }
  changed_.notify_one();
}

void StartWatch::done() {
  {
    const std::lock_guard lock(mutex_);
    done_ = true;
  }
  changed_.notify_one();
}

void StartWatch::watch() {
  std::unique_lock lock(mutex_);
  while (!done_) {
    if (step_.empty()) {
      changed_.wait(lock);
      continue;
    }
    // A copy, because the wait releases the mutex and step may rewrite next_ meanwhile.
    const auto next = next_;
    changed_.wait_until(lock, next);
    const auto now = std::chrono::steady_clock::now();
    // The wake-up may be spurious or announce a new step; testing the current next_ gives that
    // step its full first_ delay.
    if (done_ || step_.empty() || now < next_) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - since_).count();
    const std::string line = fmt::format("still {} after {} s", step_, seconds);
    // Set before unlocking, so that it cannot overwrite the deadline of a step begun during the
    // print.
    next_ = now + again_;
    // Printed outside the lock: a step may begin meanwhile.
    lock.unlock();
    print_(line);
    lock.lock();
  }
}

}  // namespace server::startup
