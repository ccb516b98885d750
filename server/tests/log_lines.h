#pragma once

// The server's log lines of one test: a subscriber lent to the process for
// the object's life, admitting everything at `filter`, keeping each line as
// "LEVEL target: message" (no time, no colour).

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/logging/log.h"

namespace server::testing_support {

class LogLines {
 public:
  explicit LogLines(std::string_view filter = "trace")
      : subscriber_(
            *logging::Filter::parse(filter), logging::FormatSettings{.color = false},
            [this](std::string_view line) { return keep(line); },
            [] { return core::platform::clock::WallTime{}; }),
        scope_(subscriber_) {}

  [[nodiscard]] std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    const std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_)
      if (line.starts_with(prefix)) out.push_back(line);
    return out;
  }
  // Whether a line ends with `text` (the level and target come before it).
  [[nodiscard]] bool has(std::string_view text) const {
    const std::lock_guard lock(mutex_);
    for (const std::string& line : lines_)
      if (line.ends_with(text)) return true;
    return false;
  }

 private:
  int keep(std::string_view line) {
    // Drop the time stamp (up to the first blank run) and the newline.
    std::string_view rest = line.substr(line.find(' '));
    rest.remove_prefix(rest.find_first_not_of(' '));
    if (rest.ends_with('\n')) rest.remove_suffix(1);
    const std::lock_guard lock(mutex_);
    lines_.emplace_back(rest);
    return 0;
  }

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  logging::Subscriber subscriber_;
  logging::ScopedSubscriber scope_;
};

}  // namespace server::testing_support
