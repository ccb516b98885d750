/*
 * Reads temporal values from text. The parsers of whole values trim the text, cut it at its
 * separators and hand the pieces to shared readers that accept a complete field or nothing; the
 * first failure goes back to the caller as an error through TRY. A datetime is cut at its first
 * "T", then at the zone bracket, then at the offset, and its date and time must be read before a
 * zone can be asked for its offset. Durations have two grammars, told apart by what stands before
 * the first "-".
 */
#include "cypher/temporal/text_parse.h"

#include <array>
#include <cmath>
#include <concepts>
#include <limits>
#include <string>

#include "core/format/float_text.h"
#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/temporal/ascii.h"
#include "cypher/temporal/temporal_error.h"
#include "cypher/temporal/time_zones.h"

namespace cypher::temporal {

namespace {

using core::util::wrapping_add;

// The field readers: the whole field or nothing. Unsigned: an optional "+",
// then at least one digit. Signed: "+" or "-" too. The value must fit T.
template <std::unsigned_integral T>
std::optional<T> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    // Both steps are checked, since either can overflow: for uint32_t, "4294967296" passes the
    // multiplication to 4294967290 and fails on adding 6. Leading zeros do no harm.
    auto next = core::util::checked_mul<T>(value, 10);
    if (next) next = core::util::checked_add<T>(*next, static_cast<T>(c - '0'));
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

template <std::signed_integral T>
std::optional<T> read_signed(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // Accumulated towards the sign, so that the most negative value reads too.
  T value = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // For int32_t, "-2147483648" runs through -214748364, then -2147483640, then subtracts 8.
    // Building the positive value first would overflow on that last digit.
    auto next = core::util::checked_mul<T>(value, 10);
    if (next)
      next = negative ? core::util::checked_sub<T>(*next, digit) : core::util::checked_add<T>(*next, digit);
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

// `b` must consist of lower-case letters, because only `a` has its case bit set. With such a `b`,
// a byte of `a` matches only as the same letter in either case.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// Durations only: a decimal number with an optional sign and exponent, or
// "inf", "infinity" or "nan" in any letter case.
std::optional<double> read_decimal(std::string_view s) {
  const bool negative = s.starts_with('-');
  if (negative || s.starts_with('+')) s.remove_prefix(1);
  std::optional<double> magnitude;
  if (equals_ignoring_ascii_case(s, "inf") || equals_ignoring_ascii_case(s, "infinity"))
    magnitude = std::numeric_limits<double>::infinity();
  else if (equals_ignoring_ascii_case(s, "nan"))
    magnitude = std::numeric_limits<double>::quiet_NaN();
  else
    magnitude = core::format::parse_decimal(s);
  if (!magnitude) return std::nullopt;
  return negative ? -*magnitude : *magnitude;
}

std::string_view trim(std::string_view text) { return core::unicode::trim_white_space(text); }

// The text from `pos` on, or nothing when `pos` is past its end.
std::string_view tail(std::string_view s, size_t pos) {
  return pos < s.size() ? s.substr(pos) : std::string_view();
}

// "+12345-01-01", "-0044-03", "+2024-3": a sign, then year, month and
// optionally day between "-". Empty when a field does not read, which hands
// the text to the other forms.
struct SignedYearFields {
  int64_t year;
  uint32_t month;
  uint32_t day;
};

// The text must start with its sign, which parse_date has checked. "+2024-3" gives year 2024,
// month 3 and the default day 1. A third "-" ends up inside the day field and makes it unreadable.
// Ranges are not checked here; the caller leaves them to from_ymd.
std::optional<SignedYearFields> signed_year_fields(std::string_view s) {
  const std::string_view rest = s.substr(1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view remainder = rest.substr(dash + 1);
  std::string_view month_field = remainder;
  std::string_view day_field = "1";
  if (const size_t d = remainder.find('-'); d != std::string_view::npos) {
    month_field = remainder.substr(0, d);
    day_field = remainder.substr(d + 1);
  }
  auto year = read_signed<int64_t>(rest.substr(0, dash));
  auto month = read_unsigned<uint32_t>(month_field);
  auto day = read_unsigned<uint32_t>(day_field);
  // Empty rather than an error, so that "+2024-W03", whose "W03" is no month, still reaches the
  // week-date reader.
  if (!year || !month || !day) return std::nullopt;
  // The year field holds no "-", so its value is not the most negative one.
  return SignedYearFields{s[0] == '-' ? -*year : *year, *month, *day};
}

QueryExpected<CalendarDate> iso_week_date(std::string_view s) {
  // The views below point into this copy, so it has to live until the function returns.
  const std::string upper = core::unicode::to_upper(s);
  const size_t w = upper.find('W');
  if (w == std::string::npos) return std::unexpected(refused("expected W in week date"));
  // Takes off the separator: "2024-W03-2" has "2024-" before the W.
  std::string_view year_text = std::string_view(upper).substr(0, w);
  while (year_text.ends_with('-')) year_text.remove_suffix(1);
  auto year = read_signed<int32_t>(year_text);
  if (!year) return std::unexpected(refused("invalid year"));

  const std::string_view rest = std::string_view(upper).substr(w + 1);
  if (rest.empty()) return std::unexpected(refused("invalid week"));
  std::string_view week_text = rest;
  std::string_view weekday_text = "1";
  // With a dash, "03-2" is week 3, day 2. Without one, three or more characters are two for the
  // week and the rest for the day, so "2024W032" gives the same date. Anything shorter is a week
  // alone and means its Monday.
  if (const size_t dash = rest.find('-'); dash != std::string_view::npos) {
    week_text = rest.substr(0, dash);
    const std::string_view after = rest.substr(dash + 1);
    weekday_text = after.substr(0, after.find('-'));
  } else if (rest.size() >= 3) {
    week_text = rest.substr(0, 2);
    weekday_text = rest.substr(2);
  }
  auto week = read_unsigned<uint32_t>(week_text);
  if (!week) return std::unexpected(refused("invalid week"));
  uint32_t weekday = 1;
  // Nothing after the dash, as in "2024-W03-", leaves the weekday at Monday.
  if (!weekday_text.empty()) {
    auto d = read_unsigned<uint32_t>(weekday_text);
    if (!d) return std::unexpected(refused("invalid day of week"));
    if (*d < 1 || *d > 7) return std::unexpected(refused("dayOfWeek must be 1-7"));
    weekday = *d;
  }
  auto date = CalendarDate::from_iso_week(*year, *week, weekday);
  if (!date) return std::unexpected(refused("invalid ISO week date"));
  return *date;
}

// The fixed-position forms, chosen by length.
QueryExpected<CalendarDate> fixed_date(std::string_view s) {
  const bool has_dash = s.find('-') != std::string_view::npos;
  // Tests the length first, so that a position past the end counts as no dash.
  const auto dash_at = [&](size_t i) { return s.size() > i && s[i] == '-'; };
  enum class Shape { Year, YearMonth, Ordinal, Calendar };
  // The switch only settles which fields exist and where they start; reading comes after it.
  // Lengths 7 and 8 are ambiguous and the dash decides: "2024-05" is a month and "2024137" day 137
  // of the year, "2024-137" is that same day and "20240517" a calendar date.
  Shape shape;
  size_t month_at = 0, day_at = 0, ordinal_at = 0;
  switch (s.size()) {
    case 4:
      shape = Shape::Year;
      break;
    case 6:
      // Keeps "2024-5" from being cut as a compact year and month, which would take "-5" as the
      // month.
      if (has_dash) return std::unexpected(refused(fmt::format("unrecognized date format: {}", s)));
      shape = Shape::YearMonth, month_at = 4;
      break;
    case 7:
      if (dash_at(4))
        shape = Shape::YearMonth, month_at = 5;
      else if (!has_dash)
        shape = Shape::Ordinal, ordinal_at = 4;
      else
        return std::unexpected(refused(fmt::format("unrecognized date format: {}", s)));
      break;
    case 8:
      if (dash_at(4))
        shape = Shape::Ordinal, ordinal_at = 5;
      else if (!has_dash)
        shape = Shape::Calendar, month_at = 4, day_at = 6;
      else
        return std::unexpected(refused(fmt::format("unrecognized date format: {}", s)));
      break;
    case 10:
      if (!dash_at(4) || !dash_at(7))
        return std::unexpected(refused(fmt::format("unrecognized date format: {}", s)));
      shape = Shape::Calendar, month_at = 5, day_at = 8;
      break;
    default:
      return std::unexpected(refused(fmt::format("unrecognized date format: {}", s)));
  }

  auto year = parse_year4(s.substr(0, 4));
  if (!year) return std::unexpected(refused("invalid year"));
  // Needs no check before the dereference: parse_year4 yields -999 to 9999, and each of those
  // years has a 1 January within the supported dates.
  if (shape == Shape::Year) return *CalendarDate::from_ymd(*year, 1, 1);
  if (shape == Shape::Ordinal) {
    auto ordinal = read_unsigned<uint32_t>(s.substr(ordinal_at, 3));
    if (!ordinal) return std::unexpected(refused("invalid ordinal"));
    auto date = CalendarDate::from_ordinal(*year, *ordinal);
    if (!date) return std::unexpected(refused("invalid ordinal date"));
    return *date;
  }
  auto month = read_unsigned<uint32_t>(s.substr(month_at, 2));
  if (!month) return std::unexpected(refused("invalid month"));
  uint32_t day = 1;
  if (shape == Shape::Calendar) {
    auto d = read_unsigned<uint32_t>(s.substr(day_at, 2));
    if (!d) return std::unexpected(refused("invalid day"));
    day = *d;
  }
  // The two digits of month and day have only been read as numbers so far; this is where a date
  // such as 2024-02-30 fails.
  auto date = CalendarDate::from_ymd(*year, *month, day);
  if (!date) return std::unexpected(refused("invalid date"));
  return *date;
}

// `limit` is the first value refused, so 24 admits hours 0-23. The two messages separate a field
// that is no number from one that is too large. The width is not tested here: the callers cut two
// characters.
QueryExpected<uint64_t> two_digit_field(std::string_view field, uint64_t limit, const char* invalid,
                                        const char* out_of_range) {
  auto v = read_unsigned<uint32_t>(field);
  if (!v) return std::unexpected(refused(invalid));
  if (*v >= limit) return std::unexpected(refused(out_of_range));
  return *v;
}

// The first "T" or "t".
size_t find_t(std::string_view s) { return s.find_first_of("Tt"); }

}  // namespace

// A sign counts as one of the four characters, so "-044" is year -44. With at most four digits the
// sum cannot overflow.
std::optional<int32_t> parse_year4(std::string_view text) {
  if (text.size() != 4) return std::nullopt;
  const bool signed_form = text[0] == '+' || text[0] == '-';
  int32_t value = 0;
  for (size_t i = signed_form ? 1 : 0; i < 4; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return text[0] == '-' ? -value : value;
}

QueryExpected<CalendarDate> parse_date(std::string_view text) {
  const std::string_view s = trim(text);
  // A leading "-" needs a second "-" to count as a signed date; "-044" has none and goes on to
  // fixed_date as a bare year. A leading "+" is tried without that condition.
  const bool signed_form =
      s.starts_with('+') || (s.starts_with('-') && s.size() >= 5 && s.find('-', 1) != std::string_view::npos);
  if (signed_form) {
    // Once the three fields read, the outcome is final: "+2024-13-01" is refused here and not
    // offered to the other forms.
    if (auto f = signed_year_fields(s)) {
      auto date = CalendarDate::from_ymd(f->year, f->month, f->day);
      if (!date) return std::unexpected(refused("invalid date"));
      return *date;
    }
  }
  if (s.size() < 4) return std::unexpected(refused("date string too short"));
  // Has to come before the choice by length: "2024W032" has eight characters, the same as a
  // compact calendar date.
  if (s.find_first_of("Ww") != std::string_view::npos) return iso_week_date(s);
  return fixed_date(s);
}

// Gives nanoseconds by padding to nine digits: "25" becomes "250000000". Characters past the ninth
// are cut off without being looked at, so there is no rounding. Empty text is 0.
QueryExpected<uint64_t> parse_fraction(std::string_view text) {
  if (text.empty()) return 0;
  std::string digits(text.substr(0, 9));
  digits.resize(9, '0');
  auto v = read_unsigned<uint64_t>(digits);
  if (!v) return std::unexpected(refused("invalid fractional seconds"));
  return *v;
}

// Accepts "10", "1030", "10:30", "103015" and "10:30:15.5", each colon being optional by itself.
// The result stays below 24 hours because each field is bounded. The text must already be trimmed
// and free of an offset.
QueryExpected<uint64_t> parse_time_of_day(std::string_view t) {
  if (t.size() < 2) return std::unexpected(refused("time string too short"));
  const uint64_t hours = TRY(two_digit_field(t.substr(0, 2), 24, "invalid hours", "hours must be 0-23"));
  if (t.size() == 2) return hours * kNanosPerHour;

  // "10:" leaves nothing here and is refused, whereas "10" alone has already returned a full hour.
  const std::string_view r = tail(t, t[2] == ':' ? 3 : 2);
  if (r.size() < 2) return std::unexpected(refused("invalid time format"));
  const uint64_t minutes =
      TRY(two_digit_field(r.substr(0, 2), 60, "invalid minutes", "minutes must be 0-59"));
  const uint64_t hm = hours * kNanosPerHour + minutes * kNanosPerMinute;
  if (r.size() == 2) return hm;

  std::string_view seconds_text;
  if (r[2] == ':') {
    if (r.size() < 4) return hm;  // "10:30:"
    seconds_text = r.substr(3);
  } else {
    seconds_text = r.substr(2);
  }
  uint64_t fraction = 0;
  // The fraction is cut off before the seconds are read, as the digit reader would fail on the
  // dot. In "10:30:.5" that leaves the seconds empty, which is refused.
  if (const size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = TRY(parse_fraction(seconds_text.substr(dot + 1)));
    seconds_text = seconds_text.substr(0, dot);
  }
  auto seconds = read_unsigned<uint64_t>(seconds_text);
  if (!seconds) return std::unexpected(refused("invalid seconds"));
  // 60 is refused too, so leap seconds cannot be written.
  if (*seconds >= 60) return std::unexpected(refused("seconds must be 0-59"));
  return hm + *seconds * kNanosPerSecond + fraction;
}

OffsetSplit split_offset(std::string_view t) {
  if (t.ends_with('Z') || t.ends_with('z')) return {t.substr(0, t.size() - 1), t.substr(t.size() - 1)};
  // Walk back over the digits and colons that end the text; the sign just
  // before them, if any, starts the offset.
  size_t i = t.size();
  while (i > 0 && (is_digit(t[i - 1]) || t[i - 1] == ':')) --i;
  // In "10:45+05:30" the walk stops after the "+", giving "10:45" and "+05:30". At least one
  // character must precede the sign and one follow it; otherwise the text stays whole and the time
  // reader judges it. "10:45:30.5" stops at the dot and has no offset.
  if (i >= 2 && i < t.size() && (t[i - 1] == '+' || t[i - 1] == '-'))
    return {t.substr(0, i - 1), t.substr(i - 1)};
  return {t, {}};
}

QueryExpected<int32_t> parse_offset(std::string_view o) {
  // Empty text means no offset was written and counts as UTC, which is how parse_time reads
  // "10:45".
  if (o.empty() || o == "Z" || o == "z") return 0;
  if (!o.starts_with('+') && !o.starts_with('-'))
    return std::unexpected(refused("offset must start with +, -, or Z"));
  const int64_t sign = o[0] == '-' ? -1 : 1;
  if (o.size() < 2) return std::unexpected(refused("invalid offset format"));
  const std::string_view rest = o.substr(1);

  // Minutes and seconds that are not written keep "0", so the loop below can read three fields in
  // each case.
  std::string_view fields[3] = {{}, "0", "0"};
  if (rest.find(':') != std::string_view::npos) {
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      const size_t colon = rest.find(':', start);
      fields[i] =
          rest.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
      if (colon == std::string_view::npos) break;
      start = colon + 1;
    }
  } else if (o.size() == 3 || o.size() == 5) {
    fields[0] = o.substr(1, 2);
    if (o.size() == 5) fields[1] = o.substr(3, 2);
  } else {
    return std::unexpected(refused("invalid offset format"));
  }
  static constexpr const char* kInvalid[3] = {"invalid offset hours", "invalid offset minutes",
                                              "invalid offset seconds"};
  static constexpr int64_t kWeights[3] = {3600, 60, 1};
  int64_t total = 0;
  for (int i = 0; i < 3; ++i) {
    auto v = read_signed<int32_t>(fields[i]);
    if (!v) return std::unexpected(refused(kInvalid[i]));
    total += *v * kWeights[i];  // at most 3 * 2^31 * 3600 in magnitude: fits
  }
  // The sign applies to the sum and not to the hours alone: "-05:30" is -(18000 + 1800) = -19800.
  // A total beyond 32 bits is refused instead of being cut.
  auto offset = core::util::checked_cast<int32_t>(sign * total);
  if (!offset) return std::unexpected(refused("invalid offset format"));
  return *offset;
}

// No offset is split off, so "10:45Z" fails with "Z" read as the seconds.
QueryExpected<CypherLocalTime> parse_local_time(std::string_view text) {
  return CypherLocalTime{TRY(parse_time_of_day(trim(text)))};
}

// The time is kept as the local reading and is not shifted to UTC: "10:45+05:30" gives 38,700
// seconds' worth of nanoseconds and an offset of 19800.
QueryExpected<CypherTime> parse_time(std::string_view text) {
  const OffsetSplit parts = split_offset(trim(text));
  const uint64_t nanos = TRY(parse_time_of_day(parts.time));
  const int32_t offset = TRY(parse_offset(parts.offset));
  return CypherTime{nanos, offset};
}

QueryExpected<CypherLocalDateTime> parse_local_datetime(std::string_view text) {
  const std::string_view s = trim(text);
  const size_t t = find_t(s);
  // Text without a "T" is a date alone and stands for its midnight.
  if (t == std::string_view::npos) return CypherLocalDateTime{TRY(parse_date(s)), 0};
  const CalendarDate date = TRY(parse_date(s.substr(0, t)));
  return CypherLocalDateTime{date, TRY(parse_time_of_day(s.substr(t + 1)))};
}

QueryExpected<CypherDateTime> parse_datetime(std::string_view text) {
  const std::string_view s = trim(text);
  const size_t t = find_t(s);
  if (t == std::string_view::npos) return std::unexpected(refused("datetime requires 'T' separator"));
  std::string_view time_text = s.substr(t + 1);
  std::optional<std::string_view> zone;
  // The zone has to come off before the offset is split, because split_offset looks only at the
  // end of the text. The search for "T" took the first one, so a "T" inside a zone name does no
  // harm once the time's own has been found.
  if (const size_t open = s.find('['); open != std::string_view::npos) {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return std::unexpected(refused("unclosed bracket"));
    // A "]" before the "[", or a "[" before the "T", leaves no zone name or
    // no time between them.
    if (close < open) return std::unexpected(refused("misplaced bracket"));
    if (open < t) return std::unexpected(refused("datetime requires 'T' separator"));
    zone = s.substr(open + 1, close - open - 1);
    time_text = s.substr(t + 1, open - t - 1);
  }
  const CalendarDate date = TRY(parse_date(s.substr(0, t)));
  const OffsetSplit parts = split_offset(time_text);
  const uint64_t nanos = TRY(parse_time_of_day(parts.time));
  int32_t offset = 0;
  // A written offset wins and the zone is then not consulted, which lets
  // "2024-10-27T02:30+01:00[Europe/Paris]" name the second 02:30 of that night. With only a zone,
  // its offset is looked up for this local date and time; with neither, the offset is 0.
  if (!parts.offset.empty())
    offset = TRY(parse_offset(parts.offset));
  else if (zone)
    offset = TRY(resolve_zone_offset(*zone, date, nanos));
  return CypherDateTime(date, nanos, offset, zone ? ZoneName(*zone) : ZoneName());
}

namespace {

// The pieces of `text` between "-" (or ":"), the first `N` of them; missing
// ones are "0".
template <size_t N>
std::array<std::string_view, N> pieces(std::string_view text, char sep) {
  std::array<std::string_view, N> out;
  out.fill("0");
  size_t start = 0;
  for (size_t i = 0; i < N; ++i) {
    const size_t at = text.find(sep, start);
    // "1-2" split into three gives "1", "2" and "0". Only pieces that are never reached keep "0":
    // an empty piece between two separators stays empty, and the callers' readers refuse it.
    out[i] = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// "P0001-02-03T04:05:06.5": fixed fields, signed, summed exactly; a total
// past 64 bits is refused.
QueryExpected<CypherDuration> alternative_duration(std::string_view body) {
  const size_t t = find_t(body);
  const std::string_view date_part = body.substr(0, t);
  const std::string_view time_part = t == std::string_view::npos ? std::string_view() : body.substr(t + 1);

  const auto date = pieces<3>(date_part, '-');
  static constexpr const char* kDateErrors[3] = {"invalid duration years", "invalid duration months",
                                                 "invalid duration days"};
  int64_t ymd[3];
  for (size_t i = 0; i < 3; ++i) {
    // A date field cannot be negative, as "-" is its separator: "1--2" has an empty month and is
    // refused.
    auto v = read_signed<int64_t>(date[i]);
    if (!v) return std::unexpected(refused(kDateErrors[i]));
    ymd[i] = *v;
  }
  int64_t hms[3] = {0, 0, 0};
  uint64_t fraction = 0;
  // A "T" with nothing after it counts as no time; splitting the empty text would give an empty
  // hours field and an error.
  if (!time_part.empty()) {
    auto time = pieces<3>(time_part, ':');
    std::string_view fraction_text;
    if (const size_t dot = time[2].find('.'); dot != std::string_view::npos) {
      fraction_text = time[2].substr(dot + 1);
      time[2] = time[2].substr(0, dot);
    }
    static constexpr const char* kTimeErrors[3] = {"invalid duration hours", "invalid duration minutes",
                                                   "invalid duration seconds"};
    for (size_t i = 0; i < 3; ++i) {
      auto v = read_signed<int64_t>(time[i]);
      if (!v) return std::unexpected(refused(kTimeErrors[i]));
      hms[i] = *v;
    }
    fraction = TRY(parse_fraction(fraction_text));
  }
  auto months = core::util::checked_mul<int64_t>(ymd[0], 12);
  if (months) months = core::util::checked_add<int64_t>(*months, ymd[1]);
  std::optional<int64_t> nanos = static_cast<int64_t>(fraction);
  static constexpr int64_t kWeights[3] = {static_cast<int64_t>(kNanosPerHour),
                                          static_cast<int64_t>(kNanosPerMinute),
                                          static_cast<int64_t>(kNanosPerSecond)};
  // Stops at the first overflow, since `nanos` is then empty and must not be dereferenced for the
  // next sum.
  for (size_t i = 0; i < 3 && nanos; ++i) {
    auto part = core::util::checked_mul<int64_t>(hms[i], kWeights[i]);
    nanos = part ? core::util::checked_add<int64_t>(*nanos, *part) : std::nullopt;
  }
  if (!months || !nanos) return std::unexpected(out_of_range("duration out of range"));
  return CypherDuration{*months, ymd[2], *nanos};
}

// Designators are read as doubles; conversions to integers truncate and
// saturate (NaN is 0), sums wrap.
int64_t to_int(double v) { return core::util::saturating_float_to_int<int64_t>(v); }

// `number` × `weight` computed exactly, when the number is a plain decimal
// (sign, digits, optionally "." and digits) whose fraction the weight turns
// into whole units and the product fits 64 bits. Doubles would round the
// large and some fractional counts that durations print (a stored duration
// must read back as it was); where both apply they agree.
std::optional<int64_t> exact_product(std::string_view number, uint64_t weight) {
  const bool negative = number.starts_with('-');
  if (negative || number.starts_with('+')) number.remove_prefix(1);
  const size_t dot = number.find('.');
  const std::string_view int_digits = number.substr(0, dot);
  const std::string_view frac_digits =
      dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  // A lone "." or nothing at all is not taken for 0 here; read_decimal gets to judge it.
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  uint64_t scale = 1;
  // Each decimal place needs another factor of ten in the weight. "6.5" seconds pass, as 10^9
  // divides by 10; "1.5" years with weight 12 do not and go to the double path. So does "1.0" with
  // weight 1, zero or not. The weight must not be 0; then the loop ends before `scale` can
  // overflow.
  for (size_t i = 0; i < frac_digits.size(); ++i) {
    if (weight % (scale * 10) != 0) return std::nullopt;
    scale *= 10;
  }
  auto digits = [](std::string_view d) -> std::optional<uint64_t> {
    // One side of the dot may be missing: ".5" and "5." read as 0.5 and 5.
    if (d.empty()) return 0;
    if (d[0] == '+') return std::nullopt;  // one sign, before everything
    return read_unsigned<uint64_t>(d);
  };
  auto whole = digits(int_digits);
  auto fraction = digits(frac_digits);
  if (!whole || !fraction) return std::nullopt;
  auto magnitude = core::util::checked_mul<uint64_t>(*whole, weight);
  // For "6.5" seconds this adds 5 * 100,000,000 to 6,000,000,000. The product itself cannot
  // overflow: the fraction is below `scale`, so it stays below `weight`.
  if (magnitude) magnitude = core::util::checked_add<uint64_t>(*magnitude, *fraction * (weight / scale));
  if (!magnitude) return std::nullopt;
  if (negative) {
    // 2^63 itself is allowed, being the magnitude of the most negative int64_t. Negating in
    // unsigned arithmetic reaches that value without signed overflow.
    if (*magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(uint64_t{0} - *magnitude);
  }
  return core::util::checked_cast<int64_t>(*magnitude);
}

// Characters collect in `buffer` until a unit letter claims them, so each number carries its own
// sign: "PT1H-30M" is 3600 - 1800 seconds. Units may come in any order, and repeated ones add up.
// The split at "T" is what makes "M" months before it and minutes after it.
QueryExpected<CypherDuration> designator_duration(std::string_view body) {
  const size_t t = find_t(body);
  const std::string_view date_part = body.substr(0, t);
  const std::string_view time_part = t == std::string_view::npos ? std::string_view() : body.substr(t + 1);

  int64_t months = 0;
  int64_t days = 0;
  double day_fraction = 0.0;
  std::string buffer;
  // The designated number times `weight`: whole units added to `whole`, the
  // rest of the double product (a fraction of a unit) returned.
  auto take = [&](const char* error, uint64_t weight, int64_t& whole) -> QueryExpected<double> {
    const std::string number = std::move(buffer);
    // A moved-from string has an unspecified value, so it is emptied before the next number
    // collects in it.
    buffer.clear();
    if (auto exact = exact_product(number, weight)) {
      whole = wrapping_add(whole, *exact);
      return 0.0;
    }
    auto v = read_decimal(number);
    if (!v) return std::unexpected(refused(error));
    // "1.5" years are 18 whole months with nothing left over, while "1.5" months add 1 and return
    // 0.5, which the caller turns into days. An infinite number saturates `whole` and returns NaN,
    // which to_int later counts as 0.
    const double x = *v * static_cast<double>(weight);
    whole = wrapping_add(whole, to_int(x));
    return x - std::trunc(x);
  };
  for (char c : date_part) {
    switch (c) {
      case 'Y':
      case 'y':
        day_fraction += TRY(take("invalid duration year", 12, months)) * kDaysPerMonth;
        break;
      case 'M':
      case 'm':
        day_fraction += TRY(take("invalid duration month", 1, months)) * kDaysPerMonth;
        break;
      case 'W':
      case 'w':
        day_fraction += TRY(take("invalid duration week", 7, days));
        break;
      case 'D':
      case 'd':
        day_fraction += TRY(take("invalid duration day", 1, days));
        break;
      default:
        buffer.push_back(c);
    }
  }
  // Waits until the date units have been summed, so that their fractions combine before being
  // split: "P0.5W" has put 3 days into `days` and leaves 0.5, which becomes 12 hours of
  // nanoseconds below. The time units then add to that start value.
  days = wrapping_add(days, to_int(day_fraction));
  int64_t nanos =
      to_int(std::round((day_fraction - std::trunc(day_fraction)) * static_cast<double>(kNanosPerDay)));

  // Drops characters left without a unit letter before the "T"; otherwise "P5T3H" would read as 53
  // hours.
  buffer.clear();
  // The fraction that `take` returns is discarded here, because nothing smaller than a nanosecond
  // can be stored.
  for (char c : time_part) {
    switch (c) {
      case 'H':
      case 'h':
        (void)TRY(take("invalid duration hour", kNanosPerHour, nanos));
        break;
      case 'M':
      case 'm':
        (void)TRY(take("invalid duration minute", kNanosPerMinute, nanos));
        break;
      case 'S':
      case 's':
        (void)TRY(take("invalid duration second", kNanosPerSecond, nanos));
        break;
      default:
        buffer.push_back(c);
    }
  }
  return CypherDuration{months, days, nanos};
}

}  // namespace

QueryExpected<CypherDuration> parse_duration(std::string_view text) {
  const std::string_view s = trim(text);
  if (s.empty() || (s[0] != 'P' && s[0] != 'p'))
    return std::unexpected(refused("duration must start with 'P'"));
  const std::string_view body = s.substr(1);
  const size_t dash = body.find('-');
  // The alternative form needs digits, and nothing else, before its first "-", as in
  // "P0001-02-03". In "P-1Y" the dash comes first, and in "P1Y-2M" and "PT1H-30M" a letter stands
  // before it, so there it is the sign of a number.
  bool alternative = dash != std::string_view::npos && dash > 0;
  for (size_t i = 0; alternative && i < dash; ++i) alternative = is_digit(body[i]);
  return alternative ? alternative_duration(body) : designator_duration(body);
}

}  // namespace cypher::temporal
