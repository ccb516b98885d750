// Variable-length expansion of 1 to 3 hops: from each start node of a
// 100,000-node graph where every node has three outgoing relationships to
// pseudo-random nodes (so 39 paths per start), every path is enumerated.
// Items per second are start nodes per second on one thread; the counter
// "paths/s" counts enumerated paths. The same walk through the row
// interpreter (MATCH (n)-[*1..3]->(m) from a row binding n, as a subquery
// runs it) adds the cost of rows keyed by name.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/graph/store.h"
#include "cypher/operators/var_length_paths.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/row_interpreter/run_plan_rows.h"
#include "cypher/semantic/analyze.h"

namespace {

constexpr size_t kNodes = 100'000;
constexpr size_t kOutDegree = 3;

struct Graph {
  Graph() {
    for (size_t i = 0; i < kNodes; ++i) ids.push_back(store.create_node({}, core::PropertyMap()).value());
    uint64_t state = 42;
    for (size_t i = 0; i < kNodes; ++i)
      for (size_t k = 0; k < kOutDegree; ++k) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        (void)store.create_edge(ids[i], ids[(state >> 33) % kNodes], "T", core::PropertyMap()).value();
      }
  }
  core::graph::GraphStore store;
  std::vector<core::NodeId> ids;
};

Graph& graph() {
  static Graph* g = new Graph();
  return *g;
}

void BM_VarLengthOneToThree(benchmark::State& state) {
  Graph& g = graph();
  size_t next = 0;
  uint64_t paths = 0;
  for (auto _ : state) {
    auto found =
        cypher::operators::var_length_paths(g.store, g.ids[next], core::graph::Direction::Outgoing, {}, 1, 3);
    paths += found->size();
    benchmark::DoNotOptimize(found);
    next = (next + 1) % kNodes;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["paths/s"] = benchmark::Counter(static_cast<double>(paths), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VarLengthOneToThree);

void BM_RowInterpreterOneToThree(benchmark::State& state) {
  Graph& g = graph();
  auto parsed = cypher::parser::parse("MATCH (n)-[*1..3]->(m) RETURN m");
  auto analysis = cypher::semantic::analyze(parsed->statement, {});
  const cypher::planner::LogicalPlan plan =
      cypher::planner::plan_statement(parsed->statement, *analysis, cypher::planner::IndexCatalog{}).value();
  size_t next = 0;
  uint64_t paths = 0;
  for (auto _ : state) {
    cypher::ValueMap row;
    row.emplace("n", cypher::CypherValue(g.ids[next]));
    auto rows = cypher::row_interpreter::run_plan_rows(plan, row, g.store);
    paths += rows->size();
    benchmark::DoNotOptimize(rows);
    next = (next + 1) % kNodes;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["paths/s"] = benchmark::Counter(static_cast<double>(paths), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RowInterpreterOneToThree);

}  // namespace
