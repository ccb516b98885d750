/*
 * Converts between day counts from 1970-01-01 and years, months, ordinals and ISO weeks. A date is
 * held as one day count: the factories check their fields and reach that count through
 * days_from_civil, and the readers go back through civil_from_days. Date arithmetic works on the
 * count or on a month index and ends in a factory, which answers empty outside the range.
 * civil_days and civil_year run the same formulas on wider inputs, with VERIFY bounds in place of
 * empty results.
 */
#include "cypher/calendar_date.h"

#include "core/util/assert.h"
#include "core/util/checked.h"

namespace cypher {

namespace {

using core::util::floor_div;

// Civil-date conversions over 400-year eras of 146,097 days, counted from
// March 1st so that the leap day ends the year. Exact for any year that fits
// these 64-bit intermediates, far beyond the supported range.
constexpr int64_t kEraDays = 146097;
constexpr int64_t kEpochShift = 719468;  // days from 0000-03-01 to 1970-01-01

// January and February move into the previous year, so months count from March. For 1970-01-01: y
// = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468 = 0.
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = *floor_div(y, int64_t{400});
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * kEraDays + doe - kEpochShift;
}

struct WideYmd {
  int64_t year;
  int64_t month;
  int64_t day;
};

constexpr WideYmd wide_civil_from_days(int64_t z) {
  z += kEpochShift;
  const int64_t era = *floor_div(z, kEraDays);
  const int64_t doe = z - era * kEraDays;
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: 146096 - 100 + 4 - 1 = 145999 gives year 399, where 146000 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Every caller passes a day of the supported range, whose year fits.
constexpr YearMonthDay civil_from_days(int64_t z) {
  const WideYmd w = wide_civil_from_days(z);
  return {static_cast<int32_t>(w.year), static_cast<uint8_t>(w.month), static_cast<uint8_t>(w.day)};
}

// Both bounds are below 100 million in magnitude, so a count checked against them fits the 32-bit
// days_.
constexpr int64_t kMinDays = days_from_civil(CalendarDate::kMinYear, 1, 1);
constexpr int64_t kMaxDays = days_from_civil(CalendarDate::kMaxYear, 12, 31);

constexpr bool year_in_range(int64_t y) { return y >= CalendarDate::kMinYear && y <= CalendarDate::kMaxYear; }

// 1 (Monday) to 7 (Sunday); 1970-01-01 was a Thursday.
constexpr unsigned weekday_of(int64_t days) {
  return static_cast<unsigned>(*core::util::floor_mod(days + 3, int64_t{7})) + 1;
}

// Days since the epoch of the Monday that starts ISO week 1 of `iso_year`:
// the Monday on or before January 4th, which always lies in week 1.
constexpr int64_t iso_week_one_monday(int64_t iso_year) {
  const int64_t jan4 = days_from_civil(iso_year, 1, 4);
  // For 1970, January 4th is day 3, a Sunday (7), so the Monday is 3 - 6 = -3, which is
  // 1969-12-29.
  return jan4 - (weekday_of(jan4) - 1);
}

}  // namespace

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  VERIFY(month >= 1 && month <= 12);
  return month == 2 && is_leap_year(year) ? 29u : kDays[month - 1];
}

CalendarDate CalendarDate::min() { return CalendarDate(static_cast<int32_t>(kMinDays)); }
CalendarDate CalendarDate::max() { return CalendarDate(static_cast<int32_t>(kMaxDays)); }

std::optional<CalendarDate> CalendarDate::from_days_since_epoch(int64_t days) {
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return CalendarDate(static_cast<int32_t>(days));
}

std::optional<CalendarDate> CalendarDate::from_ymd(int64_t year, int64_t month, int64_t day) {
  if (!year_in_range(year) || month < 1 || month > 12 || day < 1) return std::nullopt;
  // days_in_month verifies its month, so the range check above has to run first.
  if (day > days_in_month(year, static_cast<unsigned>(month))) return std::nullopt;
  return CalendarDate(static_cast<int32_t>(days_from_civil(year, month, day)));
}

