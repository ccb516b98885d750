#pragma once

// TzRule: the rule a TZif file's footer states for every instant after its
// last transition, in the POSIX TZ form with the extensions of RFC 8536:
// "CET-1CEST,M3.5.0,M10.5.0/3", "<-03>3", "IST-2IDT,M3.4.4/26,M10.5.0".
// A fixed offset, or a standard and a daylight-saving offset with the two
// yearly moments at which the clocks change.
//
// Plain data, immutable once parsed; safe to share between threads.

#include <cstdint>
#include <optional>
#include <string_view>

namespace cypher::temporal {

// Zone computations take instants within this many seconds of the UNIX epoch
// (about 557,000 years), past both ends of the supported dates; callers clamp
// to it.
inline constexpr int64_t kZoneSecondsLimit = int64_t{1} << 44;

// A span of UTC seconds [begin, end) during which one offset holds.
struct ZonePeriod {
  int64_t begin;
  int64_t end;
  int32_t offset;  // seconds east of UTC
};

class TzRule {
 public:
  // Empty when the text is not a rule of that form, or names a daylight-saving
  // time without the moments of its changes (the footers written by the
  // database's compiler always give them). Offsets must lie strictly within
  // one day.
  [[nodiscard]] static std::optional<TzRule> parse(std::string_view text);

  [[nodiscard]] bool has_dst() const { return has_dst_; }
  [[nodiscard]] int32_t standard_offset() const { return std_offset_; }

  // The period holding `utc` (seconds since the UNIX epoch). Precondition:
  // |utc| at most kZoneSecondsLimit. A rule without daylight-saving time has one period for
  // all time (begin and end at the 64-bit limits).
  [[nodiscard]] ZonePeriod period_at(int64_t utc) const;

  // One yearly moment of change: a day of the year and a local time of day.
  struct Moment {
    enum class Form : uint8_t { Julian1, Julian0, MonthWeekDay };
    Form form = Form::MonthWeekDay;
    uint16_t day = 0;   // Julian1: 1 to 365 (no leap day), Julian0: 0 to 365, MonthWeekDay: 0 (Sunday) to 6
    uint8_t month = 0;  // MonthWeekDay: 1 to 12
    uint8_t week = 0;   // MonthWeekDay: 1 to 5 (5: the last in the month)
    int32_t seconds = 7200;  // local time of the change, -167 to 167 hours
  };

 private:
  // The UTC second of `moment` in `year`, read in local time at `offset`.
  [[nodiscard]] static int64_t moment_utc(const Moment& moment, int64_t year, int32_t offset);

  bool has_dst_ = false;
  int32_t std_offset_ = 0;
  int32_t dst_offset_ = 0;
  Moment dst_start_;
  Moment dst_end_;
};

}  // namespace cypher::temporal
