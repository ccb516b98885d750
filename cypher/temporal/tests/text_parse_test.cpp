/*
 * Checks the readers that turn text into dates, times, offsets, datetimes and durations, by value
 * and by exact error message. Tables of literal texts go through two helpers, one for texts that
 * must be read and one for texts that must be refused, and single assertions cover the cases that
 * fit neither table. Two randomised tests follow: one prints generated values with text_of and
 * reads them back, the other feeds random and very long texts to the parsers. The tables pin down
 * lenient behaviour as well as strict, so a parser change that accepts more or fewer spellings
 * shows up here.
 */
#include "cypher/temporal/text_parse.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "cypher/temporal/text_form.h"
#include "cypher/temporal/zone_database.h"

namespace cypher::temporal::tests::text_parse_test {
namespace {

// Times of day are unsigned nanosecond counts, so these units are uint64_t. 10:30 is 10 * kHour +
// 30 * kMinute, or 37,800,000,000,000. The duration test makes signed copies because its values
// can be negative.
constexpr uint64_t kSecond = kNanosPerSecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// The result is dereferenced unchecked, so the arguments must form a real date within the
// supported range. Expected values only; dates that should fail are given as text.
CalendarDate date(int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); }

std::string error_of(const QueryError& e) { return e.message(); }

// A table of texts and the values they read as.
template <typename T>
struct Reads {
  const char* text;
  T expected;
};

// T comes first because callers must spell it out: it cannot be deduced from nested braces. Parse
// is deduced from the lambda, which also gives overloaded or string-view parsers a plain const
// char* signature.
template <typename T, typename Parse>
void expect_reads(Parse parse, std::initializer_list<Reads<T>> cases) {
  for (const Reads<T>& c : cases) {
    auto got = parse(c.text);
    // Stops at the first refused text, since *got needs a value. The fatal assertion leaves only
    // this helper, so the calling test still goes on to its next table.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

// A table of texts and the messages they are refused with.
struct Refusal {
  const char* text;
  // Written without the "type error: " prefix, which expect_refusals puts in front before
  // comparing.
  const char* message;
  // Rows that leave this out expect Argument. The out-of-range duration rows override it with
  // Arithmetic, although their messages carry the same "type error: " prefix.
  QueryError::Kind kind = QueryError::Kind::Argument;
};

template <typename Parse>
void expect_refusals(Parse parse, std::initializer_list<Refusal> cases) {
  for (const Refusal& c : cases) {
    auto got = parse(c.text);
    // A text that is wrongly accepted ends the table here, because the lines below read
    // got.error(), which exists only on failure.
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(error_of(got.error()), std::string("type error: ") + c.message) << c.text;
    EXPECT_EQ(got.error().kind(), c.kind) << c.text;
  }
}

TEST(ParseDate, AcceptedForms) {
  // Parts left out default to the first: month 1, day 1, or Monday for a week. Day 065 of 2024 is
  // 5 March, as January and February hold 31 + 29 = 60 days. Week 10 starts nine weeks after
  // Monday 1 January, on 4 March, so W10-2 is the 5th. A week date can leave its written year:
  // 2020-W53 starts on 28 December, so its seventh day is 3 January 2021. A signed year need not
  // have four digits, and the two extreme rows mark the ends of the supported range.
  expect_reads<CalendarDate>([](const char* t) { return parse_date(t); },
                             {
                                 {"2024-03-05", date(2024, 3, 5)},
                                 {"20240305", date(2024, 3, 5)},
                                 {"2024-065", date(2024, 3, 5)},
                                 {"2024065", date(2024, 3, 5)},
                                 {"2024-03", date(2024, 3, 1)},
                                 {"202403", date(2024, 3, 1)},
                                 {"2024", date(2024, 1, 1)},
                                 {"2024-W10-2", date(2024, 3, 5)},
                                 {"2024W102", date(2024, 3, 5)},
                                 {"2024w10-2", date(2024, 3, 5)},
                                 {"2024-W10", date(2024, 3, 4)},
                                 {"2024-W10-", date(2024, 3, 4)},
                                 {"2024-W1", date(2024, 1, 1)},
                                 {"-0044-03-15", date(-44, 3, 15)},
                                 {"+12345-01-01", date(12345, 1, 1)},
                                 {"+2024-3", date(2024, 3, 1)},
                                 {"  2024-03-05\t", date(2024, 3, 5)},
                                 {"0000-01-01", date(0, 1, 1)},
                                 {"-0001-12-31", date(-1, 12, 31)},
                                 {"+262142-12-31", date(262142, 12, 31)},
                                 {"-262143-01-01", date(-262143, 1, 1)},
                                 {"+024", date(24, 1, 1)},
                                 {"-024", date(-24, 1, 1)},
                                 {"2020-W53-7", date(2021, 1, 3)},
                                 {"2024-366", date(2024, 12, 31)},
                                 {"\u3000"
                                  "2024\u2028",
                                  date(2024, 1, 1)},
                             });
}

TEST(ParseDate, Errors) {
  // The layout is picked from the shape of the text before its fields are read, which decides the
  // message. "2024-1-1" has three characters after the first hyphen, so it is refused as an
  // ordinal day, not as a month. A twelve-digit year still reads as a number and fails as an
  // invalid date, while a twenty-digit one does not fit 64 bits and is reported as an unrecognized
  // format. The rows with stray bytes check that fields cut by byte position cope with split
  // characters.
  expect_refusals(
      [](const char* t) { return parse_date(t); },
      {
          {"2024-02-30", "invalid date"},
          {"2023-366", "invalid ordinal date"},
          {"2021-W53", "invalid ISO week date"},
          {"2024-W10-8", "dayOfWeek must be 1-7"},
          {"2024-W10-0", "dayOfWeek must be 1-7"},
          {"2024-W10-x", "invalid day of week"},
          {"2024-W", "invalid week"},
          {"2024-Wxx", "invalid week"},
          {"20x4-W10", "invalid year"},
          {"2024-1-1", "invalid ordinal"},
          {"202", "date string too short"},
          {"", "date string too short"},
          {"2024/03/05", "unrecognized date format: 2024/03/05"},
          {"2024-03-5", "unrecognized date format: 2024-03-5"},
          {"20240", "unrecognized date format: 20240"},
          {"20x4-03-05", "invalid year"},
          {"2024-0x-05", "invalid month"},
          {"2024-13-05", "invalid date"},
          {"2024-03-x5", "invalid day"},
          {"2024-3x5", "invalid ordinal"},
          {"+262143-01-01", "invalid date"},
          {"-262144-12-31", "invalid date"},
          {"+999999999999-01-01", "invalid date"},
          {"+99999999999999999999-01-01", "unrecognized date format: +99999999999999999999-01-01"},
          {"2024-\xC3\xA9-01", "invalid month"},  // a field inside a multi-byte character
          {"20\xC3\xA9-01-01", "invalid year"},
          {"2024-03-0\xC3", "invalid day"},
      });
}

TEST(ParseTime, TimesOfDayOffsetsAndTheirErrors) {
  // Each colon is optional by itself, and one trailing colon after the minutes is allowed.
  // Fractions are scaled to nine digits, so ".5" is 500,000,000 ns, and further digits are
  // dropped, not rounded: ".123456789123" gives 123,456,789. The seconds field may have more than
  // two digits, as "00005" shows.
  expect_reads<uint64_t>([](const char* t) { return parse_time_of_day(t); },
                         {
                             {"10", 10 * kHour},
                             {"1030", 10 * kHour + 30 * kMinute},
                             {"10:30", 10 * kHour + 30 * kMinute},
                             {"10:30:", 10 * kHour + 30 * kMinute},
                             {"10:30:5", 10 * kHour + 30 * kMinute + 5 * kSecond},
                             {"103005", 10 * kHour + 30 * kMinute + 5 * kSecond},
                             {"10:3005", 10 * kHour + 30 * kMinute + 5 * kSecond},
                             {"1030:05", 10 * kHour + 30 * kMinute + 5 * kSecond},
                             {"10:30:05.123456789123", 10 * kHour + 30 * kMinute + 5 * kSecond + 123456789},
                             {"10:30:05.5", 10 * kHour + 30 * kMinute + 5 * kSecond + 500000000},
                             {"00:00:00.000000001", 1},
                             {"23:59:59.999999999", kNanosPerDay - 1},
                             {"10:30:00005", 10 * kHour + 30 * kMinute + 5 * kSecond},
                         });

  // Second 60 is refused, so leap seconds have no reading. Whatever follows the minutes is taken
  // as seconds, which is why "10:30X" complains about seconds, and why a dot with no seconds
  // before it fails there too.
  expect_refusals([](const char* t) { return parse_time_of_day(t); },
                  {
                      {"24:00", "hours must be 0-23"},
                      {"23:60", "minutes must be 0-59"},
                      {"23:59:60", "seconds must be 0-59"},
                      {"10:", "invalid time format"},
                      {"1", "time string too short"},
                      {"", "time string too short"},
                      {"1x:00", "invalid hours"},
                      {"10:x0", "invalid minutes"},
                      {"10:30X", "invalid seconds"},
                      {"10:30:.5", "invalid seconds"},
                      {"10:30:05.x", "invalid fractional seconds"},
                      {"10:30:99999999999999999999", "invalid seconds"},
                      {"\xC3\xA9:00", "invalid hours"},
                      {"10:0\xC3\xA9", "invalid minutes"},
                      {"10:00:0\xC3\xA9", "invalid seconds"},
                  });

  // Offsets are in seconds, and the sign covers the whole text. Fields are summed without a range
  // check on each: "+05:75" is 5 * 3600 + 75 * 60 = 22500, and "+25:00" is 90000. An empty text
  // means zero, which is what lets a time without an offset be read.
  expect_reads<int32_t>([](const char* t) { return parse_offset(t); }, {
                                                                           {"Z", 0},
                                                                           {"z", 0},
                                                                           {"", 0},
                                                                           {"+05", 18000},
                                                                           {"+0530", 19800},
                                                                           {"+05:30", 19800},
                                                                           {"+05:30:00", 19800},
                                                                           {"-00:00:01", -1},
                                                                           {"+25:00", 90000},
                                                                           {"+05:75", 22500},
                                                                           {"-05", -18000},
                                                                       });
  // A single hour digit is refused when it stands alone, yet accepted before a colon: "+0:0:x"
  // gets as far as its seconds. In the last row 596524 * 3600 is 2,147,486,400, above the 32-bit
  // maximum of 2,147,483,647.
  expect_refusals([](const char* t) { return parse_offset(t); },
                  {
                      {"+5", "invalid offset format"},
                      {"+", "invalid offset format"},
                      {"+0530x", "invalid offset format"},
                      {"05:00", "offset must start with +, -, or Z"},
                      {"+05:", "invalid offset minutes"},
                      {"+xx", "invalid offset hours"},
                      {"+05xx", "invalid offset minutes"},
                      {"+0:0:x", "invalid offset seconds"},
                      {"+596524:00", "invalid offset format"},  // past 32 bits in total
                  });
  // 596523 * 3600 + 14 * 60 + 8 is 2,147,483,648, which fits 32 bits only once negated. Summing
  // the positive value in an int32_t would overflow on this valid text.
  EXPECT_EQ(parse_offset("-596523:14:08"), std::numeric_limits<int32_t>::min());

  EXPECT_EQ(parse_time("10:30+01:00"), (CypherTime{10 * kHour + 30 * kMinute, 3600}));
  EXPECT_EQ(parse_time(" 10:30Z "), (CypherTime{10 * kHour + 30 * kMinute, 0}));
  EXPECT_EQ(parse_time("1030-0530"), (CypherTime{10 * kHour + 30 * kMinute, -19800}));
  // A missing offset reads as zero and is not an error.
  EXPECT_EQ(parse_time("10:30").value(), (CypherTime{10 * kHour + 30 * kMinute, 0}));
  // A sign with nothing after it is not split off as an offset; it stays with the time and is read
  // there as bad seconds.
  EXPECT_EQ(parse_time("10:30+").error().message(), "type error: invalid seconds");
  EXPECT_EQ(parse_time("24:00+01:00").error().message(), "type error: hours must be 0-23");  // the time first
  EXPECT_EQ(parse_local_time(" 10:30 ").value(), CypherLocalTime{10 * kHour + 30 * kMinute});
  // The local form never looks for an offset, so "+01:00" falls into the seconds field. The same
  // text is valid for parse_time.
  EXPECT_EQ(parse_local_time("10:30+01:00").error().message(), "type error: invalid seconds");

  // The split only cuts the text and keeps the sign or letter in the offset part; neither piece is
  // checked yet.
  EXPECT_EQ(split_offset("10:30+01:00").time, "10:30");
  EXPECT_EQ(split_offset("10:30+01:00").offset, "+01:00");
  EXPECT_EQ(split_offset("-01:00").offset, "");  // a sign at byte 0 never splits
  EXPECT_EQ(split_offset("10:30z").offset, "z");
}

TEST(ParseDatetime, LocalAndZoned) {
  // A date alone is a full local datetime at midnight, whereas parse_datetime insists on the "T".
  EXPECT_EQ(parse_local_datetime("2024-03-05").value(), (CypherLocalDateTime{date(2024, 3, 5), 0}));
  EXPECT_EQ(parse_local_datetime("2024-03-05T10:30").value(),
            (CypherLocalDateTime{date(2024, 3, 5), 10 * kHour + 30 * kMinute}));
  EXPECT_EQ(parse_local_datetime("2024-03-05t10").value(),
            (CypherLocalDateTime{date(2024, 3, 5), 10 * kHour}));
  EXPECT_EQ(parse_local_datetime("2024-03-05T10:30Z").error().message(), "type error: invalid seconds");
  EXPECT_EQ(parse_local_datetime("2024-02-30T10:30").error().message(), "type error: invalid date");

  // A written offset wins over the zone. That is why 02:30+01:00 in Paris on 31 March 2024 is
  // accepted although clocks skip that time, and why the unknown name Nowhere/Zone passes: the
  // zone is not needed to find the offset. Without an offset the zone supplies it, so New York in
  // July gives -4 * 3600 = -14400. With neither, the offset is zero. Text after the closing
  // bracket is ignored.
  expect_reads<CypherDateTime>(
      [](const char* t) { return parse_datetime(t); },
      {
          {"2024-03-05T10:30", {date(2024, 3, 5), 10 * kHour + 30 * kMinute, 0}},
          {"2024-03-05T10:30+01:00[Europe/Paris]",
           {date(2024, 3, 5), 10 * kHour + 30 * kMinute, 3600, ZoneName("Europe/Paris")}},
          {"2024-03-05T10:30[Europe/Paris]",
           {date(2024, 3, 5), 10 * kHour + 30 * kMinute, 3600, ZoneName("Europe/Paris")}},
          {"2024-07-01T10:00[America/New_York]",
           {date(2024, 7, 1), 10 * kHour, -14400, ZoneName("America/New_York")}},
          {"2024-01-01T10:00[UTC]", {date(2024, 1, 1), 10 * kHour, 0, ZoneName("UTC")}},
          {"2024-03-31T02:30+01:00[Europe/Paris]",
           {date(2024, 3, 31), 2 * kHour + 30 * kMinute, 3600, ZoneName("Europe/Paris")}},
          {"2024-01-01T10:00+05:00[Nowhere/Zone]",
           {date(2024, 1, 1), 10 * kHour, 18000, ZoneName("Nowhere/Zone")}},
          {"2024-01-01T10:00Z[UTC]trailing", {date(2024, 1, 1), 10 * kHour, 0, ZoneName("UTC")}},
          {"20240101T1000-0500", {date(2024, 1, 1), 10 * kHour, -18000}},
      });

  // When several things are wrong, the order of checks decides the message: brackets and the
  // separator, then date and time, and the zone last. Without an offset, a local time must occur
  // exactly once in the zone. On 31 March 2024 Paris has no 02:30, and on 27 October it has two,
  // so both are refused with the same message.
  expect_refusals([](const char* t) { return parse_datetime(t); },
                  {
                      {"2024-03-05 10:30", "datetime requires 'T' separator"},
                      {"2024-03-05T10:30[Europe/Paris", "unclosed bracket"},
                      {"2024-03-05T10:30]x[Europe/Paris]", "misplaced bracket"},
                      {"2024-03-05 10:30[Europe/Tallinn]", "datetime requires 'T' separator"},
                      {"2024-03-31T02:30[Europe/Paris]", "ambiguous or invalid datetime in timezone"},
                      {"2024-10-27T02:30[Europe/Paris]", "ambiguous or invalid datetime in timezone"},
                      {"2024-01-01T10:00[europe/paris]", "unknown timezone: europe/paris"},
                      {"2024-01-01T10:00[]", "unknown timezone: "},
                      {"2024-02-30T10:00[europe/paris]", "invalid date"},  // date before zone
                      {"2024-01-01T25:00[europe/paris]", "hours must be 0-23"},
                      {"2024-01-01T10:00+5", "invalid offset format"},
                  });
}

TEST(ParseDuration, BothFormsAndTheirErrors) {
  // Signed copies of the units: with the unsigned constants, -s / 2 would wrap around before the
  // division and give a huge positive number.
  const int64_t h = static_cast<int64_t>(kHour), m = static_cast<int64_t>(kMinute),
                s = static_cast<int64_t>(kSecond);
  // Values are {months, days, nanoseconds}. A fraction spills into the smaller fields: 1.5 weeks
  // is 10.5 days, so 10 days and 12 hours, and half a month is 15.2184375 days, so 15 days and
  // 5:14:33. Each number has its own sign, and repeated units add up. A number with no unit, or a
  // time unit before the "T", counts for nothing. In this form oversized and infinite counts clamp
  // to the 64-bit limits and NaN becomes zero. 9007199254740993 is 2^53 + 1, which a double cannot
  // hold.
  expect_reads<CypherDuration>(
      [](const char* t) { return parse_duration(t); },
      {
          {"P1Y2M3DT4H5M6S", {14, 3, 4 * h + 5 * m + 6 * s}},
          {"P0.5D", {0, 0, 12 * h}},
          {"P1.5W", {0, 10, 12 * h}},
          {"P0.5M", {0, 15, 5 * h + 14 * m + 33 * s}},
          {"PT-1H-30M", {0, 0, -90 * m}},
          {"P-1Y", {-12, 0, 0}},
          {"P1H", {0, 0, 0}},
          {"P5", {0, 0, 0}},
          {"PT0S", {0, 0, 0}},
          {"P", {0, 0, 0}},
          {"PT", {0, 0, 0}},
          {"P0001-02-03T04:05:06", {14, 3, 4 * h + 5 * m + 6 * s}},
          {"P0001-02", {14, 0, 0}},
          {"P0001-02-03T00:00:-1.5", {14, 3, -s / 2}},  // the fraction is added
          {"P1e1D", {0, 10, 0}},
          {"P1D1D", {0, 2, 0}},
          {"p1d", {0, 1, 0}},
          {"PT0.000000001S", {0, 0, 1}},
          {"PT1H0.5S", {0, 0, h + s / 2}},
          {"P-1.5D", {0, -1, -12 * h}},
          {"PT-0.5S", {0, 0, -s / 2}},
          {"PT1.5H", {0, 0, h + 30 * m}},
          {"P1DT", {0, 1, 0}},
          {" P1D ", {0, 1, 0}},
          {"PinfD", {0, std::numeric_limits<int64_t>::max(), 0}},
          {"PnanD", {0, 0, 0}},
          {"P-INFM", {std::numeric_limits<int64_t>::min(), 0, 0}},
          {"P99999999999999999999D", {0, std::numeric_limits<int64_t>::max(), 0}},
          // Counts past 2^53 are read exactly, so that printed values read back.
          {"P9007199254740993D", {0, 9007199254740993, 0}},
          {"PT2562047H47M16.854775807S", {0, 0, std::numeric_limits<int64_t>::max()}},
          {"PT-2562047H-47M-16.854775808S", {0, 0, std::numeric_limits<int64_t>::min()}},
      });

  // The unit letter picks the message, and "M" means month before the "T" and minute after it. The
  // dashed form has its own plural messages and does not clamp: 999999999999999999 years times 12
  // exceeds 64 bits and is an Arithmetic error, where the unit form would return the limit.
  expect_refusals([](const char* t) { return parse_duration(t); },
                  {
                      {"1Y", "duration must start with 'P'"},
                      {"", "duration must start with 'P'"},
                      {"PXD", "invalid duration day"},
                      {"P-INFINITYM", "invalid duration minute"},  // its "T" starts the time part
                      {"PXY", "invalid duration year"},
                      {"PXM", "invalid duration month"},
                      {"PXW", "invalid duration week"},
                      {"PTXH", "invalid duration hour"},
                      {"PTXM", "invalid duration minute"},
                      {"PTXS", "invalid duration second"},
                      {"P++5D", "invalid duration day"},
                      {"P1 D", "invalid duration day"},
                      {"P0001-x", "invalid duration months"},
                      {"P0001-02-x", "invalid duration days"},
                      {"P0001-02-03Tx", "invalid duration hours"},
                      {"P0001-02-03T1:x", "invalid duration minutes"},
                      {"P0001-02-03T1:2:x", "invalid duration seconds"},
                      {"P0001-02-03T1:2:3.x", "invalid fractional seconds"},
                      {"P0001-02-03Tx:2:3.x", "invalid duration hours"},
                      {"P999999999999999999-0", "duration out of range", QueryError::Kind::Arithmetic},
                      {"P0-0-0T9999999999", "duration out of range", QueryError::Kind::Arithmetic},
                  });
}

// Every canonical text reads back to the value it was written from.
TEST(ParseRoundTrip, PrintedValuesReadBack) {
  // A fixed seed makes a failure repeatable on the same build. All generators below draw from this
  // one engine, so adding or removing a draw changes every value after it.
  std::mt19937_64 rng(20240305);
  // Both bounds are inclusive and lo must not exceed hi, which is why the callers below subtract 1
  // from a size or a day length.
  auto between = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  auto any_date = [&] {
    // Half the dates near the present, half anywhere in the range.
    const int64_t lo = CalendarDate::min().days_since_epoch(), hi = CalendarDate::max().days_since_epoch();
    const int64_t days = between(0, 1) ? between(lo, hi) : between(-40000, 40000);
    // Dereferenced unchecked, which holds because both ranges above stay within the supported
    // days.
    return *CalendarDate::from_days_since_epoch(days);
  };
  auto any_nanos = [&] {
    // Whole minutes and seconds too, which print shorter.
    const uint64_t n = static_cast<uint64_t>(between(0, static_cast<int64_t>(kNanosPerDay) - 1));
    // With n at 90,500,000,001 (00:01:30.500000001) the cases give 00:01:00, 00:01:30, 00:01:30.5
    // and n itself, so the printer's shorter and longer forms are all exercised.
    switch (between(0, 3)) {
      case 0:
        return n - n % kMinute;
      case 1:
        return n - n % kSecond;
      case 2:
        return n - n % 1000;
      default:
        return n;
    }
  };
  auto any_i64 = [&] {
    switch (between(0, 3)) {
      case 0:
        // The type is spelled out because every return in this lambda must have the same type; a
        // plain 0 would be an int and would not compile.
        return int64_t{0};
      case 1:
        return between(-1000, 1000);
      case 2:
        return between(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      default:
        return between(-(int64_t{1} << 40), int64_t{1} << 40);
    }
  };
  auto any_offset = [&] {
    // Two draws in three fall within 18 hours of UTC. The rest span all of int32_t, matching
    // parse_offset, which limits only the total. Both ranges fit 32 bits, so the casts lose
    // nothing.
    return between(0, 2) ? static_cast<int32_t>(between(-18 * 3600, 18 * 3600))
                         : static_cast<int32_t>(between(std::numeric_limits<int32_t>::min(),
                                                        std::numeric_limits<int32_t>::max()));
  };
  // The list must not be empty: picking an index draws from 0 to size - 1.
  const std::vector<std::string_view> zones = zone_names();

  for (int i = 0; i < 6000; ++i) {
    const CypherDate d{any_date()};
    // parse_date returns the bare CalendarDate, so it is compared with the field inside CypherDate
    // and not with d.
    EXPECT_EQ(parse_date(text_of(d)), d.date) << text_of(d);
    const CypherLocalTime lt{any_nanos()};
    EXPECT_EQ(parse_local_time(text_of(lt)), lt) << text_of(lt);
    const CypherTime t{any_nanos(), any_offset()};
    EXPECT_EQ(parse_time(text_of(t)), t) << text_of(t);
    const CypherLocalDateTime ldt{any_date(), any_nanos()};
    EXPECT_EQ(parse_local_datetime(text_of(ldt)), ldt) << text_of(ldt);
    // Parentheses leave the order of the three draws to the compiler, unlike the braces used for
    // the other values, so one seed may give different data elsewhere.
    CypherDateTime dt(any_date(), any_nanos(), any_offset());
    // Half the values get a random zone that need not agree with their random offset. They still
    // read back, since the parser keeps a written offset and does not check it against the zone.
    if (between(0, 1))
      dt.tz_name = ZoneName(zones[static_cast<size_t>(between(0, int64_t(zones.size()) - 1))]);
    EXPECT_EQ(parse_datetime(text_of(dt)), dt) << text_of(dt);
    const CypherDuration dur{any_i64(), any_i64(), any_i64()};
    EXPECT_EQ(parse_duration(text_of(dur)), dur) << text_of(dur);
  }
}

// No text makes a parser fail other than with its error: random texts over
// the characters that matter, with stray bytes, and very long ones.
TEST(ParseRobustness, AnyTextIsAValueOrAnError) {
  std::mt19937_64 rng(7);
  // Bytes are picked one at a time, so the two bytes of the accented letter often appear apart or
  // reversed, and \xFF never occurs in valid UTF-8. A hex digit added right after \xFF would be
  // absorbed into that escape.
  const std::string alphabet = "0123456789+-:.TtWwZzPpYMDHS []eE\xC3\xA9\xFF";
  for (int i = 0; i < 30000; ++i) {
    std::string text;
    // Lengths run from 0 to 23, so empty texts are tried as well.
    const size_t len = rng() % 24;
    for (size_t j = 0; j < len; ++j) text.push_back(alphabet[rng() % alphabet.size()]);
    (void)parse_date(text);
    (void)parse_time(text);
    (void)parse_local_time(text);
    (void)parse_local_datetime(text);
    (void)parse_datetime(text);
    (void)parse_duration(text);
  }
  // 1 << 20 is 1,048,576 digits, far past any integer type, so number reading must cope with
  // overflow and with sheer length.
  const std::string digits(1 << 20, '9');
  EXPECT_FALSE(parse_date(digits));
  EXPECT_FALSE(parse_time(digits));
  EXPECT_FALSE(parse_datetime("2024-01-01T" + digits));
  // The unit form clamps here as it does for short oversized counts, so length alone does not turn
  // a value into an error.
  EXPECT_EQ(parse_duration("P" + digits + "D").value().days, std::numeric_limits<int64_t>::max());
  // Only the first nine decimals count. Rounding instead would carry into the next second and give
  // 10:30:06.
  EXPECT_EQ(parse_time_of_day("10:30:05." + digits).value(),
            10 * kHour + 30 * kMinute + 5 * kSecond + 999999999);
}

}  // namespace
}  // namespace cypher::temporal::tests::text_parse_test
