/*
 * Formats log events as lines and passes them to the sink of the subscriber in force. Events
 * arrive either through emit, for call sites that cache the filter's answer, or from spdlog, whose
 * records BridgeSink forwards. The subscriber sits in one atomic pointer, set by install and
 * replaced for a time by ScopedSubscriber. Each change stores the pointer first and then raises a
 * generation count, which makes the cached answers stale.
 */
#include "server/logging/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/format/escape.h"
#include "core/platform/syscalls.h"
#include "cypher/calendar_date.h"

namespace server::logging {

namespace {

// Does not own what it points to: a scoped subscriber must outlive its scope and any write still
// running through it on another thread.
std::atomic<const Subscriber*> current{nullptr};
// Kept apart from `current`, so a scoped subscriber does not count as an installation.
std::atomic<bool> installed{false};

// Standard output is shared by every thread that logs and by the program's
// own prints (the banner): each line goes through the stdio stream under its
// lock and is flushed at once, so lines never mix and keep their order with
// what was printed before them.
int write_stdout(std::string_view line) {
  flockfile(stdout);
  // Cleared so that an older error is not reported for this line; EIO is used when a failure sets
  // no errno.
  errno = 0;
  const size_t written = std::fwrite(line.data(), 1, line.size(), stdout);
  const bool flushed = std::fflush(stdout) == 0;
  const int error = written == line.size() && flushed ? 0 : (errno != 0 ? errno : EIO);
  // The stream's error indicator would otherwise stay set after this line.
  if (error != 0) clearerr(stdout);
  funlockfile(stdout);
  // Zero or a negative errno value, which is how Subscriber::write recognises a failed sink.
  return -error;
}

// Diagnostics about the log itself go to standard error, unformatted.
void diagnose(std::string_view text) {
  // The line break is added to a copy so that both go out in one call. Writing to the descriptor
  // directly keeps a report about a lost line from leading back into the log.
  std::string line(text);
  line.push_back('\n');
  (void)core::platform::syscalls::write_all(STDERR_FILENO, line.data(), line.size());
}

// Words are padded to five characters so that the targets line up.
std::string_view level_word(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return " WARN";
    case Level::Info:
      return " INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?????";
}

std::string_view level_color(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";
constexpr std::string_view kReset = "\x1b[0m";

void append_time(std::string& out, core::platform::clock::WallTime time) {
  constexpr int64_t kDay = 86400;
  int64_t days = time.seconds / kDay;
  int64_t second_of_day = time.seconds % kDay;
  // Division truncates towards zero, so times before 1970 need a step back: -1 s gives day 0 and
  // second -1, which becomes second 86399 of day -1, or 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += kDay;
    --days;
  }
  const auto date = cypher::CalendarDate::from_days_since_epoch(days);
  // A day outside the calendar's range prints a default date, so the line is still written.
  const cypher::YearMonthDay ymd = date ? date->ymd() : cypher::YearMonthDay{};
  // Microseconds are cut, not rounded: 999'999'999 ns prints as .999999 and cannot spill into the
  // next second.
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", ymd.year, ymd.month,
                 ymd.day, second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60,
                 time.nanoseconds / 1000);
}

// Messages carry names and texts that clients chose (database names, query
// texts): a line break or a terminal escape in one would forge lines or
// repaint the console, so control characters are written as escapes.
void append_message(std::string& out, std::string_view message) {
  for (const char c : message) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
    }
  }
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>)
          core::format::append_debug_quoted(out, v);
        else
          fmt::format_to(std::back_inserter(out), "{}", v);
      },
      value);
}

// Level has nothing above Error, so critical becomes Error as well. Naming the remaining values
// instead of using a default lets a compiler warn when the enum grows.
Level level_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::Trace;
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
    case spdlog::level::off:
    case spdlog::level::n_levels:
      break;
  }
  return Level::Error;
}

spdlog::level::level_enum spdlog_level(LevelFilter filter) {
  switch (filter) {
    case LevelFilter::Off:
      return spdlog::level::off;
    case LevelFilter::Error:
      return spdlog::level::err;
    case LevelFilter::Warn:
      return spdlog::level::warn;
    case LevelFilter::Info:
      return spdlog::level::info;
    case LevelFilter::Debug:
      return spdlog::level::debug;
    case LevelFilter::Trace:
      break;
  }
  return spdlog::level::trace;
}

