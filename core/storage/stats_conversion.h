#pragma once

// Between the store's statistics and their archived form. The record lists
// each map's entries in name order, so the same statistics always archive to
// the same bytes. A record from a file that names an entry twice keeps the
// last one.

#include "core/graph/stats.h"
#include "core/storage/stats_record.h"

namespace core::storage {

[[nodiscard]] StatsRecord to_stats_record(const graph::GraphStats& stats);
[[nodiscard]] graph::GraphStats from_stats_record(const StatsRecord& record);

}  // namespace core::storage
