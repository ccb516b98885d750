#include "cypher/calendar_date.h"

#include <gtest/gtest.h>

#include <limits>

namespace cypher::tests::calendar_date_test {
namespace {

// Days from 0000-01-01 to January 1st of `year`, from the leap-year rule
// alone: an anchor for the reference walk that shares no code with the
// calendar under test.
int64_t reference_days_before_year(int64_t year) {
  auto fdiv = [](int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); };
  return 365 * year + fdiv(year + 3, 4) - fdiv(year + 99, 100) + fdiv(year + 399, 400);
}

int64_t reference_epoch_days(int64_t year) {
  return reference_days_before_year(year) - reference_days_before_year(1970);
}

// A calendar that only knows how to step forward by one day: year, month,
// day, weekday and ISO week counted as a person with a wall calendar would.
struct ReferenceDay {
  int64_t days;
  int64_t year, month, day, day_of_year;
  int64_t weekday;  // 1 = Monday
  int64_t iso_year, iso_week;

  void step() {
    static constexpr int kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    const int len = month == 2 && leap ? 29 : kLen[month - 1];
    ++days;
    ++day_of_year;
    if (++day > len) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
        day_of_year = 1;
      }
    }
    weekday = weekday % 7 + 1;
    if (weekday == 1) {
      // A new week belongs to the year of its Thursday, three days on.
      const bool thursday_in_next_year = month == 12 && day + 3 > 31;
      if (thursday_in_next_year || (month == 1 && day <= 4)) {
        iso_year = thursday_in_next_year ? year + 1 : year;
        iso_week = 1;
      } else {
        ++iso_week;
      }
    }
  }
};

void expect_matches(const ReferenceDay& ref) {
  auto date = CalendarDate::from_days_since_epoch(ref.days);
  ASSERT_TRUE(date) << ref.days;
  const YearMonthDay ymd = date->ymd();
  ASSERT_EQ(ymd.year, ref.year) << ref.days;
  ASSERT_EQ(ymd.month, ref.month) << ref.days;
  ASSERT_EQ(ymd.day, ref.day) << ref.days;
  ASSERT_EQ(date->day_of_year(), ref.day_of_year) << ref.days;
  ASSERT_EQ(date->iso_weekday(), ref.weekday) << ref.days;
  ASSERT_EQ(date->iso_week(),
            (IsoWeek{static_cast<int32_t>(ref.iso_year), static_cast<uint8_t>(ref.iso_week)}))
      << ref.days;
  ASSERT_EQ(CalendarDate::from_ymd(ref.year, ref.month, ref.day), date);
  ASSERT_EQ(CalendarDate::from_ordinal(ref.year, ref.day_of_year), date);
  ASSERT_EQ(CalendarDate::from_iso_week(ref.iso_year, ref.iso_week, ref.weekday), date) << ref.days;
}

// Walks every day from January 1st of `year` to December 31st of
// `last_year`; the first day's weekday and ISO week come from the anchor.
void walk_years(int64_t year, int64_t last_year) {
  ReferenceDay ref{};
  ref.days = reference_epoch_days(year);
  ref.year = year;
  ref.month = 1;
  ref.day = 1;
  ref.day_of_year = 1;
  ref.weekday = ((ref.days + 3) % 7 + 7) % 7 + 1;
  // January 1st is in week 1 when it falls on Monday to Thursday, otherwise
  // in the last week of the previous week-year.
  if (ref.weekday <= 4) {
    ref.iso_year = year;
    ref.iso_week = 1;
  } else {
    ref.iso_year = year - 1;
    const int64_t prev_jan1 = reference_epoch_days(year - 1);
    const int64_t prev_wd = ((prev_jan1 + 3) % 7 + 7) % 7 + 1;
    const bool prev_leap = (year - 1) % 4 == 0 && ((year - 1) % 100 != 0 || (year - 1) % 400 == 0);
    ref.iso_week = prev_wd == 4 || (prev_leap && prev_wd == 3) ? 53 : 52;
  }
  while (ref.year <= last_year) {
    expect_matches(ref);
    if (testing::Test::HasFatalFailure()) return;
    ref.step();
  }
}

TEST(CalendarDate, MatchesDayByDayReferenceAtBothEndsAndAroundTheEpoch) {
  walk_years(CalendarDate::kMinYear, CalendarDate::kMinYear + 1200);
  walk_years(CalendarDate::kMaxYear - 1200, CalendarDate::kMaxYear);
  walk_years(-2, 2);       // around year 0, a leap year
  walk_years(1600, 2500);  // every century rule
}

