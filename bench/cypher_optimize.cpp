// optimize() time on planned queries (planning runs once, outside the timed
// loop; each iteration optimises a fresh copy of the plan, the copy
// included): products of n unconnected parts with predicates between
// neighbours (exhaustive join ordering up to 8 inputs, greedy from 9), and
// n nested WITH DISTINCT over a traversal (one walk: time should grow
// linearly with n). The graph is an in-memory store with 1,000 nodes over
// ten labels and statistics. Writes no files.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/graph/store.h"
#include "cypher/optimizer/optimize.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"

namespace {

using cypher::planner::LogicalPlan;

// MATCH (a0:L0), (a1:L1), ... WHERE a0.x < a1.x AND a1.x < a2.x ... RETURN a0
std::string join_of(int64_t n) {
  std::string s = "MATCH ";
  for (int64_t i = 0; i < n; ++i)
    s += (i > 0 ? ", (a" : "(a") + std::to_string(i) + ":L" + std::to_string(i % 10) + ")";
  for (int64_t i = 1; i < n; ++i)
    s += (i > 1 ? " AND a" : " WHERE a") + std::to_string(i - 1) + ".x < a" + std::to_string(i) + ".x";
  return s + " RETURN a0";
}

// MATCH (a)-[:T*]->(b) WITH DISTINCT b ... (n times) RETURN b
std::string nested_distinct(int64_t n) {
  std::string s = "MATCH (a:L0)-[:T*]->(b) ";
  for (int64_t i = 0; i < n; ++i) s += "WITH DISTINCT b ";
  return s + "RETURN b";
}

const core::graph::GraphStore& graph() {
  static const core::graph::GraphStore* store = [] {
    auto* g = new core::graph::GraphStore();
    for (int i = 0; i < 1000; ++i) {
      const std::string label = "L" + std::to_string(i % (i < 500 ? 2 : 10));
      const std::string_view labels[] = {label};
      (void)g->create_node(labels, {});
    }
    g->analyze_statistics({});
    return g;
  }();
  return *store;
}

LogicalPlan planned(const std::string& text) {
  auto parsed = cypher::parser::parse(text);
  auto analysis = cypher::semantic::analyze(parsed->statement, {});
  return *cypher::planner::plan_statement(parsed->statement, *analysis, cypher::planner::IndexCatalog());
}

void run(benchmark::State& state, const std::string& text) {
  const LogicalPlan plan = planned(text);
  const cypher::planner::IndexCatalog catalog;
  for (auto _ : state) {
    LogicalPlan out = cypher::optimizer::optimize(plan.clone(), graph(), catalog);
    benchmark::DoNotOptimize(out);
  }
  state.SetComplexityN(state.range(0));
}

void BM_OptimizeJoin(benchmark::State& state) { run(state, join_of(state.range(0))); }
BENCHMARK(BM_OptimizeJoin)->DenseRange(2, 10)->Unit(benchmark::kMicrosecond);

void BM_OptimizeNestedDistinct(benchmark::State& state) { run(state, nested_distinct(state.range(0))); }
BENCHMARK(BM_OptimizeNestedDistinct)
    ->Arg(10)
    ->Arg(30)
    ->Arg(100)
    ->Arg(300)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
