/*
 * Turns temporal values into text by appending to a string the caller owns, without clearing it,
 * so the pieces can be chained. The append_text overloads pick the form by payload type. A
 * datetime is built from the date, "T", the time of day, the offset and then the bracketed zone,
 * with the same helpers that write those parts alone; durations have a writer of their own and
 * share only the fraction helper.
 */
#include "cypher/temporal/text_form.h"

#include <fmt/format.h>

namespace cypher::temporal {

namespace {

// ".25" for 250,000,000 ns: nine digits with the trailing zeros removed.
void append_fraction(uint64_t fraction, std::string& out) {
  // Filled from the last digit back, which keeps the leading zeros: 7 ns gives "000000007", not
  // "7".
  char digits[9];
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + fraction % 10);
    fraction /= 10;
  }
  // The fraction must not be 0, which would leave a bare "."; the callers test for that first.
  size_t len = 9;
  while (len > 0 && digits[len - 1] == '0') --len;
  out.push_back('.');
  out.append(digits, len);
}

}  // namespace

// Hours are not reduced modulo 24, so a count of 25 hours prints "25:00".
void fmt_time_of_day(uint64_t nanos, std::string& out) {
  const uint64_t hours = nanos / kNanosPerHour;
  const uint64_t seconds = nanos / kNanosPerSecond;
  const uint64_t minutes = (seconds % 3600) / 60;
  const uint64_t secs = seconds % 60;
  const uint64_t fraction = nanos % kNanosPerSecond;
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{:02}:{:02}", hours, minutes);
  // A fraction alone also forces the seconds out: 500,000,000 ns prints "00:00:00.5".
  if (secs != 0 || fraction != 0) fmt::format_to(it, ":{:02}", secs);
  if (fraction != 0) append_fraction(fraction, out);
}

void append_offset(int32_t offset_secs, std::string& out) {
  if (offset_secs == 0) {
    out.push_back('Z');
    return;
  }
  // Widened before the sign is dropped, because the most negative int32_t has no positive
  // counterpart in 32 bits.
  const int64_t magnitude = offset_secs < 0 ? -int64_t{offset_secs} : int64_t{offset_secs};
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{}{:02}:{:02}", offset_secs < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
  if (magnitude % 60 != 0) fmt::format_to(it, ":{:02}", magnitude % 60);
}

std::string fmt_offset(int32_t offset_secs) {
  std::string out;
  append_offset(offset_secs, out);
  return out;
}

void fmt_local_datetime(uint64_t nanos, CalendarDate date, std::string& out) {
  append_date_text(out, date);
  out.push_back('T');
  fmt_time_of_day(nanos, out);
}

void fmt_datetime(const CypherDateTime& value, std::string& out) {
  fmt_local_datetime(value.nanos, value.date, out);
  append_offset(value.offset_secs, out);
  if (value.tz_name) {
    out.push_back('[');
    out.append(*value.tz_name);
    out.push_back(']');
  }
}

void fmt_duration(const CypherDuration& value, std::string& out) {
  if (value.months == 0 && value.days == 0 && value.nanos == 0) {
    out += "PT0S";
    return;
  }
  auto it = std::back_inserter(out);
  out.push_back('P');
  // Division truncates toward zero, so both parts share the sign: -14 months are -1 year and -2
  // months, "P-1Y-2M".
  const int64_t years = value.months / 12;
  const int64_t months = value.months - years * 12;
  if (years != 0) fmt::format_to(it, "{}Y", years);
  if (months != 0) fmt::format_to(it, "{}M", months);
  if (value.days != 0) fmt::format_to(it, "{}D", value.days);
  if (value.nanos == 0) return;

  out.push_back('T');
  const bool negative = value.nanos < 0;
  // The magnitude as unsigned, so that the most negative count has one too.
  const uint64_t magnitude =
      negative ? uint64_t{0} - static_cast<uint64_t>(value.nanos) : static_cast<uint64_t>(value.nanos);
  const std::string_view sign = negative ? "-" : "";
  const uint64_t hours = magnitude / kNanosPerHour;
  const uint64_t seconds = magnitude / kNanosPerSecond;
  const uint64_t minutes = (seconds % 3600) / 60;
  const uint64_t secs = seconds % 60;
  const uint64_t fraction = magnitude % kNanosPerSecond;
  if (hours != 0) fmt::format_to(it, "{}{}H", sign, hours);
  if (minutes != 0) fmt::format_to(it, "{}{}M", sign, minutes);
  if (secs == 0 && fraction == 0) return;
  // The sign is written as text because the seconds may be 0 when only a fraction is left:
  // -500,000,000 ns gives "PT-0.5S", and a number 0 could not carry the minus.
  fmt::format_to(it, "{}{}", sign, secs);
  if (fraction != 0) append_fraction(fraction, out);
  out.push_back('S');
}

void append_text(const CypherDate& value, std::string& out) { append_date_text(out, value.date); }

void append_text(const CypherLocalTime& value, std::string& out) { fmt_time_of_day(value.nanos, out); }

void append_text(const CypherTime& value, std::string& out) {
  fmt_time_of_day(value.nanos, out);
  append_offset(value.offset_secs, out);
}

void append_text(const CypherLocalDateTime& value, std::string& out) {
  fmt_local_datetime(value.nanos, value.date, out);
}

void append_text(const CypherDateTime& value, std::string& out) { fmt_datetime(value, out); }

void append_text(const CypherDuration& value, std::string& out) { fmt_duration(value, out); }

}  // namespace cypher::temporal
