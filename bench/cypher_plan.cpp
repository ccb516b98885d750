// Planning time (semantic::analyze's scopes in, plan_statement's plan out)
// for a table of query shapes, each at growing sizes: planning should grow
// linearly with the statement. Parsing and the checks run once, outside the
// timed loop; an end-to-end variant times parse, check and plan together.
// Writes no files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "cypher/parser/parse.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"

namespace {

using Shape = std::function<std::string(int64_t)>;

// MATCH (n) WITH DISTINCT n ... (n times) RETURN n
std::string nested_with_distinct(int64_t n) {
  std::string s = "MATCH (n:L)-[:R]->(m) ";
  for (int64_t i = 0; i < n; ++i) s += "WITH DISTINCT n, m ";
  return s + "RETURN n, m";
}

// RETURN n.p0 AS c0, ... (n items)
std::string wide_return(int64_t n) {
  std::string s = "MATCH (n) RETURN ";
  for (int64_t i = 0; i < n; ++i)
    s += (i > 0 ? ", n.p" : "n.p") + std::to_string(i) + " AS c" + std::to_string(i);
  return s;
}

// n grouping keys, one aggregate written first, ORDER BY on the aggregate
// and the last key.
std::string wide_aggregation(int64_t n) {
  std::string s = "MATCH (n) RETURN count(*) AS total";
  for (int64_t i = 0; i < n; ++i) s += ", n.p" + std::to_string(i) + " AS c" + std::to_string(i);
  return s + " ORDER BY total, n.p" + std::to_string(n - 1);
}

// (a0)-[:R]->(a1)-[:R]->... with labels and property maps: n hops. Each
// expansion lists the relationships before it, so this one grows with n^2.
std::string long_chain(int64_t n) {
  std::string s = "MATCH (a0:L {k: 0})";
  for (int64_t i = 1; i <= n; ++i)
    s += "-[:R]->(a" + std::to_string(i) + ":L {k: " + std::to_string(i) + "})";
  return s + " RETURN a0";
}

// n MATCH clauses, each joined to the one before through a bound node.
std::string many_matches(int64_t n) {
  std::string s = "MATCH (a0) ";
  for (int64_t i = 1; i <= n; ++i)
    s += "MATCH (a" + std::to_string(i - 1) + ")-[:R]->(a" + std::to_string(i) + ") WHERE a" +
         std::to_string(i) + ".x > 1 ";
  return s + "RETURN 1 AS one";
}

void BM_Plan(benchmark::State& state, const Shape& shape) {
  const std::string text = shape(state.range(0));
  auto parsed = cypher::parser::parse(text);
  auto analysis = parsed ? cypher::semantic::analyze(parsed->statement, {}) : std::unexpected(parsed.error());
  if (!analysis) {
    state.SkipWithError(analysis.error().message().c_str());
    return;
  }
  const cypher::planner::IndexCatalog catalog;
  for (auto _ : state) {
    auto plan = cypher::planner::plan_statement(parsed->statement, *analysis, catalog);
    if (!plan) std::abort();
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
}

void BM_ParseCheckPlan(benchmark::State& state, const Shape& shape) {
  const std::string text = shape(state.range(0));
  const cypher::planner::IndexCatalog catalog;
  for (auto _ : state) {
    auto parsed = cypher::parser::parse(text);
    if (!parsed) std::abort();
    auto analysis = cypher::semantic::analyze(parsed->statement, {});
    if (!analysis) std::abort();
    auto plan = cypher::planner::plan_statement(parsed->statement, *analysis, catalog);
    if (!plan) std::abort();
    benchmark::DoNotOptimize(plan);
  }
  state.SetComplexityN(state.range(0));
}

BENCHMARK_CAPTURE(BM_Plan, nested_with_distinct, Shape(nested_with_distinct))
    ->Arg(30)
    ->Arg(300)
    ->Arg(3000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Plan, wide_return, Shape(wide_return))
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_Plan, wide_aggregation, Shape(wide_aggregation))
    ->Arg(50)
    ->Arg(500)
    ->Arg(5000)
    ->Complexity(benchmark::oN);
// The planner refuses parts longer than 512 relationships.
BENCHMARK_CAPTURE(BM_Plan, long_chain, Shape(long_chain))
    ->Arg(8)
    ->Arg(64)
    ->Arg(512)
    ->Complexity(benchmark::oNSquared);
BENCHMARK_CAPTURE(BM_Plan, many_matches, Shape(many_matches))
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(BM_ParseCheckPlan, nested_with_distinct, Shape(nested_with_distinct))->Arg(30);
BENCHMARK_CAPTURE(BM_ParseCheckPlan, wide_return, Shape(wide_return))->Arg(500);

}  // namespace
