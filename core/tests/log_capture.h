/*
 * Replaces spdlog's default logger, which is shared by the whole process, with one that writes to
 * a ring buffer in memory, and puts the former logger back on destruction. Only messages sent
 * through the default logger are seen.
 */
#pragma once

// Captures what is logged while it lives, as "<level> <message>" lines.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <vector>

namespace core::testing_support {

// Captures must be destroyed in the reverse order of their creation, since each one restores the
// logger it found.
class LogCapture {
 public:
  // The ring keeps the last 4096 messages; older ones are dropped.
  LogCapture()
      : previous_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
    sink_->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // A new spdlog logger starts at info, which would lose debug and trace messages.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    // Each formatted message ends in a line break, which is cut off so that tests can compare the
    // bare text.
    std::vector<std::string> out = sink_->last_formatted();
    for (std::string& l : out)
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    return out;
  }
  // The lines that start with `prefix`.
  [[nodiscard]] std::vector<std::string> lines_starting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const std::string& l : lines())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace core::testing_support
