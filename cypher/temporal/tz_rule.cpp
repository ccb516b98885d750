#include "cypher/temporal/tz_rule.h"

#include <array>
#include <limits>

#include "core/util/assert.h"
#include "core/util/checked.h"
#include "cypher/calendar_date.h"
#include "cypher/temporal/ascii.h"
#include "cypher/temporal_payloads.h"

namespace cypher::temporal {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }
  [[nodiscard]] char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone abbreviation: three or more letters, or any run of letters,
  // digits, "+" and "-" between "<" and ">".
  bool skip_name() {
    if (eat('<')) {
      const size_t start = pos_;
      while (is_alpha(peek()) || is_digit(peek()) || peek() == '+' || peek() == '-') ++pos_;
      return pos_ > start && eat('>');
    }
    const size_t start = pos_;
    while (is_alpha(peek())) ++pos_;
    return pos_ - start >= 3;
  }

  // [+|-]h[h[h]][:mm[:ss]] as signed seconds, hours at most `max_hours`.
  std::optional<int32_t> hms(int32_t max_hours) {
    int32_t sign = 1;
    if (eat('-'))
      sign = -1;
    else
      eat('+');
    auto hours = number(3);
    if (!hours || *hours > max_hours) return std::nullopt;
    int32_t minutes = 0;
    int32_t seconds = 0;
    if (eat(':')) {
      auto m = number(2);
      if (!m || *m > 59) return std::nullopt;
      minutes = *m;
      if (eat(':')) {
        auto s = number(2);
        if (!s || *s > 59) return std::nullopt;
        seconds = *s;
      }
    }
    return sign * (*hours * 3600 + minutes * 60 + seconds);
  }

  // One to `max_digits` decimal digits.
  std::optional<int32_t> number(int max_digits) {
    int32_t value = 0;
    int digits = 0;
    while (digits < max_digits && is_digit(peek())) {
      value = value * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<TzRule::Moment> parse_moment(Cursor& in) {
  using Form = TzRule::Moment::Form;
  TzRule::Moment m;
  if (in.eat('J')) {
    auto day = in.number(3);
    if (!day || *day < 1 || *day > 365) return std::nullopt;
    m.form = Form::Julian1;
    m.day = static_cast<uint16_t>(*day);
  } else if (in.eat('M')) {
    auto month = in.number(2);
    if (!month || *month < 1 || *month > 12 || !in.eat('.')) return std::nullopt;
    auto week = in.number(1);
    if (!week || *week < 1 || *week > 5 || !in.eat('.')) return std::nullopt;
    auto day = in.number(1);
    if (!day || *day > 6) return std::nullopt;
    m.form = Form::MonthWeekDay;
    m.month = static_cast<uint8_t>(*month);
    m.week = static_cast<uint8_t>(*week);
    m.day = static_cast<uint16_t>(*day);
  } else {
    auto day = in.number(3);
    if (!day || *day > 365) return std::nullopt;
    m.form = Form::Julian0;
    m.day = static_cast<uint16_t>(*day);
  }
  if (in.eat('/')) {
    auto seconds = in.hms(167);
    if (!seconds) return std::nullopt;
    m.seconds = *seconds;
  }
  return m;
}

bool within_a_day(int32_t offset) { return offset > -kSecondsPerDay && offset < kSecondsPerDay; }

}  // namespace

std::optional<TzRule> TzRule::parse(std::string_view text) {
  Cursor in(text);
  TzRule rule;
  if (!in.skip_name()) return std::nullopt;
  // POSIX counts offsets west of Greenwich as positive.
  auto std_west = in.hms(24);
  if (!std_west) return std::nullopt;
  rule.std_offset_ = -*std_west;
  if (!within_a_day(rule.std_offset_)) return std::nullopt;
  if (in.at_end()) return rule;

  if (!in.skip_name()) return std::nullopt;
  rule.dst_offset_ = rule.std_offset_ + 3600;
  if (in.peek() != ',') {
    auto dst_west = in.hms(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset_ = -*dst_west;
  }
  if (!within_a_day(rule.dst_offset_) || !in.eat(',')) return std::nullopt;
  auto start = parse_moment(in);
  if (!start || !in.eat(',')) return std::nullopt;
  auto end = parse_moment(in);
  if (!end || !in.at_end()) return std::nullopt;
  rule.has_dst_ = true;
  rule.dst_start_ = *start;
  rule.dst_end_ = *end;
  return rule;
}

int64_t TzRule::moment_utc(const Moment& moment, int64_t year, int32_t offset) {
  const int64_t jan1 = civil_days(year, 1, 1);
  int64_t day = 0;
  switch (moment.form) {
    case Moment::Form::Julian1:
      // Day 60 is March 1st whether or not the year has a February 29th.
      day = jan1 + moment.day - 1 + (is_leap_year(year) && moment.day >= 60 ? 1 : 0);
      break;
    case Moment::Form::Julian0:
      day = jan1 + moment.day;
      break;
    case Moment::Form::MonthWeekDay: {
      const int64_t first = civil_days(year, moment.month, 1);
      const int64_t first_weekday = *core::util::floor_mod(first + 4, int64_t{7});  // 0 = Sunday
      day = first + *core::util::floor_mod(moment.day - first_weekday, int64_t{7}) + (moment.week - 1) * 7;
      if (day >= first + days_in_month(year, moment.month)) day -= 7;
      break;
    }
  }
  return day * kSecondsPerDay + moment.seconds - offset;
}

ZonePeriod TzRule::period_at(int64_t utc) const {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!has_dst_) return {kMin, kMax, std_offset_};
  VERIFY(utc >= -kZoneSecondsLimit && utc <= kZoneSecondsLimit);

  // The changes of the two years either side of the instant's own: a change
  // can fall up to a week into the next year, so the neighbours alone might
  // not bracket it. A change into daylight-saving time is stated in standard
  // time, a change out of it in daylight-saving time.
  struct Change {
    int64_t at;
    int32_t offset;
  };
  std::array<Change, 10> changes;
  const int64_t year = civil_year(*core::util::floor_div(utc + std_offset_, kSecondsPerDay));
  for (int64_t i = 0; i < 5; ++i) {
    changes[static_cast<size_t>(2 * i)] = {moment_utc(dst_start_, year - 2 + i, std_offset_), dst_offset_};
    changes[static_cast<size_t>(2 * i + 1)] = {moment_utc(dst_end_, year - 2 + i, dst_offset_), std_offset_};
  }
  // Insertion sort, stable: of two changes at one instant the later one in
  // the year's order holds.
  for (size_t i = 1; i < changes.size(); ++i)
    for (size_t j = i; j > 0 && changes[j - 1].at > changes[j].at; --j) std::swap(changes[j - 1], changes[j]);

  if (utc < changes.front().at) return {kMin, changes.front().at, changes.back().offset};
  size_t k = 0;
  while (k + 1 < changes.size() && changes[k + 1].at <= utc) ++k;
  return {changes[k].at, k + 1 < changes.size() ? changes[k + 1].at : kMax, changes[k].offset};
}

}  // namespace cypher::temporal
