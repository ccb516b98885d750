// Explicit transactions on a small and a large graph: 1,000 nodes with 5,000
// relationships, and 1,000,000 nodes with 5,000,000. Beginning one takes a
// reader slot and nothing else, so the figures should not depend on the
// size of the graph.
//
// BM_BeginCommit: BEGIN then COMMIT of a transaction that only reads one
// property. BM_BeginWriteCommit: BEGIN, one property set (taking the
// writer), COMMIT. BM_BeginRollback: BEGIN, one property set, ROLLBACK.
// BM_OpenTransactionMemory: the growth of the process's resident memory
// while 50 transactions are open at once, each having read (and the last
// one written) one property; reported per transaction as rss_per_tx_bytes.

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string_view>
#include <vector>

#include "core/tx/explicit_tx.h"
#include "core/tx/tx_manager.h"

namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using core::graph::GraphStore;
using core::tx::ExplicitTx;
using core::tx::TxManager;
using namespace std::chrono_literals;

std::shared_ptr<TxManager> graph_of(uint64_t nodes) {
  static std::map<uint64_t, std::shared_ptr<TxManager>> made;
  auto& slot = made[nodes];
  if (slot) return slot;
  GraphStore s;
  std::mt19937_64 rng(11);
  const std::string_view labels[] = {"Person"};
  for (uint64_t i = 0; i < nodes; ++i) {
    PropertyMap p;
    p.set("uid", PropertyValue(static_cast<int64_t>(i)));
    p.set("count", PropertyValue(int64_t{0}));
    benchmark::DoNotOptimize(s.create_node(labels, std::move(p)));
  }
  for (uint64_t i = 0; i < nodes * 5; ++i)
    benchmark::DoNotOptimize(s.create_edge(NodeId{rng() % nodes}, NodeId{rng() % nodes}, "KNOWS", {}));
  s.compact_adjacency();
  slot = std::make_shared<TxManager>(std::move(s));
  return slot;
}

std::unique_ptr<ExplicitTx> begin(const std::shared_ptr<TxManager>& m) {
  return std::move(ExplicitTx::begin(m, 1s).value());
}

PropertyMap counter(int64_t n) {
  PropertyMap p;
  p.set("uid", PropertyValue(int64_t{0}));
  p.set("count", PropertyValue(n));
  return p;
}

void BM_BeginCommit(benchmark::State& state) {
  auto m = graph_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto tx = begin(m);
    benchmark::DoNotOptimize(tx->node_property(NodeId{0}, "count"));
    benchmark::DoNotOptimize(tx->commit());
  }
}
BENCHMARK(BM_BeginCommit)->Arg(1'000)->Arg(1'000'000);

void BM_BeginWriteCommit(benchmark::State& state) {
  auto m = graph_of(static_cast<uint64_t>(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) {
    auto tx = begin(m);
    benchmark::DoNotOptimize(tx->set_node_properties(NodeId{0}, counter(++n)));
    benchmark::DoNotOptimize(tx->commit());
  }
}
BENCHMARK(BM_BeginWriteCommit)->Arg(1'000)->Arg(1'000'000);

void BM_BeginRollback(benchmark::State& state) {
  auto m = graph_of(static_cast<uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto tx = begin(m);
    benchmark::DoNotOptimize(tx->set_node_properties(NodeId{0}, counter(-1)));
    tx->rollback();
  }
}
BENCHMARK(BM_BeginRollback)->Arg(1'000)->Arg(1'000'000);

uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  statm >> size >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

void BM_OpenTransactionMemory(benchmark::State& state) {
  auto m = graph_of(static_cast<uint64_t>(state.range(0)));
  constexpr int kOpen = 50;
  double per_tx = 0;
  for (auto _ : state) {
    const uint64_t before = resident_bytes();
    std::vector<std::unique_ptr<ExplicitTx>> open;
    for (int i = 0; i < kOpen; ++i) {
      open.push_back(begin(m));
      benchmark::DoNotOptimize(open.back()->node_property(NodeId{static_cast<uint64_t>(i)}, "uid"));
    }
    benchmark::DoNotOptimize(open.back()->set_node_properties(NodeId{1}, counter(7)));
    const uint64_t after = resident_bytes();
    per_tx = static_cast<double>(after > before ? after - before : 0) / kOpen;
    open.clear();
  }
  state.counters["rss_per_tx_bytes"] = per_tx;
}
BENCHMARK(BM_OpenTransactionMemory)->Arg(1'000)->Arg(1'000'000)->Iterations(3);

}  // namespace
