#pragma once

// The update counters of a statement's result under the names the
// transports give them, in one table: a row per counter, in the order Bolt
// summaries list them ("nodes-created", ...). HTTP answers list the data
// counters ("nodes_created", ...; not the schema ones) in byte order of
// their names.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cypher/executor/query_result.h"

namespace server::statement {

struct Counter {
  std::string_view bolt_name;
  // Empty for a counter HTTP answers leave out.
  std::string_view http_name;
  uint64_t cypher::executor::QueryStats::*value;
};

using Stats = cypher::executor::QueryStats;

inline constexpr Counter kCounters[] = {
    {"nodes-created", "nodes_created", &Stats::nodes_created},
    {"nodes-deleted", "nodes_deleted", &Stats::nodes_deleted},
    {"relationships-created", "relationships_created", &Stats::relationships_created},
    {"relationships-deleted", "relationships_deleted", &Stats::relationships_deleted},
    {"properties-set", "properties_set", &Stats::properties_set},
    {"labels-added", "labels_added", &Stats::labels_added},
    {"labels-removed", "labels_removed", &Stats::labels_removed},
    {"indexes-added", "", &Stats::indexes_added},
    {"indexes-removed", "", &Stats::indexes_removed},
    {"constraints-added", "", &Stats::constraints_added},
    {"constraints-removed", "", &Stats::constraints_removed},
};

static_assert(std::size(kCounters) * sizeof(uint64_t) == sizeof(Stats), "a counter without its row");

// kCounters' rows that HTTP answers list, in byte order of http_name.
inline constexpr auto kHttpCounters = [] {
  constexpr size_t n =
      std::ranges::count_if(kCounters, [](const Counter& c) { return !c.http_name.empty(); });
  std::array<Counter, n> out{};
  std::ranges::copy_if(kCounters, out.begin(), [](const Counter& c) { return !c.http_name.empty(); });
  std::ranges::sort(out, {}, &Counter::http_name);
  return out;
}();

}  // namespace server::statement
