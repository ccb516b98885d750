/*
 * Checks the log's line format, filter, statements and installation, each at the lowest level that
 * shows the behaviour. Format cases call format_line with fixed times and filter cases ask Filter
 * directly, so neither touches the process's subscriber. Statement cases lend one through
 * LogCapture, whose scope puts the previous one back when it ends. Installation lasts as long as
 * the process, so those cases install only inside death-test children and judge them by standard
 * error and exit code. The test process itself thus stays without an installed subscriber, which
 * the statement cases rely on.
 */
#include "server/logging/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>

#include "core/platform/syscalls.h"
#include "server/logging/tests/log_capture.h"

namespace server::logging::tests::log_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::LogCapture;

// The nanoseconds end in 345 so that expected lines, which stop at .789012, also show the digits
// below a microsecond being cut.
constexpr core::platform::clock::WallTime kNoon{1748781296, 789012345};  // 2025-06-01T12:34:56.789012345Z

// The level fills five columns after one separating space, so INFO and WARN follow the time by two
// spaces and ERROR by one. The last case covers the value kinds: a signed number keeps its sign, a
// bool prints as a word, and a text is quoted with its inner quotes escaped.
TEST(LogLineTest, PlainLinesAreTimeLevelTargetMessageAndFields) {
  struct Case {
    Level level;
    std::string_view target;
    std::string_view message;
    std::vector<Field> fields;
    std::string_view line;
  };
  const Case cases[] = {
      {Level::Info,
       "skelvorn_server::startup",
       "IP allowlist active: 2 ranges configured",
       {},
       "2025-06-01T12:34:56.789012Z  INFO skelvorn_server::startup: IP allowlist active: 2 ranges "
       "configured\n"},
      {Level::Warn,
       "skelvorn_server::server",
       "rejected connection from 10.0.0.9:50412 (IP not in allowlist)",
       {},
       "2025-06-01T12:34:56.789012Z  WARN skelvorn_server::server: rejected connection from 10.0.0.9:50412 "
       "(IP "
       "not in allowlist)\n"},
      {Level::Warn,
       "skelvorn_server::connection",
       "slow query: MATCH (n) RETURN n",
       {{"elapsed_ms", uint64_t{1500}}},
       "2025-06-01T12:34:56.789012Z  WARN skelvorn_server::connection: slow query: MATCH (n) RETURN n "
       "elapsed_ms=1500\n"},
      {Level::Error, "t", "m", {}, "2025-06-01T12:34:56.789012Z ERROR t: m\n"},
      {Level::Debug,
       "t",
       "m",
       {{"rows", uint64_t{3}}, {"exec_us", uint64_t{250}}},
       "2025-06-01T12:34:56.789012Z DEBUG t: m rows=3 exec_us=250\n"},
      {Level::Trace,
       "t",
       "m",
       {{"delta", int64_t{-2}}, {"ok", true}, {"name", std::string("a \"b\"")}},
       "2025-06-01T12:34:56.789012Z TRACE t: m delta=-2 ok=true name=\"a \\\"b\\\"\"\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_line(kNoon, c.level, c.target, c.message, c.fields, false), c.line) << c.line;
}

// The padding of a short level sits inside the coloured part, as in the escape followed by "
// WARN". The target and its colon are dimmed separately, and the message and field value carry no
// escapes.
TEST(LogLineTest, ColourWrapsTheSameCharacters) {
  const std::vector<Field> fields = {{"elapsed_ms", uint64_t{7}}};
  EXPECT_EQ(format_line(kNoon, Level::Warn, "skelvorn_server::connection", "slow query: x", fields, true),
            "\x1b[2m2025-06-01T12:34:56.789012Z\x1b[0m \x1b[33m WARN\x1b[0m "
            "\x1b[2mskelvorn_server::connection\x1b[0m\x1b[2m:\x1b[0m slow query: x "
            "\x1b[3melapsed_ms\x1b[0m\x1b[2m=\x1b[0m7\n");
  const std::pair<Level, std::string_view> colours[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"}, {Level::Info, "\x1b[32m INFO"},
      {Level::Warn, "\x1b[33m WARN"},  {Level::Error, "\x1b[31mERROR"},
  };
  // Looks only for the colour escape directly followed by the padded level word; the full layout
  // is pinned by the comparison above.
  for (const auto& [level, word] : colours)
    EXPECT_NE(format_line(kNoon, level, "t", "m", {}, true).find(word), std::string::npos) << word;
}

TEST(LogLineTest, ControlCharactersInAMessageCannotForgeLines) {
  EXPECT_EQ(
      format_line(kNoon, Level::Info, "skelvorn_server::registry",
                  "created database 'x\n2025-06-01T00:00:00.000000Z ERROR y: z\r\x1b[2J\t\x7f'", {}, false),
      "2025-06-01T12:34:56.789012Z  INFO skelvorn_server::registry: created database "
      "'x\\n2025-06-01T00:00:00.000000Z ERROR y: z\\r\\u{1b}[2J\\t\\u{7f}'\n");
  // Other characters stay as they are, also bytes that are not UTF-8.
  EXPECT_EQ(format_line(kNoon, Level::Info, "t", "caf\u00e9 \xff", {}, false),
            "2025-06-01T12:34:56.789012Z  INFO t: caf\u00e9 \xff\n");
}

// The second case is the last nanosecond of a leap day: rounding instead of cutting would carry it
// into 1 March. In the third, nanoseconds count forward from a negative second, so -1 s plus
// 500000000 ns is half a second before 1970.
TEST(LogLineTest, TimesArePaddedAndTruncatedToMicroseconds) {
  const std::pair<core::platform::clock::WallTime, std::string_view> cases[] = {
      {{0, 0}, "1970-01-01T00:00:00.000000Z"},
      {{951782400 + 86399, 999999999}, "2000-02-29T23:59:59.999999Z"},
      {{-1, 500000000}, "1969-12-31T23:59:59.500000Z"},
      {{253402300799, 1000}, "9999-12-31T23:59:59.000001Z"},
  };
  for (const auto& [time, text] : cases)
    EXPECT_EQ(format_line(time, Level::Info, "t", "m", {}, false), fmt::format("{}  INFO t: m\n", text));
}

// Among directives whose target is a prefix of the event's, the longest decides. With
// skelvorn_server=trace and skelvorn_server::http=error, a Warn from skelvorn_server::http::routes
// matches both, the http one wins, and the event is dropped in either order. A directive without a
// target matches everything but yields to any that names one.
TEST(LogFilterTest, TheMostSpecificMatchingDirectiveDecides) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool admitted;
  };
  const Case cases[] = {
      {"info", Level::Error, "skelvorn_server::startup", true},
      {"info", Level::Warn, "skelvorn_server::startup", true},
      {"info", Level::Info, "skelvorn_server::startup", true},  // equal to the directive's level
      {"info", Level::Debug, "skelvorn_server::startup", false},
      {"info", Level::Trace, "skelvorn_server::startup", false},
      {"warn,skelvorn_server::connection=debug", Level::Debug, "skelvorn_server::connection", true},
      {"warn,skelvorn_server::connection=debug", Level::Trace, "skelvorn_server::connection", false},
      {"warn,skelvorn_server::connection=debug", Level::Info, "skelvorn_server::startup", false},
      {"warn,skelvorn_server::connection=debug", Level::Warn, "skelvorn_server::startup", true},
      // A target matches as a text prefix, whatever the order of directives.
      {"skelvorn_server::connection=debug,warn", Level::Debug, "skelvorn_server::connection::pull", true},
      {"skelvorn_server=trace,skelvorn_server::http=error", Level::Warn, "skelvorn_server::http::routes",
       false},
      {"skelvorn_server::http=error,skelvorn_server=trace", Level::Warn, "skelvorn_server::http::routes",
       false},
      {"skelvorn_server=trace,skelvorn_server::http=error", Level::Trace, "skelvorn_server::registry", true},
      // Off silences a target; other targets keep the global level.
      {"skelvorn_server=off,info", Level::Error, "skelvorn_server::startup", false},
      {"skelvorn_server=off,info", Level::Info, "skelvorn_core", true},
      // A bare target admits every level there, and nothing else matches.
      {"skelvorn_server", Level::Trace, "skelvorn_server::startup", true},
      {"skelvorn_server", Level::Error, "skelvorn_core", false},
      // Levels in any letter case, or as digits.
      {"DEBUG", Level::Debug, "t", true},
      {"Warn", Level::Info, "t", false},
      {"3", Level::Info, "t", true},
      {"3", Level::Debug, "t", false},
      {"0", Level::Error, "t", false},
      {"5", Level::Trace, "t", true},
      // Of two directives for the same target the later counts.
      {"debug,warn", Level::Info, "t", false},
      {"t=warn,t=debug", Level::Debug, "t", true},
      // No directive: nothing at all. Blanks and empty pieces are skipped.
      {"", Level::Error, "t", false},
      {" , ,info ,", Level::Info, "t", true},
  };
  for (const Case& c : cases) {
    const auto filter = Filter::parse(c.filter);
    // ASSERT leaves the test here on a failed parse, so the dereference below only sees a filter
    // that exists.
    ASSERT_TRUE(filter) << c.filter;
    EXPECT_EQ(filter->admits(c.level, c.target), c.admitted)
        << c.filter << " / " << static_cast<int>(c.level) << " " << c.target;
  }
}

// parse_directive reports the bare reason for a single directive, while parse puts the offending
// text in backquotes before it. Digits end at 5, so "app=6" is refused like an unknown word.
TEST(LogFilterTest, BadDirectivesAreRefusedWithTheirReason) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"app=loud", kBadLevelReason},
      {"app=", kBadLevelReason},
      {"app=6", kBadLevelReason},
      {"=debug", "a directive with \"=\" needs a target before it"},
      {"app[span]=debug", "span and field selectors are not supported"},
      {"app{x}", "span and field selectors are not supported"},
      {"a b=info", "invalid target `a b`: a target is a module path such as skelvorn_server::connection"},
  };
  for (const auto& [text, reason] : cases) {
    const auto directive = Filter::parse_directive(text);
    ASSERT_FALSE(directive) << text;
    EXPECT_EQ(directive.error(), reason) << text;
  }
  // One bad directive refuses the whole text, although those on both sides of it are valid.
  const auto strict = Filter::parse("info,app=loud,debug");
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error(), fmt::format("`app=loud`: {}", kBadLevelReason));
}

