#pragma once

// The metadata of the SUCCESS that ends a result: "has_more" false,
// "t_last", "type", each update counter that is not zero under its dashed
// key, the same counters again under "stats" (current drivers read them
// there), "parsing_time", "planning_time", "plan_execution_time" (seconds
// as floats), "db", "bookmark" (outside an explicit transaction, once the
// session has committed), "profile" (with a plan description) and
// "contains_updates" (when a counter is not zero). Pure.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "server/bolt/session/bolt_session.h"
#include "server/bolt/wire/bolt_value.h"

namespace server::bolt::session::bolt_summary {

// Whole milliseconds of `d`, rounded toward zero; 0 when it is negative.
[[nodiscard]] int64_t whole_ms(std::chrono::nanoseconds d);

// The counters that are not zero, dashed keys in the clients' order.
[[nodiscard]] wire::BoltMap counter_entries(const cypher::executor::QueryStats& stats);

// The SUCCESS of a DISCARD that ends a result: "has_more" false, and the
// counters that are not zero under "stats" (drivers take a discarded
// result's summary from it).
[[nodiscard]] wire::BoltMap discard_success(const cypher::executor::QueryStats& stats);

[[nodiscard]] wire::BoltMap pull_success(const PendingResult& result, uint8_t version_major,
                                         bool in_transaction,
                                         const std::optional<std::string>& last_bookmark);

}  // namespace server::bolt::session::bolt_summary
