#pragma once

// CalendarDate: one day of the proleptic Gregorian calendar with astronomical
// year numbering (year 0 exists and precedes year 1), for the years -262143 to
// 262142. No date outside that range can be built: every constructor and every
// step of arithmetic that would leave it answers empty instead.
//
// The range is wider than the standard library's calendar types cover, so the
// day arithmetic is written out here on 64-bit integers; nothing in it can
// overflow for any argument.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace cypher {

struct YearMonthDay {
  int32_t year = 1970;
  uint8_t month = 1;  // 1 to 12
  uint8_t day = 1;    // 1 to 31
  friend constexpr bool operator==(const YearMonthDay&, const YearMonthDay&) = default;
};

// The ISO 8601 week of a date: weeks start on Monday, and week 1 of a
// week-year is the week holding its first Thursday, so the week-year of a day
// near New Year can differ from its calendar year by one.
struct IsoWeek {
  int32_t year = 1970;
  uint8_t week = 1;  // 1 to 53
  friend constexpr bool operator==(const IsoWeek&, const IsoWeek&) = default;
};

[[nodiscard]] constexpr bool is_leap_year(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days in `month` (1 to 12) of `year`.
[[nodiscard]] unsigned days_in_month(int64_t year, unsigned month);

class CalendarDate {
 public:
  static constexpr int64_t kMinYear = -262143;
  static constexpr int64_t kMaxYear = 262142;

  // 1970-01-01.
  constexpr CalendarDate() = default;

  [[nodiscard]] static CalendarDate min();  // -262143-01-01
  [[nodiscard]] static CalendarDate max();  // 262142-12-31

  // Empty when no such date exists or it lies outside the range.
  [[nodiscard]] static std::optional<CalendarDate> from_days_since_epoch(int64_t days);
  [[nodiscard]] static std::optional<CalendarDate> from_ymd(int64_t year, int64_t month, int64_t day);
  // `day_of_year` counts from 1 (January 1st).
  [[nodiscard]] static std::optional<CalendarDate> from_ordinal(int64_t year, int64_t day_of_year);
  // `weekday` is 1 (Monday) to 7 (Sunday); `week` must exist in the
  // week-year. The week-years just outside the range serve for their days
  // inside it.
  [[nodiscard]] static std::optional<CalendarDate> from_iso_week(int64_t iso_year, int64_t week,
                                                                 int64_t weekday);

  // Days since 1970-01-01, negative before it.
  [[nodiscard]] constexpr int64_t days_since_epoch() const { return days_; }

  [[nodiscard]] YearMonthDay ymd() const;
  [[nodiscard]] int32_t year() const { return ymd().year; }
  [[nodiscard]] unsigned month() const { return ymd().month; }
  [[nodiscard]] unsigned day() const { return ymd().day; }
  // 1 to 366.
  [[nodiscard]] unsigned day_of_year() const;
  // 1 (Monday) to 7 (Sunday).
  [[nodiscard]] unsigned iso_weekday() const;
  [[nodiscard]] IsoWeek iso_week() const;

  // Empty when the result leaves the range.
  [[nodiscard]] std::optional<CalendarDate> add_days(int64_t days) const;
  // Moves by whole months; a day past the end of the target month becomes
  // its last day (January 31st plus one month is February 28th or 29th).
  [[nodiscard]] std::optional<CalendarDate> add_months(int64_t months) const;

  // `to` minus `from` in days.
  [[nodiscard]] static constexpr int64_t days_between(CalendarDate from, CalendarDate to) {
    return int64_t{to.days_} - from.days_;
  }

  friend constexpr auto operator<=>(CalendarDate, CalendarDate) = default;

 private:
  constexpr explicit CalendarDate(int32_t days) : days_(days) {}

  int32_t days_ = 0;
};

// Days since 1970-01-01 of a year, month and day of the proleptic calendar
// outside the supported range too (time-zone rules look past its ends).
// Precondition: month 1 to 12, day 1 to 31, |year| below 2^40.
[[nodiscard]] int64_t civil_days(int64_t year, unsigned month, unsigned day);
// The year holding the day `days` since 1970-01-01. Precondition: |days|
// below 2^40.
[[nodiscard]] int64_t civil_year(int64_t days);

// The date text: year, month and day joined by "-", month and day as two
// digits; years 0 to 9999 as exactly four digits, all others with a sign and
// at least four digits (-0001-01-01, +12345-01-01).
void append_date_text(std::string& out, CalendarDate date);
[[nodiscard]] std::string date_text(CalendarDate date);

}  // namespace cypher

template <>
struct fmt::formatter<cypher::CalendarDate> : fmt::formatter<std::string_view> {
  auto format(cypher::CalendarDate d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(cypher::date_text(d), ctx);
  }
};
