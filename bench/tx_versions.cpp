// Version chains at scale: deleting a node with a great many relationships,
// and what one long-lived reader costs every other reader.
//
// BM_DetachDeleteHub/<n>/<reader>: one write transaction detach-deletes a node
// with n relationships (half outgoing, half incoming, each to its own node)
// and commits; with reader=1 a read transaction stays open meanwhile, so the
// writer keeps versions. BM_DetachDeleteHubRollback/<n> does the same with a
// reader open and rolls back; BM_PruneHub/<n> times collect_versions once that
// reader has ended after the commit. Counter max_wait_ms: the longest single
// read (get_node through the planner's view, in a loop on another thread)
// during the timed part: how long readers wait for the writer's exclusive
// sections. Times should grow linearly with n.
//
// BM_NewReader*: 1,000,000 indexed nodes whose values one transaction changed
// while an old reader stayed open. A reader begun after that commit looks up
// one value (IndexLookup), scans a short range (IndexRange) and counts the
// nodes (NodeCount); it needs none of the versions, so it should cost what a
// reader on a graph without versions costs. BM_OldReader* are the same reads
// through the old reader, which undoes every change. BM_AfterPrune_NodeCount:
// a new reader's count once the old reader ended and the versions were
// collected.
//
// BM_SmallCommits: 100,000 transactions that each change one property, with
// a reader open throughout; counter version_bytes_per_commit: the growth of
// resident memory per commit, the stored versions included.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/memory.h"
#include "core/tx/tx_manager.h"

namespace {

using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using core::graph::GraphStore;
using core::graph::IndexKey;
using core::graph::RangeBound;
using core::tx::ReadTx;
using core::tx::TxManager;
using core::tx::WriteTx;

PropertyMap uid_props(int64_t v) {
  PropertyMap p;
  p.set("uid", PropertyValue(v));
  return p;
}

// A hub (node 0) with n relationships, half of them outgoing, each to a node
// of its own; packed as a load builds it.
std::unique_ptr<TxManager> hub_graph(uint64_t n) {
  GraphStore s;
  const std::string_view labels[] = {"Leaf"};
  const NodeId hub = *s.create_node(labels, uid_props(0));
  for (uint64_t i = 0; i < n; ++i) {
    const NodeId leaf = *s.create_node(labels, uid_props(static_cast<int64_t>(i + 1)));
    if (i % 2 == 0)
      benchmark::DoNotOptimize(s.create_edge(hub, leaf, "LINK", {}));
    else
      benchmark::DoNotOptimize(s.create_edge(leaf, hub, "LINK", {}));
  }
  s.compact_adjacency();
  return std::make_unique<TxManager>(std::move(s));
}

// Reads one node over and over on its own thread through the planner's view
// (which keeps no versions) and keeps the longest read.
class WaitProbe {
 public:
  explicit WaitProbe(TxManager& m)
      : thread_([this, &m] {
          core::tx::UnregisteredReadView view = m.unregistered_view();
          ready_ = true;
          while (!stop_.load(std::memory_order_relaxed)) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(view.get_node(NodeId{1}));
            const auto t = std::chrono::steady_clock::now() - t0;
            if (t > longest_) longest_ = t;
          }
        }) {
    while (!ready_.load()) std::this_thread::yield();
  }
  // Stops the thread; the longest read in milliseconds.
  double finish() {
    stop_ = true;
    thread_.join();
    return std::chrono::duration<double, std::milli>(longest_).count();
  }

 private:
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::chrono::steady_clock::duration longest_{};
  std::thread thread_;
};

enum class End { Commit, Rollback, CommitThenPrune };

void detach_delete_hub(benchmark::State& state, bool reader_open, End end) {
  const auto n = static_cast<uint64_t>(state.range(0));
  double longest = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = hub_graph(n);
    std::optional<ReadTx> reader;
    if (reader_open) reader.emplace(*manager->begin_read());
    std::optional<WaitProbe> probe;
    if (end != End::CommitThenPrune) probe.emplace(*manager);
    state.ResumeTiming();
    {
      WriteTx tx = manager->begin_write();
      benchmark::DoNotOptimize(tx.detach_delete_node(NodeId{0}));
      if (end != End::Rollback) tx.commit();
    }
    if (end == End::CommitThenPrune) {
      state.PauseTiming();
      reader.reset();
      probe.emplace(*manager);
      state.ResumeTiming();
      manager->collect_versions();
    }
    state.PauseTiming();
    longest = std::max(longest, probe->finish());
    reader.reset();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["max_wait_ms"] = longest;
}

