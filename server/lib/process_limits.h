#pragma once

// The process-wide limits that start-up fixes before any listener exists
// and that the query paths read afterwards. The memory limit is
// core::memory_limit() (core/memory_accounting.h).

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

namespace server::lib {

// A value stored once: the first store counts, later ones are ignored.
// Reading before the store gives none. Threads: any.
template <typename T>
class SetOnce {
 public:
  // Whether this store was the one that counted.
  bool set(T value) {
    bool stored = false;
    std::call_once(once_, [&] {
      value_ = std::move(value);
      ready_.store(true, std::memory_order_release);
      stored = true;
    });
    return stored;
  }
  [[nodiscard]] std::optional<T> get() const {
    if (!ready_.load(std::memory_order_acquire)) return std::nullopt;
    return value_;
  }

 private:
  std::once_flag once_;
  std::atomic<bool> ready_{false};
  T value_{};
};

// The query timeout (none: queries run without one) and the slow-query
// threshold (none: nothing is logged), from query_timeout and
// slow_query_threshold.
inline SetOnce<std::optional<std::chrono::milliseconds>> QUERY_TIMEOUT;
inline SetOnce<std::optional<std::chrono::milliseconds>> SLOW_QUERY_THRESHOLD;

}  // namespace server::lib