std::optional<CalendarDate> CalendarDate::from_ordinal(int64_t year, int64_t day_of_year) {
  if (!year_in_range(year) || day_of_year < 1 || day_of_year > (is_leap_year(year) ? 366 : 365))
    return std::nullopt;
  return CalendarDate(static_cast<int32_t>(days_from_civil(year, 1, 1) + day_of_year - 1));
}

std::optional<CalendarDate> CalendarDate::from_iso_week(int64_t iso_year, int64_t week, int64_t weekday) {
  // Week-years one past either end still hold days of the range.
  if (iso_year < CalendarDate::kMinYear - 1 || iso_year > CalendarDate::kMaxYear + 1 || week < 1 ||
      week > 53 || weekday < 1 || weekday > 7)
    return std::nullopt;
  const int64_t monday = iso_week_one_monday(iso_year);
  // Week 53 exists only when the next week-year starts 371 days later, as for 2020, which runs
  // from 2019-12-30 to 2021-01-04.
  if (week == 53 && iso_week_one_monday(iso_year + 1) - monday < 53 * 7) return std::nullopt;
  return from_days_since_epoch(monday + (week - 1) * 7 + (weekday - 1));
}

YearMonthDay CalendarDate::ymd() const { return civil_from_days(days_); }

unsigned CalendarDate::day_of_year() const {
  return static_cast<unsigned>(days_ - days_from_civil(year(), 1, 1) + 1);
}

unsigned CalendarDate::iso_weekday() const { return weekday_of(days_); }

IsoWeek CalendarDate::iso_week() const {
  // The week belongs to the year of its Thursday.
  const int64_t thursday = int64_t{days_} - iso_weekday() + 4;
  const int32_t iso_year = civil_from_days(thursday).year;
  // 2021-01-01 is a Friday; its Thursday, 2020-12-31, lies 365 days after January 1st, and 365 / 7
  // + 1 gives week 53 of 2020.
  const int64_t week = (thursday - days_from_civil(iso_year, 1, 1)) / 7 + 1;
  return {iso_year, static_cast<uint8_t>(week)};
}

std::optional<CalendarDate> CalendarDate::add_days(int64_t days) const {
  auto sum = core::util::checked_add(int64_t{days_}, days);
  if (!sum) return std::nullopt;
  return from_days_since_epoch(*sum);
}

std::optional<CalendarDate> CalendarDate::add_months(int64_t months) const {
  const YearMonthDay d = ymd();
  auto index = core::util::checked_add(int64_t{d.year} * 12 + (d.month - 1), months);
  if (!index) return std::nullopt;
  // Floor division keeps the month in 1 to 12 before year 0: index -1 gives year -1 and month 12,
  // where truncation would give year 0 and month 0.
  const int64_t year = *floor_div(*index, int64_t{12});
  const int64_t month = *index - year * 12 + 1;
  if (!year_in_range(year)) return std::nullopt;
  const unsigned last = days_in_month(year, static_cast<unsigned>(month));
  return from_ymd(year, month, d.day > last ? last : d.day);
}

int64_t civil_days(int64_t year, unsigned month, unsigned day) {
  VERIFY(month >= 1 && month <= 12 && day >= 1 && day <= 31);
  // Keeps the products of the conversion well inside 64 bits. A day past the end of its month,
  // such as February 30th, is accepted and counts on into March.
  VERIFY(year > -(int64_t{1} << 40) && year < (int64_t{1} << 40));
  return days_from_civil(year, month, day);
}

int64_t civil_year(int64_t days) {
  VERIFY(days > -(int64_t{1} << 40) && days < (int64_t{1} << 40));
  return wide_civil_from_days(days).year;
}

void append_date_text(std::string& out, CalendarDate date) {
  const YearMonthDay d = date.ymd();
  auto it = std::back_inserter(out);
  // The width of 5 in the signed format includes the sign, so -1 prints as -0001.
  if (d.year >= 0 && d.year <= 9999)
    fmt::format_to(it, "{:04}-{:02}-{:02}", d.year, d.month, d.day);
  else
    fmt::format_to(it, "{:+05}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string date_text(CalendarDate date) {
  std::string out;
  append_date_text(out, date);
  return out;
}

}  // namespace cypher