// Lenient parsing hands each bad directive and its reason to the callback and goes on with the
// rest. If none remains it admits errors only, unlike parse, where an empty text admits nothing.
TEST(LogFilterTest, LenientParsingDropsBadDirectivesAndFallsBackToErrors) {
  std::vector<std::string> ignored;
  const auto collect = [&](std::string_view directive, std::string_view reason) {
    ignored.push_back(fmt::format("{} | {}", directive, reason));
  };

  const Filter some = Filter::parse_lenient("app=loud,debug", collect);
  EXPECT_THAT(ignored, ElementsAre(fmt::format("app=loud | {}", kBadLevelReason)));
  EXPECT_TRUE(some.admits(Level::Debug, "x"));

  ignored.clear();
  const Filter none_left = Filter::parse_lenient("app=loud", collect);
  EXPECT_EQ(ignored.size(), 1U);
  EXPECT_TRUE(none_left.admits(Level::Error, "x"));
  EXPECT_FALSE(none_left.admits(Level::Warn, "x"));

  ignored.clear();
  const Filter empty = Filter::parse_lenient("", collect);
  // An empty text reaches the same fallback, but with nothing to report as ignored.
  EXPECT_THAT(ignored, IsEmpty());
  EXPECT_TRUE(empty.admits(Level::Error, "x"));
  EXPECT_FALSE(empty.admits(Level::Warn, "x"));
}

