// The write clauses at scale, through run_query in a write transaction that
// commits, as a server runs them. Each query runs once per row of a label
// scan over seed nodes made beforehand (so the figures are those of the
// write operator, not of a row source):
// - CREATE of one labelled node with one property per row, 10,000 and
//   100,000 rows, without and with a unique constraint on the property
//   (each check is a lookup, so the time per node must not grow with the
//   count);
// - SET n.x = n.id + 1 on each of 100,000 nodes.
// Setup (a fresh store, the seeds, the constraint) is not timed. Writes no
// files.

#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>

#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"

namespace {

using core::tx::TxManager;

std::unique_ptr<TxManager> seeded(int64_t n, std::string_view label) {
  auto db = std::make_unique<TxManager>(core::graph::GraphStore());
  core::tx::WriteTx tx = db->begin_write();
  const std::string_view labels[] = {label};
  for (int64_t i = 1; i <= n; ++i) {
    core::PropertyMap props;
    props.set("id", core::PropertyValue(i));
    if (!tx.create_node(labels, std::move(props))) return nullptr;
  }
  (void)tx.commit();
  return db;
}

bool run(TxManager& db, std::string_view query, benchmark::State& state) {
  core::tx::WriteTx tx = db.begin_write();
  auto result = cypher::executor::run_query(tx, query, {});
  if (!result) {
    state.SkipWithError(result.error().message().c_str());
    return false;
  }
  (void)tx.commit();
  return true;
}

void BM_CreateNodes(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool unique = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TxManager> db = seeded(n, "Seed");
    if (unique) {
      core::tx::WriteTx tx = db->begin_write();
      if (!tx.create_constraint("p_id", "P", "id", core::graph::ConstraintKind::Unique)) {
        state.SkipWithError("constraint refused");
        break;
      }
      (void)tx.commit();
    }
    state.ResumeTiming();
    if (!run(*db, "MATCH (s:Seed) CREATE (:P {id: s.id})", state)) break;
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CreateNodes)
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->ArgNames({"nodes", "unique"})
    ->Unit(benchmark::kMillisecond);

void BM_SetProperty(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<TxManager> db = seeded(n, "P");
    state.ResumeTiming();
    if (!run(*db, "MATCH (n:P) SET n.x = n.id + 1", state)) break;
    state.PauseTiming();
    db.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SetProperty)->Arg(100'000)->ArgName("nodes")->Unit(benchmark::kMillisecond);

}  // namespace