void BM_DetachDeleteHub(benchmark::State& state) {
  detach_delete_hub(state, state.range(1) != 0, End::Commit);
}
void BM_DetachDeleteHubRollback(benchmark::State& state) { detach_delete_hub(state, true, End::Rollback); }
void BM_PruneHub(benchmark::State& state) { detach_delete_hub(state, true, End::CommitThenPrune); }
BENCHMARK(BM_DetachDeleteHub)
    ->ArgsProduct({{20'000, 200'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_DetachDeleteHubRollback)
    ->Arg(20'000)
    ->Arg(200'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(BM_PruneHub)->Arg(20'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Iterations(2);

constexpr int64_t kIndexed = 1'000'000;

// 1,000,000 nodes of one label with an indexed uid; an old reader opened,
// then one transaction moved every uid up by kIndexed; then a new reader.
struct OldReaderGraph {
  std::unique_ptr<TxManager> manager;
  std::optional<ReadTx> old_reader;
  std::optional<ReadTx> new_reader;
};

OldReaderGraph& old_reader_graph() {
  static std::unique_ptr<OldReaderGraph> g = [] {
    auto out = std::make_unique<OldReaderGraph>();
    GraphStore s;
    const std::string_view labels[] = {"Person"};
    for (int64_t i = 0; i < kIndexed; ++i) benchmark::DoNotOptimize(s.create_node(labels, uid_props(i)));
    benchmark::DoNotOptimize(s.create_index("by_uid", "Person", "uid"));
    out->manager = std::make_unique<TxManager>(std::move(s));
    out->old_reader.emplace(*out->manager->begin_read());
    WriteTx tx = out->manager->begin_write();
    for (int64_t i = 0; i < kIndexed; ++i)
      benchmark::DoNotOptimize(
          tx.set_node_properties(NodeId{static_cast<uint64_t>(i)}, uid_props(i + kIndexed)));
    tx.commit();
    out->new_reader.emplace(*out->manager->begin_read());
    return out;
  }();
  return *g;
}

void index_lookup(benchmark::State& state, const ReadTx& r, int64_t value) {
  for (auto _ : state) benchmark::DoNotOptimize(r.node_index_lookup("Person", "uid", IndexKey(value)));
}
void index_range(benchmark::State& state, const ReadTx& r, int64_t from) {
  for (auto _ : state)
    benchmark::DoNotOptimize(r.node_index_range("Person", "uid", RangeBound::included(IndexKey(from)),
                                                RangeBound::excluded(IndexKey(from + 10))));
}
void node_count(benchmark::State& state, const ReadTx& r) {
  for (auto _ : state) benchmark::DoNotOptimize(r.node_count());
}

void BM_NewReader_IndexLookup(benchmark::State& state) {
  index_lookup(state, *old_reader_graph().new_reader, kIndexed + 12345);
}
void BM_NewReader_IndexRange(benchmark::State& state) {
  index_range(state, *old_reader_graph().new_reader, kIndexed + 12345);
}
void BM_NewReader_NodeCount(benchmark::State& state) { node_count(state, *old_reader_graph().new_reader); }
void BM_OldReader_IndexLookup(benchmark::State& state) {
  index_lookup(state, *old_reader_graph().old_reader, 12345);
}
void BM_OldReader_NodeCount(benchmark::State& state) { node_count(state, *old_reader_graph().old_reader); }
void BM_AfterPrune_NodeCount(benchmark::State& state) {
  OldReaderGraph& g = old_reader_graph();
  g.old_reader.reset();
  g.manager->collect_versions();
  node_count(state, *g.new_reader);
}
BENCHMARK(BM_NewReader_IndexLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewReader_IndexRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NewReader_NodeCount)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OldReader_IndexLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OldReader_NodeCount)->Unit(benchmark::kMicrosecond);
// Last: it ends the old reader.
BENCHMARK(BM_AfterPrune_NodeCount)->Unit(benchmark::kMicrosecond);

void BM_SmallCommits(benchmark::State& state) {
  constexpr uint64_t kCommits = 100'000;
  double per_commit = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto manager = std::make_unique<TxManager>(GraphStore());
    {
      WriteTx tx = manager->begin_write();
      for (uint64_t i = 0; i < 1000; ++i) benchmark::DoNotOptimize(tx.create_node({}, uid_props(0)));
      tx.commit();
    }
    std::optional<ReadTx> reader(*manager->begin_read());
    const uint64_t before = core::platform::mem::memory_in_use();
    state.ResumeTiming();
    for (uint64_t i = 0; i < kCommits; ++i) {
      WriteTx tx = manager->begin_write();
      benchmark::DoNotOptimize(tx.set_node_properties(NodeId{i % 1000}, uid_props(static_cast<int64_t>(i))));
      tx.commit();
    }
    state.PauseTiming();
    const uint64_t after = core::platform::mem::memory_in_use();
    per_commit = static_cast<double>(after > before ? after - before : 0) / kCommits;
    reader.reset();
    manager.reset();
    state.ResumeTiming();
  }
  state.counters["version_bytes_per_commit"] = per_commit;
}
BENCHMARK(BM_SmallCommits)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
