// One-hop expansion: every node's outgoing neighbours, summed, on 1,000,000
// nodes and 5,000,000 relationships (random ends, three types).
//
// Two copies of the graph are built through the changing operations, as a
// server builds one: "Written" keeps the lists as the writes left them,
// "Packed" is folded into the packed arrays afterwards, as a load leaves it.
// Each lives in a transaction manager and is read through the store itself,
// a read transaction (no version chains) and a write transaction.
//
// The time per created node and relationship goes to standard error.
// BM_Bare sums the packed entries in a bare loop over the array: the floor.
// BM_ForEach_* call for_each_neighbor per node; BM_Visit_* call
// visit_adjacency on blocks of 1024 node ids, as the expand operators do.
// Their ratio to BM_Bare is the cost of that path.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/platform/clock.h"
#include "core/tx/tx_manager.h"

namespace {

using core::NodeId;
using core::graph::Direction;
using core::graph::GraphAccess;
using core::graph::GraphStore;
using core::tx::TxManager;

constexpr uint64_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 5'000'000;

std::unique_ptr<TxManager> build(bool packed) {
  GraphStore s;
  std::mt19937_64 rng(42);
  const std::string_view labels[] = {"Person"};
  const std::string_view types[] = {"KNOWS", "LIKES", "FOLLOWS"};
  const uint64_t t0 = core::platform::clock::monotonic_nanos();
  for (uint64_t i = 0; i < kNodes; ++i)
    if (!s.create_node(labels, {})) std::abort();
  const uint64_t t1 = core::platform::clock::monotonic_nanos();
  for (uint64_t i = 0; i < kEdges; ++i)
    if (!s.create_edge(NodeId{rng() % kNodes}, NodeId{rng() % kNodes}, types[i % 3], {})) std::abort();
  const uint64_t t2 = core::platform::clock::monotonic_nanos();
  fmt::print(stderr, "built: {:.0f} ns per node, {:.0f} ns per relationship\n", double(t1 - t0) / kNodes,
             double(t2 - t1) / kEdges);
  if (packed) s.compact_adjacency();
  return std::make_unique<TxManager>(std::move(s));
}

TxManager& written() {
  static const std::unique_ptr<TxManager> m = build(false);
  return *m;
}
TxManager& packed() {
  static const std::unique_ptr<TxManager> m = build(true);
  return *m;
}

void count(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
  state.counters["ns_per_entry"] =
      benchmark::Counter(static_cast<double>(kEdges),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Bare(benchmark::State& state) {
  packed().inspect_store([&](const GraphStore& s) {
    const auto& entries = s.out_adjacency().entries();
    for (auto _ : state) {
      uint64_t sum = 0;
      for (const auto& e : entries) sum += e.neighbor;
      benchmark::DoNotOptimize(sum);
    }
  });
  count(state);
}
BENCHMARK(BM_Bare)->Unit(benchmark::kMillisecond);

void for_each(benchmark::State& state, const GraphAccess& g) {
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint64_t n = 0; n < kNodes; ++n) {
      auto r = g.for_each_neighbor(NodeId{n}, Direction::Outgoing, {}, [&](NodeId m) { sum += m.value; });
      benchmark::DoNotOptimize(r);
    }
    benchmark::DoNotOptimize(sum);
  }
  count(state);
}

constexpr size_t kBlock = 1024;

void visit(benchmark::State& state, const GraphAccess& g) {
  std::vector<NodeId> ids(kNodes);
  for (uint64_t n = 0; n < kNodes; ++n) ids[n] = NodeId{n};
  for (auto _ : state) {
    uint64_t sum = 0;
    for (size_t i = 0; i < ids.size(); i += kBlock) {
      const std::span<const NodeId> block =
          std::span<const NodeId>(ids).subspan(i, std::min(kBlock, ids.size() - i));
      g.visit_adjacency(block, Direction::Outgoing,
                        [&](size_t, Direction, std::span<const core::graph::AdjacencyEntry> entries) {
                          for (const auto& e : entries) sum += e.neighbor;
                        });
    }
    benchmark::DoNotOptimize(sum);
  }
  count(state);
}

// Runs fn(handle) on each kind of handle over the manager's graph.
template <typename F>
void on_store(TxManager& m, F&& fn) {
  m.inspect_store([&](const GraphStore& s) { fn(s); });
}
template <typename F>
void on_read_tx(TxManager& m, F&& fn) {
  const auto tx = m.begin_read();
  fn(*tx);
}
template <typename F>
void on_write_tx(TxManager& m, F&& fn) {
  const core::tx::WriteTx tx = m.begin_write();
  fn(tx);
}

#define EXPAND_BENCHMARKS(name, body)                                   \
  void BM_##name##_Store_Packed(benchmark::State& st) {                 \
    on_store(packed(), [&](const GraphAccess& g) { body(st, g); });     \
  }                                                                     \
  void BM_##name##_ReadTx_Packed(benchmark::State& st) {                \
    on_read_tx(packed(), [&](const GraphAccess& g) { body(st, g); });   \
  }                                                                     \
  void BM_##name##_WriteTx_Packed(benchmark::State& st) {               \
    on_write_tx(packed(), [&](const GraphAccess& g) { body(st, g); });  \
  }                                                                     \
  void BM_##name##_Store_Written(benchmark::State& st) {                \
    on_store(written(), [&](const GraphAccess& g) { body(st, g); });    \
  }                                                                     \
  void BM_##name##_ReadTx_Written(benchmark::State& st) {               \
    on_read_tx(written(), [&](const GraphAccess& g) { body(st, g); });  \
  }                                                                     \
  void BM_##name##_WriteTx_Written(benchmark::State& st) {              \
    on_write_tx(written(), [&](const GraphAccess& g) { body(st, g); }); \
  }                                                                     \
  BENCHMARK(BM_##name##_Store_Packed)->Unit(benchmark::kMillisecond);   \
  BENCHMARK(BM_##name##_ReadTx_Packed)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_##name##_WriteTx_Packed)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_##name##_Store_Written)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_##name##_ReadTx_Written)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_##name##_WriteTx_Written)->Unit(benchmark::kMillisecond)

EXPAND_BENCHMARKS(ForEach, for_each);
EXPAND_BENCHMARKS(Visit, visit);

}  // namespace
