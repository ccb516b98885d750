// The graph store at the size of a real database: 1,000,000 nodes (two
// labels, four properties each) and 5,000,000 relationships, built through
// the changing operations.
//
// BM_Build reports the time per creation and the process's resident bytes
// per node and per relationship next to the store's own estimate.
// Expansion is measured by bench/expand.cpp. BM_Index* look up and scan an
// index of 1,000,000 keys. BM_UniqueImport creates nodes under a unique
// constraint, checking each, and without one.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/graph/constraint_checks.h"
#include "core/graph/store.h"
#include "core/platform/clock.h"
#include "core/platform/memory.h"

namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using namespace core::graph;

constexpr uint64_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 5'000'000;

struct Built {
  GraphStore store;
  double ns_input_per_node = 0;
  double ns_per_node = 0;
  double ns_per_edge = 0;
  double bytes_per_node = 0;
  double bytes_per_edge = 0;
  double estimate_per_node = 0;
  double estimate_per_edge = 0;
};

Built& graph() {
  static std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    GraphStore& s = b->store;
    std::mt19937_64 rng(42);
    const std::string_view kinds[] = {"Customer", "Employee"};
    const std::string_view types[] = {"KNOWS", "LIKES", "FOLLOWS"};

    auto properties = [&](uint64_t i) {
      PropertyMap p;
      p.set("name", fmt::format("person_{}", i));
      p.set("age", static_cast<int64_t>(rng() % 100));
      p.set("score", static_cast<double>(rng() % 1000) / 8);
      p.set("uid", static_cast<int64_t>(i));
      return p;
    };
    // What making the arguments alone costs, to tell it from the store's part.
    uint64_t t0 = core::platform::clock::monotonic_nanos();
    for (uint64_t i = 0; i < kNodes; ++i) benchmark::DoNotOptimize(properties(i));
    b->ns_input_per_node = static_cast<double>(core::platform::clock::monotonic_nanos() - t0) / kNodes;

    uint64_t mem0 = core::platform::mem::memory_in_use();
    t0 = core::platform::clock::monotonic_nanos();
    for (uint64_t i = 0; i < kNodes; ++i) {
      const std::string_view labels[] = {"Person", kinds[i % 2]};
      if (!s.create_node(labels, properties(i))) std::abort();
    }
    uint64_t t1 = core::platform::clock::monotonic_nanos();
    uint64_t mem1 = core::platform::mem::memory_in_use();
    b->ns_per_node = static_cast<double>(t1 - t0) / kNodes;
    b->bytes_per_node = static_cast<double>(mem1 - mem0) / kNodes;
    b->estimate_per_node = static_cast<double>(s.memory_estimate()) / kNodes;

    const uint64_t estimate0 = s.memory_estimate();
    t0 = core::platform::clock::monotonic_nanos();
    for (uint64_t i = 0; i < kEdges; ++i) {
      const NodeId from{rng() % kNodes};
      const NodeId to{rng() % kNodes};
      if (!s.create_edge(from, to, types[i % 3], {})) std::abort();
    }
    t1 = core::platform::clock::monotonic_nanos();
    const uint64_t mem2 = core::platform::mem::memory_in_use();
    b->ns_per_edge = static_cast<double>(t1 - t0) / kEdges;
    b->bytes_per_edge = static_cast<double>(mem2 - mem1) / kEdges;
    b->estimate_per_edge = static_cast<double>(s.memory_estimate() - estimate0) / kEdges;
    return b;
  }();
  return *built;
}

void BM_Build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(graph().store.node_count());
  const Built& b = graph();
  state.counters["ns_input_per_node"] = b.ns_input_per_node;
  state.counters["ns_per_node"] = b.ns_per_node;
  state.counters["ns_per_edge"] = b.ns_per_edge;
  state.counters["rss_per_node"] = b.bytes_per_node;
  state.counters["est_per_node"] = b.estimate_per_node;
  state.counters["rss_per_edge"] = b.bytes_per_edge;
  state.counters["est_per_edge"] = b.estimate_per_edge;
}
BENCHMARK(BM_Build)->Iterations(1)->Unit(benchmark::kMillisecond);

GraphStore& indexed() {
  GraphStore& s = graph().store;
  if (s.node_index_set().empty()) {
    const uint64_t t0 = core::platform::clock::monotonic_nanos();
    if (!s.create_index("person_uid", "Person", "uid")) std::abort();
    const uint64_t t1 = core::platform::clock::monotonic_nanos();
    fmt::print(stderr, "index of {} keys built in {:.1f} ms\n", kNodes, static_cast<double>(t1 - t0) / 1e6);
  }
  return s;
}

void BM_IndexLookup(benchmark::State& state) {
  const GraphStore& s = indexed();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    auto ids =
        s.node_index_lookup("Person", "uid", core::graph::IndexKey(static_cast<int64_t>(rng() % kNodes)));
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_IndexLookup);

void BM_IndexRange1000(benchmark::State& state) {
  const GraphStore& s = indexed();
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    const auto lo = static_cast<int64_t>(rng() % (kNodes - 1000));
    auto ids = s.node_index_range("Person", "uid", RangeBound::included(lo), RangeBound::excluded(lo + 1000));
    if (!ids || ids->size() != 1000) std::abort();
    benchmark::DoNotOptimize(ids);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_IndexRange1000)->Unit(benchmark::kMicrosecond);

// An import under a unique constraint: each creation followed by the check
// of the node's constraints. The time per node must not grow with the
// number of nodes already there.
void BM_UniqueImport(benchmark::State& state) {
  const auto n = static_cast<int64_t>(state.range(0));
  const bool constrained = state.range(1) != 0;
  const std::string_view labels[] = {"Person"};
  for (auto _ : state) {
    GraphStore s;
    if (constrained && !s.create_constraint("person_uid", "Person", "uid", ConstraintKind::Unique))
      std::abort();
    for (int64_t i = 0; i < n; ++i) {
      PropertyMap p;
      p.set("uid", i);
      const auto id = s.create_node(labels, std::move(p));
      if (!id || !check_node_constraints(s, *id)) std::abort();
    }
    benchmark::DoNotOptimize(s.node_count());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_UniqueImport)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}})
    ->ArgNames({"nodes", "unique"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
