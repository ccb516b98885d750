/*
 * Decides under one lock whether a line may go out; a refused call leaves the interval's start
 * unchanged.
 */
#include "server/logging/log_pace.h"

namespace server::logging {

std::optional<uint64_t> LogPace::admit(std::chrono::steady_clock::time_point now) {
  const std::scoped_lock lock(mutex_);
  if (last_ && now - *last_ < interval_) {
    ++held_;
    return std::nullopt;
  }
  last_ = now;
  const uint64_t held = held_;
  held_ = 0;
  return held;
}

}  // namespace server::logging
