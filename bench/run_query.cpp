// What a query costs beyond its operators: run_query of `RETURN 1` (parse,
// check, plan, execute and records, per query), and a query prepared once
// and run again and again (execute only), one-shot and as a stream. Then
// the modes of execution over the same scan: a sorted, limited scan of
// 100,000 nodes and a plain scan, as a pull tree (under a write
// transaction) and in parallel (under a read transaction: a one-shot
// pipeline, a morsel cursor). Writes no files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/run_query.h"

namespace {

using cypher::executor::QueryResult;

void check(bool ok, const char* what) {
  if (!ok) {
    std::printf("%s failed\n", what);
    std::abort();
  }
}

void BM_RunQueryReturnOne(benchmark::State& state) {
  core::graph::GraphStore graph;
  for (auto _ : state) {
    auto result = cypher::executor::run_query(graph, "RETURN 1", {});
    check(result.has_value(), "RETURN 1");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_RunQueryReturnOne);

// `RETURN 1` prepared once against an empty database, and a read
// transaction to run it in.
struct PreparedReturnOne {
  core::tx::TxManager manager{core::graph::GraphStore{}};
  cypher::executor::PreparedQuery prepared = prepare();
  core::tx::ReadTx tx = begin();

  cypher::executor::PreparedQuery prepare() {
    auto view = manager.unregistered_view();
    std::FILE* trace = std::freopen("/dev/null", "w", stderr);  // the plan-trace line
    auto planned = cypher::executor::prepare_query(view, "RETURN 1", {});
    check(trace != nullptr && planned.has_value(), "prepare");
    return std::move(*planned);
  }
  core::tx::ReadTx begin() {
    auto read = manager.begin_read();
    check(read.has_value(), "begin_read");
    return std::move(*read);
  }
};

void BM_ExecutePreparedReturnOne(benchmark::State& state) {
  PreparedReturnOne q;
  for (auto _ : state) {
    auto result = cypher::executor::execute_prepared(q.tx, q.prepared, {});
    check(result.has_value(), "execute_prepared");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecutePreparedReturnOne);

void BM_StreamPreparedReturnOne(benchmark::State& state) {
  PreparedReturnOne q;
  for (auto _ : state) {
    auto stream = cypher::executor::start_prepared_stream(q.tx, q.prepared, {});
    check(stream.has_value(), "start_prepared_stream");
    auto& streaming = std::get<cypher::executor::QueryStream::Streaming>(stream->state);
    auto result = cypher::executor::stream_batched_records(std::move(streaming), q.tx);
    check(result.has_value(), "stream_batched_records");
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_StreamPreparedReturnOne);

core::graph::GraphStore numbered_nodes(int64_t n) {
  core::graph::GraphStore store;
  const std::vector<std::string_view> labels{"N"};
  for (int64_t i = 0; i < n; ++i) {
    // Values repeat and come out of order, so the sort has work to do.
    core::PropertyMap props(std::vector<core::PropertyMap::Entry>{{"v", (i * 7919) % 1000}});
    check(store.create_node(labels, std::move(props)).has_value(), "create_node");
  }
  return store;
}

// state.range(0): 0 pull tree (write transaction), 1 parallel (read
// transaction).
void run_scan(benchmark::State& state, const char* text) {
  core::tx::TxManager manager{numbered_nodes(100'000)};
  for (auto _ : state) {
    QueryResult result;
    if (state.range(0) == 0) {
      auto tx = manager.begin_write();
      auto r = cypher::executor::run_query(tx, text, {});
      check(r.has_value(), text);
      result = std::move(*r);
    } else {
      auto tx = manager.begin_read();
      check(tx.has_value(), "begin_read");
      auto r = cypher::executor::run_query(*tx, text, {});
      check(r.has_value(), text);
      result = std::move(*r);
    }
    benchmark::DoNotOptimize(result);
  }
}

void BM_SortedLimitedScan(benchmark::State& state) {
  run_scan(state, "MATCH (n:N) RETURN n.v AS v ORDER BY v DESC LIMIT 10");
}
BENCHMARK(BM_SortedLimitedScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlainScan(benchmark::State& state) { run_scan(state, "MATCH (n:N) WHERE n.v < 10 RETURN n.v AS v"); }
BENCHMARK(BM_PlainScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
