#pragma once

// The server's log: one process-wide subscriber receives every event, drops
// those its filter does not admit, and writes each admitted one as one line
// to standard output:
//
//   2025-06-01T12:34:56.789012Z  INFO skelvorn_server::startup: IP allowlist active: 2 ranges configured
//
// (UTC time with microseconds, the level right-aligned in five characters,
// the target, the message, then any named fields as ` name=value`). With
// colour the time, the target and its colon are dimmed, the level word
// coloured by level, field names in italics and their "=" dimmed.
//
// Statements name their target, the module path of the code that emits them
// (server/logging/log_targets.h):
//
//   SKV_INFO(log_targets::kStartup, "IP allowlist active: {} ranges configured", n);
//   SKV_EVENT(Level::Warn, log_targets::kStartup, fields("elapsed_ms", ms), "slow query: {}", text);
//
// A statement whose event the filter drops costs a load and a branch: each
// call site remembers whether the installed filter admits it, and the message
// is only formatted when it does. The target must outlive the program (a
// literal or a constant). Logging never fails towards its caller; a line
// that cannot be written is reported on standard error and lost.
//
// Components that log through spdlog (the storage layer) reach the same
// subscriber: installation routes spdlog's default logger through it, with
// the logger's name as the target.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "server/logging/filter.h"

namespace server::logging {

// The target of records that reach the log through spdlog.
inline constexpr std::string_view kBridgeTarget = "skelvorn_core";

using FieldValue = std::variant<uint64_t, int64_t, bool, std::string>;

// A named value of an event: integers print in decimal, texts quoted.
struct Field {
  std::string_view name;
  FieldValue value;
};

// fields("rows", 10, "exec_us", 250): the named values of one event.
template <typename... Parts>
requires(sizeof...(Parts) % 2 == 0) [[nodiscard]] auto fields(Parts&&... parts) {
  std::array<Field, sizeof...(Parts) / 2> out;
  size_t i = 0;
  auto put = [&](std::string_view name, auto&& value) {
    using V = std::remove_cvref_t<decltype(value)>;
    if constexpr (std::is_same_v<V, bool>)
      out[i++] = Field{name, FieldValue(value)};
    else if constexpr (std::is_integral_v<V> && std::is_unsigned_v<V>)
      out[i++] = Field{name, FieldValue(static_cast<uint64_t>(value))};
    else if constexpr (std::is_integral_v<V>)
      out[i++] = Field{name, FieldValue(static_cast<int64_t>(value))};
    else
      out[i++] = Field{name, FieldValue(std::string(value))};
  };
  auto pairs = [&](auto&& self, auto&& name, auto&& value, auto&&... rest) -> void {
    put(name, value);
    if constexpr (sizeof...(rest) > 0) self(self, rest...);
  };
  if constexpr (sizeof...(Parts) > 0) pairs(pairs, parts...);
  return out;
}

// Where a formatted line goes: the whole line, newline included. Returns 0
// or a negative errno.
using Sink = std::function<int(std::string_view line)>;
using WallClock = std::function<core::platform::clock::WallTime()>;

struct FormatSettings {
  // Terminal escape sequences in lines. The server decides it once: on
  // unless the environment variable NO_COLOR holds a non-empty value.
  bool color = true;
};

// Filter and format together: the process's subscriber, or a test's.
class Subscriber {
 public:
  // Lines go to standard output, one write per line under one lock; the time
  // is the wall clock's.
  Subscriber(Filter filter, FormatSettings format);
  // Lines go to `sink`, stamped by `clock` (tests).
  Subscriber(Filter filter, FormatSettings format, Sink sink, WallClock clock);

  [[nodiscard]] bool admits(Level level, std::string_view target) const {
    return filter_.admits(level, target);
  }
  [[nodiscard]] const Filter& filter() const { return filter_; }
  // Formats and writes one event, whatever the filter says.
  void write(Level level, std::string_view target, std::span<const Field> fields,
             std::string_view message) const;

 private:
  Filter filter_;
  FormatSettings format_;
  Sink sink_;
  WallClock clock_;
};

// One log line, newline included.
[[nodiscard]] std::string format_line(core::platform::clock::WallTime time, Level level,
                                      std::string_view target, std::string_view message,
                                      std::span<const Field> fields, bool color);

// Makes `subscriber` the process's, for the rest of the process, and routes
// spdlog's default logger through it. Call once, before other threads log;
// a second call stops the process with "Unable to install global
// subscriber".
void install(std::unique_ptr<Subscriber> subscriber);

// Lends a subscriber to the process for the scope's life, whatever is
// installed, and puts the previous one back after (tests). No other thread
// may log while the scope begins or ends.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(const Subscriber& subscriber);
  ~ScopedSubscriber();
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  const Subscriber* previous_;
};

namespace detail {
// Bumped whenever the subscriber changes; generation 0 has none.
inline std::atomic<uint32_t> subscriber_generation{0};
}  // namespace detail

// One logging statement's memory of whether the current subscriber admits
// it, valid while the subscriber does not change.
class CallSite {
 public:
  constexpr CallSite(Level level, std::string_view target) : level_(level), target_(target) {}

  [[nodiscard]] bool enabled() const {
    const uint32_t cached = cache_.load(std::memory_order_relaxed);
    if ((cached >> 1) == detail::subscriber_generation.load(std::memory_order_relaxed)) [[likely]]
      return (cached & 1) != 0;
    return refresh();
  }
  [[nodiscard]] Level level() const { return level_; }
  [[nodiscard]] std::string_view target() const { return target_; }

 private:
  [[nodiscard]] bool refresh() const;

  Level level_;
  std::string_view target_;
  // generation << 1 | admitted; 0 is generation 0 (no subscriber, nothing
  // admitted), so a new call site needs no first refresh before installation.
  mutable std::atomic<uint32_t> cache_{0};
};

// Hands an admitted event to the current subscriber.
void emit(const CallSite& site, std::span<const Field> fields, std::string_view message);

}  // namespace server::logging

#define SKV_EVENT(level, target, event_fields, ...)                                     \
  do {                                                                                  \
    static const ::server::logging::CallSite skv_log_site_((level), (target));          \
    if (skv_log_site_.enabled()) [[unlikely]]                                           \
      ::server::logging::emit(skv_log_site_, (event_fields), fmt::format(__VA_ARGS__)); \
  } while (0)

#define SKV_ERROR(target, ...) \
  SKV_EVENT(::server::logging::Level::Error, target, std::span<const ::server::logging::Field>{}, __VA_ARGS__)
#define SKV_WARN(target, ...) \
  SKV_EVENT(::server::logging::Level::Warn, target, std::span<const ::server::logging::Field>{}, __VA_ARGS__)
#define SKV_INFO(target, ...) \
  SKV_EVENT(::server::logging::Level::Info, target, std::span<const ::server::logging::Field>{}, __VA_ARGS__)
#define SKV_DEBUG(target, ...) \
  SKV_EVENT(::server::logging::Level::Debug, target, std::span<const ::server::logging::Field>{}, __VA_ARGS__)
#define SKV_TRACE(target, ...) \
  SKV_EVENT(::server::logging::Level::Trace, target, std::span<const ::server::logging::Field>{}, __VA_ARGS__)
