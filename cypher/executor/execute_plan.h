#pragma once

// Plan execution: one optimised plan against a graph handle, into a
// QueryResult. Gives every variable and column of the plan a slot, runs it
// (operators/pipeline_par/plan_run.h chooses how), classifies the query,
// copies its update counters and turns rows into records of full values.
//
// All of it runs on the calling thread, which must be bound to the query's
// context (query_scope.h): parameters, deadline and counters are read from
// there.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/executor/query_result.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/pipeline_par/plan_run.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// Runs `plan` against `graph` and answers its result; the plan is only read.
[[nodiscard]] QueryExpected<QueryResult> execute_plan(const planner::LogicalPlan& plan,
                                                      core::graph::GraphAccess& graph);

// The query type of a plan that has run, with the counters it changed: a
// read plan that still changed a counter counts as a write.
[[nodiscard]] QueryType classify_run(const planner::LogicalPlan& plan, const QueryStats& stats);
// The query type of a plan that has not run (EXPLAIN, prepared queries).
[[nodiscard]] QueryType classify_plan(const planner::LogicalPlan& plan);

// The counters the query bound to the calling thread has changed so far
// (all zero between queries).
[[nodiscard]] QueryStats current_stats();

// The slot of each column in `ctx`, in column order; absent for a column
// whose name has no slot (its value reads as null in every record).
[[nodiscard]] std::vector<std::optional<size_t>> column_slots(std::span<const std::string> columns,
                                                              const operators::ExecContext& ctx);

// The record of one row: per column, the value of its slot with every node
// and relationship reference resolved to its full value (null for a column
// without a slot); columns of one name both get their slot's value.
// Consumes the row.
[[nodiscard]] Record frame_to_record(frame::Frame frame, std::span<const std::optional<size_t>> slots,
                                     const core::graph::GraphAccess& graph);

// `value` with every node and relationship reference in it, at any depth of
// lists, maps and paths, replaced by the full value read through `graph`: a
// node that cannot be read becomes null, a relationship that cannot be read
// keeps its id, ends and type name without properties.
[[nodiscard]] CypherValue materialize_value(CypherValue value, const core::graph::GraphAccess& graph);

}  // namespace cypher::executor
