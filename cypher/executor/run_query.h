#pragma once

// The door through which the servers run Cypher in one call: parse, check,
// plan, optimise, then execute or describe one statement against any graph
// handle (a read or write transaction, the unregistered read view, or a
// store). Execution runs on the calling thread (parallel modes fan out to
// the work-stealing pool from there). Beginning, committing and rolling back
// transactions is the caller's business: nothing here commits.
//
// Each call opens a QueryScope (query_scope.h): the query gets a fresh
// context with a copy of `params` and the thread's deadline, and the context
// is gone again when the call returns, on every path.

#include <chrono>
#include <string_view>

#include "core/graph/graph_access.h"
#include "cypher/executor/query_result.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/value_map.h"

namespace cypher::executor {

struct QueryOptions {
  // Whether the plan goes through the optimizer (tests compare both).
  bool optimize = true;
};

struct TimedQueryResult {
  QueryResult result;
  std::chrono::nanoseconds parse_time{0};  // parsing and the semantic checks
  std::chrono::nanoseconds plan_time{0};   // index catalog, planning, optimisation
  std::chrono::nanoseconds exec_time{0};   // execution, description, or both
};

// The result of the statement, or the error of the stage that failed
// (parsing, checking, planning or execution), unchanged.
[[nodiscard]] QueryExpected<QueryResult> run_query(core::graph::GraphAccess& graph, std::string_view text,
                                                   const ValueMap& params, QueryOptions options = {});

// The same with the time each phase took.
[[nodiscard]] QueryExpected<TimedQueryResult> run_query_timed(core::graph::GraphAccess& graph,
                                                              std::string_view text, const ValueMap& params,
                                                              QueryOptions options = {});

// A statement planned and ready to run.
struct PlannedStatement {
  planner::LogicalPlan plan;
  parser::ExplainMode mode = parser::ExplainMode::Normal;
};

// The time each step of plan_query took.
struct PlanningTimes {
  std::chrono::nanoseconds parse{0};  // parsing and the checks
  std::chrono::nanoseconds catalog{0};
  std::chrono::nanoseconds planner{0};
  std::chrono::nanoseconds optimizer{0};
  std::chrono::nanoseconds classify{0};  // filled by callers that classify
};

// Parses, checks, plans and optimises `text` against the indexes and
// statistics `graph` shows; runs nothing. The caller's thread must be bound
// to the query's context (the parameters are read from there). With
// `times`, the steps are timed.
[[nodiscard]] QueryExpected<PlannedStatement> plan_query(const core::graph::GraphAccess& graph,
                                                         std::string_view text, QueryOptions options,
                                                         PlanningTimes* times = nullptr);

// Runs a planned statement by its mode: executes it, describes it (EXPLAIN:
// no columns, no rows, zero counters, the query type of the plan), or both
// (PROFILE: the result of the run with the description made before it; a
// failed run answers its error alone). The thread must be bound to the
// query's context.
[[nodiscard]] QueryExpected<QueryResult> run_planned(const planner::LogicalPlan& plan,
                                                     parser::ExplainMode mode,
                                                     core::graph::GraphAccess& graph);

}  // namespace cypher::executor