TEST(CalendarDate, RangeEnds) {
  EXPECT_EQ(CalendarDate::min().ymd(), (YearMonthDay{-262143, 1, 1}));
  EXPECT_EQ(CalendarDate::max().ymd(), (YearMonthDay{262142, 12, 31}));
  EXPECT_EQ(CalendarDate::min().days_since_epoch(), reference_epoch_days(CalendarDate::kMinYear));
  EXPECT_EQ(CalendarDate::max().days_since_epoch(), reference_epoch_days(CalendarDate::kMaxYear + 1) - 1);
  EXPECT_FALSE(CalendarDate::min().add_days(-1));
  EXPECT_FALSE(CalendarDate::max().add_days(1));
  EXPECT_FALSE(CalendarDate::max().add_months(1));
  EXPECT_FALSE(CalendarDate::min().add_months(-1));
  EXPECT_FALSE(CalendarDate::max().add_days(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(CalendarDate::min().add_days(std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(CalendarDate::max().add_months(std::numeric_limits<int64_t>::max()));
  EXPECT_FALSE(CalendarDate::min().add_months(std::numeric_limits<int64_t>::min()));
  EXPECT_FALSE(CalendarDate::from_ymd(262143, 1, 1));
  EXPECT_FALSE(CalendarDate::from_ymd(-262144, 12, 31));
  EXPECT_FALSE(CalendarDate::from_days_since_epoch(std::numeric_limits<int64_t>::min()));
  EXPECT_EQ(CalendarDate::days_between(CalendarDate::min(), CalendarDate::max()),
            CalendarDate::max().days_since_epoch() - CalendarDate::min().days_since_epoch());
  // The ISO week-year of the very first days lies before the range.
  EXPECT_EQ(CalendarDate::min().iso_week().year, CalendarDate::min().iso_weekday() <= 4 ? -262143 : -262144);
}

TEST(CalendarDate, RejectsDatesThatDoNotExist) {
  struct Case {
    int64_t y, m, d;
    bool exists;
  };
  const Case cases[] = {
      {2024, 2, 29, true}, {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {0, 2, 29, true},    {-4, 2, 29, true},    {-100, 2, 29, false}, {2024, 4, 31, false},
      {2024, 0, 1, false}, {2024, 13, 1, false}, {2024, 1, 0, false},  {2024, 1, 32, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CalendarDate::from_ymd(c.y, c.m, c.d).has_value(), c.exists) << c.y << "-" << c.m << "-" << c.d;
  EXPECT_FALSE(CalendarDate::from_ordinal(2023, 366));
  EXPECT_TRUE(CalendarDate::from_ordinal(2024, 366));
  EXPECT_FALSE(CalendarDate::from_ordinal(2024, 0));
  EXPECT_TRUE(CalendarDate::from_iso_week(2020, 53, 7));   // 2020 has 53 weeks
  EXPECT_FALSE(CalendarDate::from_iso_week(2021, 53, 1));  // 2021 has 52
  EXPECT_FALSE(CalendarDate::from_iso_week(2021, 1, 0));
  EXPECT_FALSE(CalendarDate::from_iso_week(2021, 1, 8));
  EXPECT_EQ(CalendarDate::from_iso_week(2021, 1, 1), CalendarDate::from_ymd(2021, 1, 4));
  EXPECT_EQ(CalendarDate::from_iso_week(2020, 1, 1), CalendarDate::from_ymd(2019, 12, 30));
}

TEST(CalendarDate, AddMonthsClampsToTheEndOfTheMonth) {
  auto d = [](int64_t y, int64_t m, int64_t dd) { return *CalendarDate::from_ymd(y, m, dd); };
  EXPECT_EQ(d(2024, 1, 31).add_months(1), d(2024, 2, 29));
  EXPECT_EQ(d(2023, 1, 31).add_months(1), d(2023, 2, 28));
  EXPECT_EQ(d(2024, 3, 31).add_months(-1), d(2024, 2, 29));
  EXPECT_EQ(d(2024, 12, 15).add_months(1), d(2025, 1, 15));
  EXPECT_EQ(d(2024, 1, 15).add_months(-13), d(2022, 12, 15));
  EXPECT_EQ(d(0, 1, 1).add_months(-1), d(-1, 12, 1));
  EXPECT_EQ(d(2024, 2, 29).add_days(366), d(2025, 3, 1));
}

TEST(CalendarDate, Text) {
  auto text = [](int64_t y, int64_t m, int64_t d) { return date_text(*CalendarDate::from_ymd(y, m, d)); };
  EXPECT_EQ(text(2024, 3, 5), "2024-03-05");
  EXPECT_EQ(text(0, 1, 1), "0000-01-01");
  EXPECT_EQ(text(-1, 1, 1), "-0001-01-01");
  EXPECT_EQ(text(-44, 3, 15), "-0044-03-15");
  EXPECT_EQ(text(999, 1, 1), "0999-01-01");
  EXPECT_EQ(text(9999, 12, 31), "9999-12-31");
  EXPECT_EQ(text(10000, 1, 1), "+10000-01-01");
  EXPECT_EQ(text(12345, 1, 1), "+12345-01-01");
  EXPECT_EQ(date_text(CalendarDate::min()), "-262143-01-01");
  EXPECT_EQ(date_text(CalendarDate::max()), "+262142-12-31");
}

}  // namespace
}  // namespace cypher::tests::calendar_date_test
