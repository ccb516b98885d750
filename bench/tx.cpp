// Transactions.
//
// Run with GLIBC_TUNABLES=glibc.malloc.mmap_threshold=4294967295:
// glibc.malloc.trim_threshold=4294967295 to keep the C allocator from
// handing memory back to the system between iterations: otherwise page
// faults of the growing tables dominate the creation figures.
//
// BM_BeginRelease: begin and drop a read transaction, on one thread and on 8
// at once (each thread keeps to its own reader slot, so the time per pair
// should not grow with the threads).
// BM_CreateNodes: one write transaction creating 100,000 nodes and
// committing, without and with a read transaction open (which makes it keep
// versions): their ratio is the cost of versioning; BM_CreateNodes_Store
// makes the same nodes in a bare store.
// BM_Read*: the same reads through the bare store and through a read
// transaction on a graph without version chains (100,000 nodes, 500,000
// relationships): their ratio is the cost of the transaction. BM_ReadOne*
// repeat one read that stays in cache: the fixed cost per operation.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "core/tx/tx_manager.h"

namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using core::graph::Direction;
using core::graph::GraphAccess;
using core::graph::GraphStore;
using core::tx::TxManager;

constexpr uint64_t kCreated = 100'000;
constexpr uint64_t kNodes = 100'000;
constexpr uint64_t kEdges = 500'000;

TxManager& shared_manager() {
  static TxManager manager{GraphStore()};
  return manager;
}

void BM_BeginRelease(benchmark::State& state) {
  TxManager& m = shared_manager();
  for (auto _ : state) {
    auto tx = m.begin_read();
    benchmark::DoNotOptimize(tx);
  }
}
BENCHMARK(BM_BeginRelease)->Threads(1)->Threads(8)->UseRealTime();

PropertyMap node_props(uint64_t i) {
  PropertyMap p;
  p.set("uid", PropertyValue(static_cast<int64_t>(i)));
  p.set("score", PropertyValue(static_cast<double>(i % 1000) / 8));
  return p;
}

void create_nodes(benchmark::State& state, bool reader_open) {
  const std::string_view labels[] = {"Person"};
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<TxManager>(GraphStore());
    std::optional<core::tx::ReadTx> reader;
    if (reader_open) reader.emplace(*manager->begin_read());
    state.ResumeTiming();
    core::tx::WriteTx tx = manager->begin_write();
    for (uint64_t i = 0; i < kCreated; ++i) benchmark::DoNotOptimize(tx.create_node(labels, node_props(i)));
    tx.commit();
    state.PauseTiming();
    reader.reset();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(kCreated),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_CreateNodes_Store(benchmark::State& state) {
  const std::string_view labels[] = {"Person"};
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<GraphStore>();
    state.ResumeTiming();
    for (uint64_t i = 0; i < kCreated; ++i)
      benchmark::DoNotOptimize(store->create_node(labels, node_props(i)));
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(kCreated),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
void BM_CreateNodes_NoReader(benchmark::State& state) { create_nodes(state, false); }
void BM_CreateNodes_ReaderOpen(benchmark::State& state) { create_nodes(state, true); }
BENCHMARK(BM_CreateNodes_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateNodes_NoReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateNodes_ReaderOpen)->Unit(benchmark::kMillisecond);

struct ReadGraph {
  std::unique_ptr<TxManager> manager;
  std::vector<NodeId> order;
  uint32_t uid = 0;
};

// The reads of the bare store run on the manager's own store (no writer
// runs), so that both sides read the same memory.
ReadGraph& read_graph() {
  static std::unique_ptr<ReadGraph> g = [] {
    auto out = std::make_unique<ReadGraph>();
    GraphStore s;
    std::mt19937_64 rng(7);
    const std::string_view labels[] = {"Person"};
    for (uint64_t i = 0; i < kNodes; ++i) benchmark::DoNotOptimize(s.create_node(labels, node_props(i)));
    for (uint64_t i = 0; i < kEdges; ++i)
      benchmark::DoNotOptimize(s.create_edge(NodeId{rng() % kNodes}, NodeId{rng() % kNodes}, "KNOWS", {}));
    s.compact_adjacency();
    out->uid = *s.interner().lookup("uid");
    out->manager = std::make_unique<TxManager>(std::move(s));
    for (uint64_t i = 0; i < kNodes; ++i) out->order.push_back(NodeId{rng() % kNodes});
    return out;
  }();
  return *g;
}

// Per node in random order: one property and the neighbour list.
void read_nodes(benchmark::State& state, const GraphAccess& g, const ReadGraph& rg) {
  for (auto _ : state) {
    for (const NodeId id : rg.order) {
      benchmark::DoNotOptimize(g.node_property_by_key_id(id, rg.uid));
      benchmark::DoNotOptimize(g.neighbor_ids(id, Direction::Outgoing, {}));
    }
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(rg.order.size()),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Blocks of 1024 nodes, one property each, through the batch read.
void read_batches(benchmark::State& state, const GraphAccess& g, const ReadGraph& rg) {
  std::vector<std::optional<PropertyValue>> out(1024);
  const uint32_t keys[] = {rg.uid};
  for (auto _ : state) {
    for (size_t i = 0; i + 1024 <= rg.order.size(); i += 1024) {
      g.node_properties_batch(std::span<const NodeId>(rg.order).subspan(i, 1024), keys, out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["ns_per_node"] =
      benchmark::Counter(static_cast<double>(rg.order.size() / 1024 * 1024),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ReadNodes_Store(benchmark::State& state) {
  read_graph().manager->inspect_store([&](const GraphStore& s) { read_nodes(state, s, read_graph()); });
}
void BM_ReadNodes_ReadTx(benchmark::State& state) {
  const auto tx = read_graph().manager->begin_read();
  read_nodes(state, *tx, read_graph());
}
void BM_ReadBatches_Store(benchmark::State& state) {
  read_graph().manager->inspect_store([&](const GraphStore& s) { read_batches(state, s, read_graph()); });
}
void BM_ReadBatches_ReadTx(benchmark::State& state) {
  const auto tx = read_graph().manager->begin_read();
  read_batches(state, *tx, read_graph());
}
BENCHMARK(BM_ReadNodes_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNodes_ReadTx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatches_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadBatches_ReadTx)->Unit(benchmark::kMillisecond);

// One property of one node, over and over: the fixed cost of a read
// operation of the transaction when everything is in cache.
void read_one(benchmark::State& state, const GraphAccess& g) {
  const uint32_t uid = read_graph().uid;
  for (auto _ : state) benchmark::DoNotOptimize(g.node_property_by_key_id(NodeId{5}, uid));
}
void BM_ReadOne_Store(benchmark::State& state) {
  read_graph().manager->inspect_store([&](const GraphStore& s) { read_one(state, s); });
}
void BM_ReadOne_ReadTx(benchmark::State& state) {
  const auto tx = read_graph().manager->begin_read();
  read_one(state, *tx);
}
BENCHMARK(BM_ReadOne_Store);
BENCHMARK(BM_ReadOne_ReadTx);

}  // namespace
