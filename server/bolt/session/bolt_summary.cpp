/*
 * Builds the metadata maps that close a result, from the counters and timings gathered while the
 * query ran. counter_entries is the shared step: it walks the counter table, drops the zeros and
 * hands its map to both summaries. discard_success only nests that map, while pull_success also
 * spreads it over the top level and adds the timings, the database and the entries that depend on
 * the session's state.
 */
#include "server/bolt/session/bolt_summary.h"

#include <utility>

#include "server/bolt/values/to_bolt.h"
#include "server/statement/counters.h"

namespace server::bolt::session::bolt_summary {

namespace {

using wire::BoltMap;
using wire::BoltValue;

double seconds(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; }

}  // namespace

int64_t whole_ms(std::chrono::nanoseconds d) {
  // The sign is tested on the nanoseconds: -1,500,000 ns gives 0 rather than -1, and 2,999,999 ns
  // gives 2.
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

BoltMap counter_entries(const cypher::executor::QueryStats& stats) {
  BoltMap out;
  for (const statement::Counter& counter : statement::kCounters)
    if (const uint64_t value = stats.*counter.value; value != 0)
      out.emplace_back(std::string(counter.bolt_name), BoltValue(static_cast<int64_t>(value)));
  return out;
}

BoltMap discard_success(const cypher::executor::QueryStats& stats) {
  BoltMap out;
  out.emplace_back("has_more", false);
  if (BoltMap counters = counter_entries(stats); !counters.empty())
    out.emplace_back("stats", std::move(counters));
  return out;
}

BoltMap pull_success(const PendingResult& result, uint8_t version_major, bool in_transaction,
                     const std::optional<std::string>& last_bookmark) {
  BoltMap counters = counter_entries(result.stats);
  BoltMap out;
  // Every summary is built once: room for all its entries at once.
  out.reserve(12 + 2 * counters.size());
  out.emplace_back("has_more", false);
  out.emplace_back("t_last", whole_ms(std::chrono::steady_clock::now() - result.started));
  out.emplace_back("type", std::string(cypher::executor::query_type_text(result.query_type)));
  // The flat entries are copied before the next line moves the map into "stats"; in the other
  // order this loop would read a moved-from map.
  for (const auto& entry : counters) out.push_back(entry);
  if (!counters.empty()) out.emplace_back("stats", std::move(counters));
  out.emplace_back("parsing_time", seconds(result.parsing_time));
  out.emplace_back("planning_time", seconds(result.planning_time));
  out.emplace_back("plan_execution_time", seconds(result.execution_time));
  out.emplace_back("db", result.database_name);
  if (!in_transaction && last_bookmark) out.emplace_back("bookmark", *last_bookmark);
  // A plan that cannot be converted for this version is left out, and the summary is still sent.
  if (result.plan_description)
    if (auto profile = values::to_bolt_value(*result.plan_description, version_major))
      out.emplace_back("profile", std::move(*profile));
  if (result.stats.any()) out.emplace_back("contains_updates", true);
  return out;
}

}  // namespace server::bolt::session::bolt_summary
