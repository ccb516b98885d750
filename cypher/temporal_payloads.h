#pragma once

// The payloads of the six temporal kinds of runtime values. Plain data: the
// operations on them (parsing, arithmetic, truncation, zones) live beside
// them in this folder, their ordering and equality with the other values.
//
// Times of day (`nanos`) count nanoseconds since local midnight and stay
// below 86,400,000,000,000 for every value built from text, the clock, epoch
// numbers, arithmetic or truncation; the map constructors do not check it,
// so nothing here relies on it. Offsets are seconds east of UTC.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cypher/calendar_date.h"

namespace cypher {

inline constexpr uint64_t kNanosPerSecond = 1'000'000'000;
inline constexpr uint64_t kNanosPerMinute = 60 * kNanosPerSecond;
inline constexpr uint64_t kNanosPerHour = 60 * kNanosPerMinute;
inline constexpr uint64_t kNanosPerDay = 86'400 * kNanosPerSecond;
inline constexpr int64_t kSecondsPerDay = 86'400;
// The mean length of a month in days (365.2425 / 12).
inline constexpr double kDaysPerMonth = 30.436875;

// The optional zone name of a datetime, exactly as written. One pointer wide
// so that a datetime fits a runtime value's inline payload; copies are deep.
class ZoneName {
 public:
  ZoneName() = default;
  ZoneName(std::nullopt_t) {}  // NOLINT(google-explicit-constructor)
  explicit ZoneName(std::string_view name) : name_(std::make_unique<std::string>(name)) {}
  ZoneName(const ZoneName& other)
      : name_(other.name_ ? std::make_unique<std::string>(*other.name_) : nullptr) {}
  ZoneName(ZoneName&&) noexcept = default;
  ZoneName& operator=(const ZoneName& other) {
    if (this != &other) *this = ZoneName(other);
    return *this;
  }
  ZoneName& operator=(ZoneName&&) noexcept = default;

  [[nodiscard]] bool has_value() const { return name_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // Precondition: has_value().
  [[nodiscard]] std::string_view operator*() const { return *name_; }
  [[nodiscard]] std::string_view value_or(std::string_view fallback) const {
    return name_ ? std::string_view(*name_) : fallback;
  }

  friend bool operator==(const ZoneName& a, const ZoneName& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a.name_ == *b.name_);
  }

 private:
  std::unique_ptr<std::string> name_;
};

struct CypherDate {
  CalendarDate date;
  friend constexpr bool operator==(const CypherDate&, const CypherDate&) = default;
};

struct CypherLocalTime {
  uint64_t nanos = 0;
  friend constexpr bool operator==(const CypherLocalTime&, const CypherLocalTime&) = default;
};

struct CypherTime {
  uint64_t nanos = 0;
  int32_t offset_secs = 0;
  friend constexpr bool operator==(const CypherTime&, const CypherTime&) = default;
};

struct CypherLocalDateTime {
  CalendarDate date;
  uint64_t nanos = 0;
  friend constexpr bool operator==(const CypherLocalDateTime&, const CypherLocalDateTime&) = default;
};

// A wall-clock date and time at an offset; the instant is that wall-clock
// time minus the offset. The zone name, when present, is carried along as
// written and not validated again. The members are laid out compactly; the
// constructor and every printed form take them in the order date, nanos,
// offset_secs, tz_name.
struct CypherDateTime {
  CypherDateTime() = default;
  CypherDateTime(CalendarDate date, uint64_t nanos, int32_t offset_secs, ZoneName tz_name = {})
      : date(date), offset_secs(offset_secs), nanos(nanos), tz_name(std::move(tz_name)) {}

  CalendarDate date;
  int32_t offset_secs = 0;
  uint64_t nanos = 0;
  ZoneName tz_name;

  // Field-wise identity (the same instant at another offset differs); the
  // query language's equality of instants is elsewhere.
  friend bool operator==(const CypherDateTime&, const CypherDateTime&) = default;
};

// Calendar months, days and nanoseconds, each independent: no component is
// normalised into another, and their signs may differ.
struct CypherDuration {
  int64_t months = 0;
  int64_t days = 0;
  int64_t nanos = 0;
  friend constexpr bool operator==(const CypherDuration&, const CypherDuration&) = default;
};

}  // namespace cypher
