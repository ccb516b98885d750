// Grouping by a long list that every row shares: a graph of 4 groups of
// 10,000 :N nodes (property g = 10000, 20000, 30000, 40000) and 10,000 R
// relationships between them, then
//
// - OneList: MATCH (n {g: 10000}) WITH collect(n) AS nodes
//            MATCH ()-[r]->() RETURN nodes, collect(r)
//   (one 10,000-item list, the grouping key of 10,000 rows)
// - FourLists: the same grouped by each group's list, 40,000 rows
// - Sizes: RETURN size(nodes), count(r) over the same rows, the cost
//   without the list as a key
//
// under a read transaction, as a server runs them. Writes no files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("%s failed\n", what);
    std::abort();
  }
}

constexpr int64_t kGroups = 4;
constexpr int64_t kGroupNodes = 10'000;
constexpr int64_t kEdges = 10'000;

core::tx::TxManager& manager() {
  static core::tx::TxManager* m = [] {
    core::graph::GraphStore store;
    const std::vector<std::string_view> labels{"N"};
    std::vector<core::NodeId> ids;
    for (int64_t g = 1; g <= kGroups; ++g)
      for (int64_t i = 0; i < kGroupNodes; ++i) {
        core::PropertyMap props(std::vector<core::PropertyMap::Entry>{{"g", g * 10'000}, {"i", i}});
        auto id = store.create_node(labels, std::move(props));
        check(id.has_value(), "create_node");
        ids.push_back(*id);
      }
    for (int64_t e = 0; e < kEdges; ++e) {
      const size_t from = static_cast<size_t>((e * 7919) % static_cast<int64_t>(ids.size()));
      const size_t to = static_cast<size_t>((e * 104729 + 1) % static_cast<int64_t>(ids.size()));
      check(store.create_edge(ids[from], ids[to], "R", core::PropertyMap{}).has_value(), "create_edge");
    }
    return new core::tx::TxManager(std::move(store));
  }();
  return *m;
}

void run(benchmark::State& state, const char* text, size_t rows) {
  core::tx::TxManager& m = manager();
  for (auto _ : state) {
    auto tx = m.begin_read();
    check(tx.has_value(), "begin_read");
    auto result = cypher::executor::run_query(*tx, text, {});
    check(result.has_value() && result->rows.size() == rows, text);
    benchmark::DoNotOptimize(result);
  }
}

void BM_OneList(benchmark::State& state) {
  run(state, "MATCH (n {g: 10000}) WITH collect(n) AS nodes MATCH ()-[r]->() RETURN nodes, collect(r)", 1);
}
BENCHMARK(BM_OneList)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FourLists(benchmark::State& state) {
  run(state, "MATCH (n) WITH n.g AS g, collect(n) AS nodes MATCH ()-[r]->() RETURN nodes, count(r) AS c",
      kGroups);
}
BENCHMARK(BM_FourLists)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Sizes(benchmark::State& state) {
  run(state, "MATCH (n {g: 10000}) WITH collect(n) AS nodes MATCH ()-[r]->() RETURN size(nodes), count(r)",
      1);
}
BENCHMARK(BM_Sizes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
