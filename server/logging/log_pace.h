#pragma once

// A pace for one kind of log line that clients can cause at will (a
// malformed message before sign-in): at most one line per interval, the
// lines held back in between counted and told with the next one, so that a
// flood of such clients cannot flood the log.
//
// Threads: any.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace server::logging {

class LogPace {
 public:
  explicit LogPace(std::chrono::steady_clock::duration interval) : interval_(interval) {}
  LogPace(const LogPace&) = delete;
  LogPace& operator=(const LogPace&) = delete;

  // Whether a line may be written at `now`; when it may, the number of
  // lines held back since the last one written.
  [[nodiscard]] std::optional<uint64_t> admit(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  uint64_t held_ = 0;
};

}  // namespace server::logging
