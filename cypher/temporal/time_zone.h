#pragma once

// TimeZone: one zone of the IANA time-zone database, read from its compiled
// TZif form (RFC 8536, version 2 or later): the offsets of its transitions
// and the footer rule that continues them past the last one. Answers the
// offset at an instant and the offsets under which a local wall-clock time
// exists.
//
// Immutable once read; safe to share between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/temporal/tz_rule.h"

namespace cypher::temporal {

class TimeZone {
 public:
  // Reads a whole TZif file, checking every count, index and offset against
  // the bytes; the error text says what is wrong. Refused besides malformed
  // files: version 1 files (no 64-bit data), leap-second tables, and offsets
  // of a day or more.
  [[nodiscard]] static std::expected<TimeZone, std::string> from_tzif(std::string_view bytes);

  // The period holding `utc` (seconds since the UNIX epoch): between two
  // transitions, or one of the footer rule's spans after the last. Instants
  // beyond kZoneSecondsLimit count as at the limit.
  [[nodiscard]] ZonePeriod period_at(int64_t utc) const;
  [[nodiscard]] int32_t offset_at(int64_t utc) const { return period_at(utc).offset; }

  // The local wall-clock second `local` (seconds since 1970-01-01T00:00 on
  // the local clock) exists under `count` offsets: 0 in a gap where the
  // clocks jump forward, 2 in an overlap where they fall back, else 1 with
  // that `offset`.
  struct LocalOffsets {
    int count = 0;
    int32_t offset = 0;  // the first one found when count > 0
  };
  [[nodiscard]] LocalOffsets offsets_at_local(int64_t local) const;

 private:
  TimeZone() = default;

  std::vector<int64_t> transitions_;  // strictly ascending UTC seconds
  std::vector<int32_t> offsets_;      // the offset from each transition on
  int32_t initial_offset_ = 0;        // before the first transition
  std::optional<TzRule> rule_;        // after the last transition
};

}  // namespace cypher::temporal
