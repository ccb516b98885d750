/*
 * Checks the helpers that report slow queries and limit their time. The message tests cover when a
 * line is produced and how its query text is shortened or redacted, and the cut is also tested by
 * itself on multi-byte characters. The deadline tests build a scope and then ask the executor
 * whether a deadline is in force, since that is where the scope's effect shows.
 */
#include "server/lib/query_timing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cypher/executor/query_scope.h"

namespace server::lib::tests::query_timing_test {
namespace {

using namespace std::chrono_literals;

// The comparison is finer than the printed figure: 100ms + 1ns is over a 100ms threshold yet
// prints as 100ms, while exactly 100ms gives no message. Without a threshold there is no message,
// even after 5s.
TEST(SlowQueryMessage, ThresholdIsExclusiveAndTextIsCutAtACharacter) {
  // 200 bytes is the longest text shown whole; with one byte more, the first 200 are kept and the
  // rest is dropped.
  const std::string exact(200, 'x');
  const std::string over = exact + "y";
  // 199 ASCII bytes and a two-byte character straddling byte 200.
  const std::string straddling = std::string(199, 'a') + "\xC3\xA9" + "tail";
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::optional<std::chrono::milliseconds> threshold;
    std::string text;
    std::optional<std::string> message;
    CutMark mark = CutMark::Ellipsis;
  };
  const Case cases[] = {
      {100ms, 100ms, "RETURN 1", std::nullopt},
      {101ms, 100ms, "RETURN 1", "slow query (101ms): RETURN 1"},
      {100ms + 1ns, 100ms, "RETURN 1", "slow query (100ms): RETURN 1"},
      {5s, std::nullopt, "RETURN 1", std::nullopt},
      {2s, 1s, exact, "slow query (2000ms): " + exact},
      {2s, 1s, over, "slow query (2000ms): " + exact + "..."},
      {2s, 1s, straddling, "slow query (2000ms): " + std::string(199, 'a') + "..."},
      {2s, 1s, "ALTER USER bob SET PASSWORD 'secret'", "slow query (2000ms): <redacted>"},
      // The HTTP API's line marks no cut.
      {2s, 1s, exact, "slow query (2000ms): " + exact, CutMark::None},
      {2s, 1s, over, "slow query (2000ms): " + exact, CutMark::None},
      {2s, 1s, straddling, "slow query (2000ms): " + std::string(199, 'a'), CutMark::None},
      {2s, 1s, "CREATE USER ann SET PASSWORD 'pw'", "slow query (2000ms): <redacted>", CutMark::None},
  };
  for (const Case& c : cases)
    EXPECT_EQ(slow_query_message(c.elapsed, c.threshold, c.text, c.mark), c.message) << c.text;
}

TEST(CutAtCharBoundary, NeverSplitsACharacter) {
  const std::string ascii(300, 'a');
  EXPECT_EQ(cut_at_char_boundary(ascii, 200).size(), 200u);
  EXPECT_EQ(cut_at_char_boundary("short", 200), "short");
  // "é" (2 bytes) straddling byte 200 is left out whole.
  const std::string straddle = std::string(199, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_at_char_boundary(straddle, 200), std::string(199, 'a'));
  // 198 + 2 = 200 bytes, so the character ends exactly at the limit and is kept.
  const std::string fits = std::string(198, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(cut_at_char_boundary(fits, 200), std::string(198, 'a') + "\xC3\xA9");
  // The four-byte character would end at byte 201, so all of it goes and 197 bytes remain.
  const std::string four = std::string(197, 'a') + "\xF0\x9F\x98\x80";
  EXPECT_EQ(cut_at_char_boundary(four, 200), std::string(197, 'a'));
}

TEST(DeadlineScope, ArmsTheThreadsDeadlineAndClearsItOnLeaving) {
  {
    const DeadlineScope scope(1s);
    EXPECT_TRUE(cypher::executor::query_deadline());
  }
  EXPECT_FALSE(cypher::executor::query_deadline());
  // Set without a scope, so that a deadline is already in force when the scope without a limit
  // begins.
  cypher::executor::set_query_deadline(1s);
  {
    const DeadlineScope none(std::nullopt);
    EXPECT_FALSE(cypher::executor::query_deadline()) << "no limit replaces an earlier one";
  }
}

// A limit too long for nanoseconds beside a clock reading is taken as the
// longest one; shorter ones as they are. Its deadline is set without
// overflow.
TEST(BoundedTimeLimit, LongLimitsAreTakenAsTheLongest) {
  // From 10'000'000'000'000 ms on, the count times 1'000'000 no longer fits in signed 64-bit
  // nanoseconds, so the limit has to be applied before any conversion to them.
  const struct {
    uint64_t ms;
    std::chrono::milliseconds limit;
  } cases[] = {
      {1, 1ms},
      {1500, 1500ms},
      {uint64_t{1} << 40, kLongestTimeLimit},
      {(uint64_t{1} << 40) + 1, kLongestTimeLimit},
      {10'000'000'000'000, kLongestTimeLimit},
      {uint64_t{1} << 62, kLongestTimeLimit},
      {uint64_t{INT64_MAX}, kLongestTimeLimit},
      {UINT64_MAX, kLongestTimeLimit},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bounded_time_limit(c.ms), c.limit) << c.ms;
    const DeadlineScope scope(bounded_time_limit(c.ms));
    EXPECT_TRUE(cypher::executor::query_deadline());
  }
  // At least half of the nanosecond range stays free above now plus the longest limit.
  EXPECT_LT(std::chrono::steady_clock::now().time_since_epoch() +
                std::chrono::duration_cast<std::chrono::nanoseconds>(kLongestTimeLimit),
            std::chrono::nanoseconds::max() / 2);
}

}  // namespace
}  // namespace server::lib::tests::query_timing_test
