#include "cypher/temporal/zone_database.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <mutex>
#include <optional>

#include "cypher/temporal/tz_tables.h"  // generated

namespace cypher::temporal {

namespace {

constexpr size_t kFileCount = std::size(tz_tables::kFiles);

// The zones read so far, one slot per distinct file (links share their
// target's). A file that does not read stays empty, and its names unknown;
// a test reads every one of them.
struct Zones {
  std::array<std::once_flag, kFileCount> read;
  std::array<std::optional<TimeZone>, kFileCount> zones;
};

Zones& zones() {
  static Zones z;
  return z;
}

}  // namespace

const TimeZone* find_zone(std::string_view name) {
  const auto& names = tz_tables::kNames;
  const auto* it =
      std::lower_bound(std::begin(names), std::end(names), name,
                       [](const tz_tables::NamedZone& z, std::string_view n) { return z.name < n; });
  if (it == std::end(names) || it->name != name) return nullptr;
  Zones& z = zones();
  const size_t file = it->file;
  std::call_once(z.read[file], [&] {
    if (auto zone = TimeZone::from_tzif(tz_tables::kFiles[file])) z.zones[file].emplace(std::move(*zone));
  });
  return z.zones[file] ? &*z.zones[file] : nullptr;
}

std::string_view zone_database_release() { return tz_tables::kRelease; }

std::vector<std::string_view> zone_names() {
  std::vector<std::string_view> out;
  for (const auto& z : tz_tables::kNames) out.push_back(z.name);
  return out;
}

}  // namespace cypher::temporal
