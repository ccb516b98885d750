/*
 * Checks the canonical texts of temporal values and durations. The values are built straight from
 * nanoseconds, calendar dates and offsets rather than parsed, so a mistake in reading texts cannot
 * hide one in writing them. Tables pair a value with its text, and a last test checks that copies
 * of a datetime keep separate zone names.
 */
#include "cypher/temporal/text_form.h"

#include <gtest/gtest.h>

#include <limits>

namespace cypher::temporal::tests::text_form_test {
namespace {

// Unsigned, so the duration rows convert it to int64_t before negating; a negated uint64_t would
// wrap to a huge positive number.
constexpr uint64_t kSec = kNanosPerSecond;

// Does no range check, which lets a row ask for hour 25; frac is in nanoseconds.
uint64_t hms(uint64_t h, uint64_t m, uint64_t s, uint64_t frac = 0) {
  return ((h * 60 + m) * 60 + s) * kSec + frac;
}

// The date has to exist, since the result is dereferenced without a check.
CalendarDate ymd(int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); }

TEST(TemporalText, TimesOfDayAndOffsets) {
  // Seconds appear only if they or the fraction are not zero, and the fraction loses its trailing
  // zeros: 250000000 nanoseconds are written .25.
  const std::pair<uint64_t, std::string> local_times[] = {
      {0, "00:00"},
      {1, "00:00:00.000000001"},
      {kSec / 2, "00:00:00.5"},
      {hms(10, 30, 0), "10:30"},
      {hms(10, 30, 5), "10:30:05"},
      {hms(9, 5, 7, 250'000'000), "09:05:07.25"},
      {hms(23, 59, 59, 999'999'999), "23:59:59.999999999"},
      {hms(25, 0, 0), "25:00"},  // only the map constructors make one
  };
  for (const auto& [nanos, text] : local_times) EXPECT_EQ(text_of(CypherLocalTime{nanos}), text);

  // Offset seconds are written only when present: 3661 is one hour, one minute and one second. The
  // smallest int32 has no positive counterpart in 32 bits, yet its 2147483648 seconds must come
  // out as 596523:14:08.
  const std::pair<int32_t, std::string> times[] = {
      {0, "12:00Z"},           {3600, "12:00+01:00"},
      {-19800, "12:00-05:30"}, {3661, "12:00+01:01:01"},
      {-1, "12:00-00:00:01"},  {std::numeric_limits<int32_t>::min(), "12:00-596523:14:08"},
  };
  for (const auto& [offset, text] : times) EXPECT_EQ(text_of(CypherTime{hms(12, 0, 0), offset}), text);
}

TEST(TemporalText, DatesAndDateTimes) {
  EXPECT_EQ(text_of(CypherDate{ymd(2024, 3, 5)}), "2024-03-05");
  EXPECT_EQ(text_of(CypherLocalDateTime{ymd(2024, 3, 5), hms(9, 5, 0)}), "2024-03-05T09:05");
  EXPECT_EQ(text_of(CypherDateTime(ymd(2024, 1, 1), hms(10, 0, 0), 0)), "2024-01-01T10:00Z");
  EXPECT_EQ(text_of(CypherDateTime(ymd(2024, 1, 1), hms(10, 0, 0), 3600, ZoneName("Europe/Paris"))),
            "2024-01-01T10:00+01:00[Europe/Paris]");
  EXPECT_EQ(text_of(CypherDateTime(ymd(2024, 3, 5), hms(9, 5, 30), 0)), "2024-03-05T09:05:30Z");
  EXPECT_EQ(text_of(CypherDateTime(ymd(-1, 1, 1), 0, -3600)), "-0001-01-01T00:00-01:00");
}

TEST(TemporalText, Durations) {
  constexpr int64_t kHour = 3600 * int64_t{kSec};
  // Zero parts are left out and each part carries its own sign, so -14 months read -1Y-2M. Months
  // split into years, but hours never become days. The smallest month count is -768614336404564650
  // years of 12 months and 8 months more.
  const std::pair<CypherDuration, std::string> cases[] = {
      {{0, 0, 0}, "PT0S"},
      {{12, 0, 0}, "P1Y"},
      {{1, 0, 0}, "P1M"},
      {{0, -1, 0}, "P-1D"},
      {{0, 0, 1}, "PT0.000000001S"},
      {{0, 0, kHour}, "PT1H"},
      {{0, 0, kHour + int64_t{kSec} / 2}, "PT1H0.5S"},
      {{14, 3, 4 * kHour + 5 * 60 * int64_t{kSec} + 6 * int64_t{kSec} + int64_t{kSec} / 2},
       "P1Y2M3DT4H5M6.5S"},
      {{-14, 0, 0}, "P-1Y-2M"},
      {{0, -3, 0}, "P-3D"},
      {{0, 0, -90 * 60 * int64_t{kSec}}, "PT-1H-30M"},
      {{0, 0, -int64_t{kSec} / 2}, "PT-0.5S"},
      {{0, 0, 25 * kHour}, "PT25H"},
      {{0, 0, 60 * int64_t{kSec}}, "PT1M"},
      {{1, -1, 1}, "P1M-1DT0.000000001S"},
      {{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(),
        std::numeric_limits<int64_t>::min()},
       "P-768614336404564650Y-8M-9223372036854775808DT-2562047H-47M-16.854775808S"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_of(value), text);
}

// Every example of the table of texts by kind.
TEST(TemporalText, ExamplesByKind) {
  constexpr uint64_t kMs = kSec / 1000;
  const std::string texts[] = {
      text_of(CypherDate{ymd(2024, 3, 5)}),
      text_of(CypherDate{ymd(0, 1, 1)}),
      text_of(CypherDate{ymd(-44, 3, 15)}),
      text_of(CypherDate{ymd(10000, 1, 1)}),
      text_of(CypherLocalTime{hms(9, 5, 0)}),
      text_of(CypherLocalTime{hms(9, 5, 7)}),
      text_of(CypherLocalTime{hms(9, 5, 7, 250 * kMs)}),
      text_of(CypherTime{hms(9, 5, 0), 0}),
      text_of(CypherTime{hms(9, 5, 7), 3600}),
      text_of(CypherTime{hms(23, 59, 59, 999 * kMs), -19800}),
      text_of(CypherTime{hms(12, 0, 0), 3661}),
      text_of(CypherLocalDateTime{ymd(2024, 3, 5), hms(9, 5, 0)}),
      text_of(CypherDateTime(ymd(2024, 3, 5), hms(9, 5, 0), 3600, ZoneName("Europe/Paris"))),
      text_of(CypherDateTime(ymd(2024, 3, 5), hms(9, 5, 30), 0)),
  };
  // Same order as the texts above. Years are padded to four digits, and a year of five digits
  // takes a plus sign.
  const std::string expected[] = {
      "2024-03-05",
      "0000-01-01",
      "-0044-03-15",
      "+10000-01-01",
      "09:05",
      "09:05:07",
      "09:05:07.25",
      "09:05Z",
      "09:05:07+01:00",
      "23:59:59.999-05:30",
      "12:00+01:01:01",
      "2024-03-05T09:05",
      "2024-03-05T09:05+01:00[Europe/Paris]",
      "2024-03-05T09:05:30Z",
  };
  // The loop indexes both arrays by one count, so a row added to only one of them must fail to
  // compile.
  static_assert(std::size(texts) == std::size(expected));
  for (size_t i = 0; i < std::size(texts); ++i) EXPECT_EQ(texts[i], expected[i]);
  EXPECT_EQ(fmt_offset(0), "Z");
}

TEST(TemporalText, ZoneNamesCopyIndependently) {
  CypherDateTime a(ymd(2024, 1, 1), 0, 3600, ZoneName("Europe/Paris"));
  CypherDateTime b = a;
  EXPECT_EQ(a, b);
  // Replacing the copy's name must leave the original's alone, which would fail if the two shared
  // one stored name.
  b.tz_name = ZoneName("Europe/Berlin");
  EXPECT_EQ(*a.tz_name, "Europe/Paris");
  CypherDateTime c = a;
  c.tz_name = std::nullopt;
  EXPECT_FALSE(c.tz_name);
  EXPECT_NE(a, c);
  // Pins the size of the payload, so a change that makes it larger is noticed here.
  EXPECT_EQ(sizeof(CypherDateTime), 24u);
}

}  // namespace
}  // namespace cypher::temporal::tests::text_form_test
