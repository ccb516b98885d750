#pragma once

// The IANA time-zone database, embedded in the program at build time (see
// cypher/CMakeLists.txt), so that named zones resolve on a machine without a
// zoneinfo folder. Every zone and link name of the release is known, matched
// byte for byte and case-sensitively.
//
// Safe to call from any thread. A zone is read from its embedded TZif form at
// its first use and lives until the process ends.

#include <string_view>
#include <vector>

#include "cypher/temporal/time_zone.h"

namespace cypher::temporal {

// The zone of exactly that name, or null when the database has none.
[[nodiscard]] const TimeZone* find_zone(std::string_view name);

// The database release ("2025b").
[[nodiscard]] std::string_view zone_database_release();

// Every zone and link name, in byte-wise order.
[[nodiscard]] std::vector<std::string_view> zone_names();

}  // namespace cypher::temporal
