#pragma once

// Makes a test's subscriber the process's while it lives and keeps the lines
// it writes, without colour and with a fixed time.

#include <string>
#include <string_view>
#include <vector>

#include "server/logging/log.h"

namespace server::logging::testing_support {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "trace")
      : subscriber_(
            *Filter::parse(filter), FormatSettings{.color = false},
            [this](std::string_view line) {
              lines_.emplace_back(line.substr(0, line.size() - 1));
              return 0;
            },
            [] {
              return core::platform::clock::WallTime{1748781296, 789012345};
            }),
        scope_(subscriber_) {}

  // Whole lines, without their newline.
  [[nodiscard]] const std::vector<std::string>& lines() const { return lines_; }
  // "LEVEL target: message": the lines without their time.
  [[nodiscard]] std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::string_view rest(line);
      rest.remove_prefix(rest.find(' ') + 1);
      while (rest.starts_with(' ')) rest.remove_prefix(1);
      out.emplace_back(rest);
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;
  Subscriber subscriber_;
  ScopedSubscriber scope_;
};

}  // namespace server::logging::testing_support
