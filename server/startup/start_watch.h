#pragma once

// Says what the start is doing when one of its steps takes more than a
// moment (a lock another process holds, a slow name resolution, a large file
// to read): a start is never silent for long, and one that hangs shows
// where. A thread of its own watches the steps; it prints nothing once the
// server is ready, and a start that never waits prints nothing at all.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace server::startup {

class StartWatch {
 public:
  // Lines go to the log (INFO, the start-up target): a step is told once it
  // has lasted 2 s, then again every 5 s while it lasts.
  StartWatch();
  // The same with lines to `print` (called from the watch's thread) at the
  // moments given.
  StartWatch(std::function<void(std::string_view)> print, std::chrono::milliseconds first,
             std::chrono::milliseconds again);
  // Stops watching and joins the thread.
  ~StartWatch();
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

  // The step begun now, in words that follow "still" ("loading the
  // databases from data"). Any thread.
  void step(std::string what);
  // The server is ready (or the start has failed): nothing more is told.
  void done();

 private:
  void watch();

  const std::function<void(std::string_view)> print_;
  const std::chrono::milliseconds first_;
  const std::chrono::milliseconds again_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::string step_;
  std::chrono::steady_clock::time_point since_;
  std::chrono::steady_clock::time_point next_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace server::startup