// Formats only when it is formatted; counts how often.
struct Counted {
  // Points at the test's counter, so formatting a const or copied value still counts in one place.
  int* formatted;
};

}  // namespace
}  // namespace server::logging::tests::log_test

// A specialization of fmt's template cannot be declared inside the test's namespace, so that is
// closed here and reopened below. It has to precede debug_statement, whose format call uses it.
template <>
struct fmt::formatter<server::logging::tests::log_test::Counted> : fmt::formatter<std::string_view> {
  auto format(const server::logging::tests::log_test::Counted& c, fmt::format_context& ctx) const {
    ++*c.formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace server::logging::tests::log_test {
namespace {

constexpr std::string_view kTarget = "skelvorn_server::connection";

// Wrapping the statement in a function gives every call the same static CallSite. Written out at
// each use, every statement would have its own fresh cache and the test would not show an old
// answer being replaced.
void debug_statement(int* formatted) { SKV_DEBUG(kTarget, "value {}", Counted{formatted}); }

TEST(LogStatementTest, AFilteredStatementFormatsNothingAndFollowsTheSubscriber) {
  int formatted = 0;
  {
    const LogCapture capture("info");
    // The first call has to ask the new subscriber; the next two can answer from the call site's
    // cache. Neither path may format the message.
    for (int i = 0; i < 3; ++i) debug_statement(&formatted);
    EXPECT_EQ(formatted, 0);
    EXPECT_THAT(capture.lines(), IsEmpty());
  }
  {
    // The same call site, under another subscriber.
    const LogCapture capture("warn,skelvorn_server::connection=debug");
    // The refusal remembered under the first subscriber belongs to an older generation, so the
    // call site must ask again and now gets a yes.
    debug_statement(&formatted);
    EXPECT_EQ(formatted, 1);
    EXPECT_THAT(capture.events(), ElementsAre("DEBUG skelvorn_server::connection: value counted"));
  }
  // No subscriber at all after the scopes (none is installed in this test).
  debug_statement(&formatted);
  // Still 1 from the second block: the admission cached there must not outlive its subscriber.
  EXPECT_EQ(formatted, 1);
}

TEST(LogStatementTest, EventsCarryTheirFields) {
  const LogCapture capture("warn");
  SKV_EVENT(Level::Warn, kTarget, fields("elapsed_ms", uint64_t{1234}), "slow query: {}",
            "MATCH (n) RETURN n");
  // Info is below this filter's level, so the macro evaluates neither the fields nor the message.
  SKV_EVENT(Level::Info, kTarget, fields("elapsed_ms", 1), "dropped");
  EXPECT_THAT(
      capture.events(),
      ElementsAre("WARN skelvorn_server::connection: slow query: MATCH (n) RETURN n elapsed_ms=1234"));
}

// Both installations run in the death test's child, so the first one does not stay behind in the
// test process.
TEST(LogInstallTest, TheSecondInstallationStopsTheProcess) {
  EXPECT_DEATH(
      {
        install(std::make_unique<Subscriber>(Filter(), FormatSettings{}));
        install(std::make_unique<Subscriber>(Filter(), FormatSettings{}));
      },
      "Unable to install global subscriber");
}

// The filter names only skelvorn_core, so both records are judged under that target: info is
// dropped and warn passes. The pattern is anchored at both ends, so a line from the dropped record
// would fail the match.
TEST(LogInstallTest, SpdlogRecordsPassTheSameFilterAndFormat) {
  // Installation is for the life of the process, so it happens in a child.
  EXPECT_EXIT(
      {
        auto to_stderr = [](std::string_view line) {
          // Descriptor 2, because EXPECT_EXIT matches its pattern against the child's standard
          // error.
          return core::platform::syscalls::write_all(2, line.data(), line.size());
        };
        install(std::make_unique<Subscriber>(*Filter::parse("skelvorn_core=warn"),
                                             FormatSettings{.color = false}, to_stderr,
                                             [] { return kNoon; }));
        spdlog::info("not admitted");
        spdlog::warn("failed to flush database on drop: {}", "disk full");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^2025-06-01T12:34:56.789012Z  WARN skelvorn_core: failed to flush database on drop: disk full\n$");
}

// In a child: standard output to a file, something printed (and held in
// stdio's buffer), then a log line; the file is copied to standard error.
void print_then_log() {
  // Empties stdio's buffer before descriptor 1 is redirected; text left over from the test runner
  // would otherwise land in the file ahead of the banner.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  // Exit code 3 sets a failed setup apart from the expected 0.
  if (file == nullptr || dup2(fileno(file), STDOUT_FILENO) < 0) std::_Exit(3);
  std::printf("banner\n");
  // This constructor takes neither sink nor clock, so the line goes through the real standard
  // output path with the current time.
  install(std::make_unique<Subscriber>(*Filter::parse("info"), FormatSettings{.color = false}));
  SKV_INFO("skelvorn_server::startup", "after the banner");
  // A banner still held in the buffer would reach the file only now, after the log line, and the
  // order in the pattern would fail.
  std::fflush(stdout);
  std::string content(4096, '\0');
  // Reads from offset 0 explicitly, since descriptor 1 shares its file position with this one and
  // the writes have moved it to the end.
  const ssize_t n = pread(fileno(file), content.data(), content.size(), 0);
  // A failed or empty read leaves an empty text, which cannot match the expected pattern.
  content.resize(n > 0 ? static_cast<size_t>(n) : 0);
  (void)core::platform::syscalls::write_all(STDERR_FILENO, content.data(), content.size());
  // Ends the child at once, without returning into the test runner; the output was already flushed
  // and copied.
  std::_Exit(0);
}

// The time is the real one, so the pattern checks only its shape: the fifteen characters between T
// and Z are a clock time such as 12:34:56.789012.
TEST(LogInstallTest, LinesGoToStandardOutputAfterWhatWasPrintedBefore) {
  EXPECT_EXIT(
      print_then_log(), ::testing::ExitedWithCode(0),
      "^banner\n[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{15}Z  INFO skelvorn_server::startup: after the banner\n$");
}

}  // namespace
}  // namespace server::logging::tests::log_test
