/*
 * Takes a query from text to result: parse and check, plan and optimise, then run or describe the
 * plan. run_query and run_query_timed do all of it under one QueryScope, so planning and execution
 * share the same parameters and deadline. prepare_normalized starts from a statement already
 * parsed and analysed and stops at the plan. plan_query and run_planned open no scope themselves
 * and work within the one their caller holds. The deadline is checked between the planning steps,
 * and the first error ends the query.
 */
#include "cypher/executor/run_query.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/util/try.h"
#include "cypher/eval/query_state.h"
#include "cypher/executor/describe_plan.h"
#include "cypher/executor/execute_plan.h"
#include "cypher/executor/prepare_normalized.h"
#include "cypher/executor/query_scope.h"
#include "cypher/operators/pipeline_par/plan_run.h"
#include "cypher/optimizer/optimize.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"

namespace cypher::executor {

namespace {

using core::graph::GraphAccess;
using planner::LogicalPlan;

struct CheckedStatement {
  parser::ParsedStatement parsed;
  semantic::Analysis analysis;
};

// The clauses of the longest single query of `statement` and its UNIONs:
// each adds at least one operator to the chain of the plan.
size_t clause_depth(const ast::Statement& statement) {
  // Other kinds of statement count as 0 and so pass check_depth; their plans still meet
  // check_plan_depth in plan_checked.
  const auto* query = std::get_if<ast::Statement::Query>(&statement.value);
  if (query == nullptr) return 0;
  auto clauses = [](const ast::SingleQuery& single) {
    size_t n = single.final_part.clauses.size() + (single.final_part.return_clause ? 1 : 0);
    for (const ast::QueryPart& part : single.parts) n += part.clauses.size() + 1;
    return n;
  };
  // UNION branches lie side by side, so only the deepest counts, plus one for each UNION. A part
  // of 2 clauses and a final part of 1 clause with a RETURN give 3 + 2 = 5; a UNION with a query
  // that counts 3 keeps the maximum at 5 and makes the total 6.
  size_t deepest = clauses(query->first);
  for (const ast::QueryUnion& u : query->unions) deepest = std::max(deepest, clauses(u.query));
  return deepest + query->unions.size();
}

// The checks and the planner take time in the number of clauses and names,
// so a statement that could never run (its plan would nest deeper than any
// plan runs) is refused before them, and the deadline is read between the
// steps.
QueryExpected<void> check_depth(const ast::Statement& statement) {
  // A count equal to the limit still passes. Since a clause may add more than one operator, this
  // is only a lower bound, and the finished plan is measured again in plan_checked.
  if (clause_depth(statement) > operators::pipeline_par::kMaxPlanDepth)
    return std::unexpected(QueryError::semantic(fmt::format(
        "query too complex: its plan nests more than {} operators", operators::pipeline_par::kMaxPlanDepth)));
  return {};
}

QueryExpected<CheckedStatement> parse_and_check(std::string_view text, const ValueMap& params) {
  parser::ParsedStatement parsed = TRY(parser::parse(text));
  TRY(operators::check_query_deadline());
  TRY(check_depth(parsed.statement));
  semantic::Analysis analysis = TRY(semantic::analyze(parsed.statement, params));
  TRY(operators::check_query_deadline());
  return CheckedStatement{std::move(parsed), std::move(analysis)};
}

// Clamped at both ends: an end before the start gives 0 instead of a wrapped difference (5 to 3
// would be 2^64 - 2), and a difference above INT64_MAX is capped so the cast cannot turn negative.
std::chrono::nanoseconds since(uint64_t start, uint64_t end) {
  return std::chrono::nanoseconds(
      end > start ? static_cast<int64_t>(std::min<uint64_t>(end - start, INT64_MAX)) : 0);
}

// Without `times` the clock is not read at all. With it, the three durations are written only once
// every step has succeeded, and times->parse is left to the caller.
QueryExpected<LogicalPlan> plan_checked(const GraphAccess& graph, const parser::ParsedStatement& parsed,
                                        const semantic::Analysis& analysis, QueryOptions options,
                                        PlanningTimes* times = nullptr) {
  using core::platform::clock::monotonic_nanos;
  const uint64_t t0 = times != nullptr ? monotonic_nanos() : 0;
  const planner::IndexCatalog catalog = planner::index_catalog(graph);
  const uint64_t t1 = times != nullptr ? monotonic_nanos() : 0;
  LogicalPlan plan = TRY(planner::plan_statement(parsed.statement, analysis, catalog));
  // Comes before the optimiser, so that only a plan within the depth limit is handed to it.
  TRY(operators::pipeline_par::check_plan_depth(plan));
  TRY(operators::check_query_deadline());
  const uint64_t t2 = times != nullptr ? monotonic_nanos() : 0;
  // The one catalog read above serves both planner and optimiser, so they choose among the same
  // indexes.
  if (options.optimize) plan = optimizer::optimize(std::move(plan), graph, catalog);
  TRY(operators::check_query_deadline());
  if (times != nullptr) {
    const uint64_t t3 = monotonic_nanos();
    times->catalog = since(t0, t1);
    times->planner = since(t1, t2);
    times->optimizer = since(t2, t3);
  }
  return plan;
}

}  // namespace

QueryExpected<PlannedStatement> plan_query(const GraphAccess& graph, std::string_view text,
                                           QueryOptions options, PlanningTimes* times) {
  return frame::guard_allocations([&]() -> QueryExpected<PlannedStatement> {
    using core::platform::clock::monotonic_nanos;
    const uint64_t t0 = times != nullptr ? monotonic_nanos() : 0;
    // The parameters come from the query state already in place rather than from an argument, so
    // the caller has to open its QueryScope first, as run_query does.
    const CheckedStatement checked = TRY(parse_and_check(text, eval::query_params()));
    if (times != nullptr) times->parse = since(t0, monotonic_nanos());
    LogicalPlan plan = TRY(plan_checked(graph, checked.parsed, checked.analysis, options, times));
    return PlannedStatement{std::move(plan), checked.parsed.mode};
  });
}

QueryExpected<PreparedQuery> prepare_normalized(const GraphAccess& view,
                                                const semantic::NormalizedQuery& normalized,
                                                const ValueMap& params, QueryOptions options) {
  return frame::guard_allocations([&]() -> QueryExpected<PreparedQuery> {
    // Opened before the first deadline check, because the scope's context is what takes over the
    // thread's deadline.
    QueryScope scope(params);
    // What parse_and_check does after the parse and the checks.
    TRY(operators::check_query_deadline());
    TRY(check_depth(normalized.parsed.statement));
    PlanningTimes times;
    // Fills the catalog, planner and optimiser times. times.parse is not set here, since the
    // statement arrives already parsed.
    LogicalPlan plan = TRY(plan_checked(view, normalized.parsed, normalized.analysis, options, &times));
    return finish_prepared(PlannedStatement{std::move(plan), normalized.parsed.mode}, times);
  });
}

QueryExpected<QueryResult> run_planned(const LogicalPlan& plan, parser::ExplainMode mode,
                                       GraphAccess& graph) {
  return frame::guard_allocations([&]() -> QueryExpected<QueryResult> {
    switch (mode) {
      case parser::ExplainMode::Normal:
        return execute_plan(plan, graph);
      // The plan is not executed, so columns and rows stay empty and the query type has to come
      // from classifying the plan.
      case parser::ExplainMode::Explain: {
        QueryResult result;
        result.plan = describe_plan(plan);
        result.query_type = classify_plan(plan);
        return result;
      }
      case parser::ExplainMode::Profile: {
        // Described before the run and attached after it, so the description reflects the plan
        // alone; if execution fails, the error is returned and the description dropped.
        CypherValue description = describe_plan(plan);
        QueryResult result = TRY(execute_plan(plan, graph));
        result.plan = std::move(description);
        return result;
      }
    }
    VERIFY_NOT_REACHED();
  });
}

QueryExpected<QueryResult> run_query(GraphAccess& graph, std::string_view text, const ValueMap& params,
                                     QueryOptions options) {
  return frame::guard_allocations([&]() -> QueryExpected<QueryResult> {
    QueryScope scope(params);
    // `planned` owns the plan that run_planned takes by reference, so it has to stay alive until
    // the result is returned.
    PlannedStatement planned = TRY(plan_query(graph, text, options));
    return run_planned(planned.plan, planned.mode, graph);
  });
}

QueryExpected<TimedQueryResult> run_query_timed(GraphAccess& graph, std::string_view text,
                                                const ValueMap& params, QueryOptions options) {
  return frame::guard_allocations([&]() -> QueryExpected<TimedQueryResult> {
    using core::platform::clock::monotonic_nanos;
    QueryScope scope(params);
    TimedQueryResult timed;
    const uint64_t t0 = monotonic_nanos();
    // Calls the two planning steps directly instead of plan_query, to read the clock between them.
    // Readings of 100, 130, 200 and 500 ns give a parse time of 30, a plan time of 70 and an
    // execution time of 300. The parse time includes the semantic checks, the plan time the index
    // catalog and the optimiser.
    const CheckedStatement checked = TRY(parse_and_check(text, params));
    const uint64_t t1 = monotonic_nanos();
    LogicalPlan plan = TRY(plan_checked(graph, checked.parsed, checked.analysis, options));
    const uint64_t t2 = monotonic_nanos();
    timed.result = TRY(run_planned(plan, checked.parsed.mode, graph));
    const uint64_t t3 = monotonic_nanos();
    timed.parse_time = since(t0, t1);
    timed.plan_time = since(t1, t2);
    timed.exec_time = since(t2, t3);
    return timed;
  });
}

}  // namespace cypher::executor