// spdlog records become events of the current subscriber, with the logger's
// name as their target.
class BridgeSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    // Loaded anew for each record, so the bridge follows scoped subscribers. The null_mutex base
    // adds no lock, which leaves it to the subscriber's sink to cope with several threads at once.
    const Subscriber* subscriber = current.load(std::memory_order_acquire);
    if (subscriber == nullptr) return;
    const Level level = level_of(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // The logger's level is only a coarse bound over all targets; the decision for this target is
    // made here.
    if (!subscriber->admits(level, target)) return;
    // The record's own time is not passed on; write reads the subscriber's clock.
    subscriber->write(level, target, {}, std::string_view(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}
};

}  // namespace

std::string format_line(core::platform::clock::WallTime time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool color) {
  std::string out;
  out.reserve(64 + target.size() + message.size());
  if (color) out += kDim;
  append_time(out, time);
  if (color) out += kReset;
  out.push_back(' ');
  if (color) out += level_color(level);
  out += level_word(level);
  if (color) out += kReset;
  out.push_back(' ');
  if (color) {
    fmt::format_to(std::back_inserter(out), "{}{}{}{}:{}", kDim, target, kReset, kDim, kReset);
  } else {
    out += target;
    out.push_back(':');
  }
  out.push_back(' ');
  append_message(out, message);
  for (const Field& field : fields) {
    out.push_back(' ');
    if (color) {
      fmt::format_to(std::back_inserter(out), "{}{}{}{}={}", kItalic, field.name, kReset, kDim, kReset);
    } else {
      out += field.name;
      out.push_back('=');
    }
    append_value(out, field.value);
  }
  out.push_back('\n');
  return out;
}

Subscriber::Subscriber(Filter filter, FormatSettings format)
    : Subscriber(std::move(filter), format, write_stdout, core::platform::clock::wall_now) {}

Subscriber::Subscriber(Filter filter, FormatSettings format, Sink sink, WallClock clock)
    : filter_(std::move(filter)), format_(format), sink_(std::move(sink)), clock_(std::move(clock)) {}

void Subscriber::write(Level level, std::string_view target, std::span<const Field> fields,
                       std::string_view message) const {
  // The line is complete, newline included, before the sink is called once with it.
  const std::string line = format_line(clock_(), level, target, message, fields, format_.color);
  if (const int r = sink_(line); r < 0) {
    diagnose(fmt::format("log line lost, standard output cannot be written: {}",
                         core::platform::syscalls::error_text(r)));
  }
}

void install(std::unique_ptr<Subscriber> subscriber) {
  // Testing and marking in one atomic step lets just one of two racing callers continue; a second
  // installation ends the process.
  if (installed.exchange(true)) {
    diagnose("Unable to install global subscriber");
    std::abort();
  }
  const Subscriber* owned = subscriber.release();  // lives as long as the process
  auto logger = std::make_shared<spdlog::logger>(std::string(kBridgeTarget), std::make_shared<BridgeSink>());
  // spdlog drops more verbose records before they reach the bridge. The level is taken once, so a
  // scoped subscriber with a more verbose filter does not raise it.
  logger->set_level(spdlog_level(owned->filter().max_level()));
  spdlog::set_default_logger(std::move(logger));
  current.store(owned, std::memory_order_release);
  // Raised after the store, so a call site that reads the new count also sees the new subscriber.
  detail::subscriber_generation.fetch_add(1, std::memory_order_release);
}

// Scopes must end in the reverse order of their start, because each destructor puts back the
// pointer it found.
ScopedSubscriber::ScopedSubscriber(const Subscriber& subscriber)
    : previous_(current.exchange(&subscriber, std::memory_order_acq_rel)) {
  detail::subscriber_generation.fetch_add(1, std::memory_order_release);
}

ScopedSubscriber::~ScopedSubscriber() {
  current.store(previous_, std::memory_order_release);
  detail::subscriber_generation.fetch_add(1, std::memory_order_release);
}

bool CallSite::refresh() const {
  // The generation is read before the subscriber: a change in between leaves
  // a stale generation in the cache, which the next call refreshes again.
  const uint32_t generation = detail::subscriber_generation.load(std::memory_order_acquire);
  const Subscriber* subscriber = current.load(std::memory_order_acquire);
  const bool admitted = subscriber != nullptr && subscriber->admits(level_, target_);
  // The lowest bit is the answer and the others are the generation: generation 3 gives 7 when
  // admitted and 6 when not. Both share one word, so a relaxed store cannot separate them.
  cache_.store((generation << 1) | (admitted ? 1U : 0U), std::memory_order_relaxed);
  return admitted;
}

void emit(const CallSite& site, std::span<const Field> fields, std::string_view message) {
  // Loaded again, as the subscriber may have changed since the site was asked. The filter is not
  // consulted here, so callers must check the site first.
  const Subscriber* subscriber = current.load(std::memory_order_acquire);
  if (subscriber == nullptr) return;
  subscriber->write(site.level(), site.target(), fields, message);
}

}  // namespace server::logging
