// The flow operators on the 100k-person social graph of the shared
// benchmark (gen_social.py --scale 100k --out DIR; DIR from the environment
// variable SKELVORN_SOCIAL_DIR, default /tmp/social100k). The persons are
// read by LOAD CSV itself, which is measured first; the KNOWS relationships
// are added through the store. Items per second are rows per second: the
// rows an operator takes in (persons sorted or projected, CSV records
// read), or the rows a chain LIMIT hands out.
//
// - BM_LoadCsvPersons: persons.csv into :Person nodes with five properties.
// - BM_LoadCsvKnowsRead: knows.csv read and counted, nothing written.
// - BM_LoadCsvKnowsMatched: the first 20 records of knows.csv into KNOWS
//   relationships whose ends are matched by the indexed :Person(id). The
//   index serves only literal and parameter values, so each record scans
//   the persons: the figure shows that cost, not the reader's.
// - BM_Sort*: ORDER BY ... LIMIT 10 over all persons: by projected columns
//   (keys evaluated per row), by node properties (read in batches; integers
//   compared raw), and the same node properties behind `+ 0` (evaluated), to
//   compare the batch paths with evaluation.
// - BM_Distinct*: DISTINCT of an integer property (the distinct integer
//   column shortcut), of the same behind `+ 0` (general evaluation and
//   de-duplication), and of a string property.
// - BM_Project*: three integer properties per KNOWS relationship (the
//   integer columns shortcut over an expansion), and the same behind `+ 0`.
// - BM_ChainLimit: LIMIT n straight over two expansions from every person
//   (the operator that walks the chain itself), for n = 10, 1,000 and
//   100,000, against the streaming LIMIT over the two Expand operators.
// The queries over the built graph run as pull trees, in a write
// transaction that changes nothing, so that each figure is one thread's
// work (on the store itself a read would run in parallel). Writes no files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "bench/social_knows.h"
#include "core/graph/store.h"
#include "core/tx/tx_manager.h"
#include "cypher/executor/run_query.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/flow/limit.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"

namespace {

using core::graph::GraphStore;
using cypher::executor::QueryResult;
using cypher::planner::LogicalPlan;
using cypher::planner::PlanBox;

constexpr const char* kPersons =
    "LOAD CSV WITH HEADERS FROM 'persons.csv' AS row "
    "CREATE (:Person {id: toInteger(row.id), name: row.name, age: toInteger(row.age), city: row.city, "
    "score: toFloat(row.score)})";
constexpr const char* kIndex = "CREATE INDEX person_id FOR (p:Person) ON (p.id)";
constexpr const char* kKnowsRead = "LOAD CSV WITH HEADERS FROM 'knows.csv' AS row RETURN count(row) AS c";
constexpr const char* kKnowsMatched =
    "LOAD CSV WITH HEADERS FROM 'knows.csv' AS row WITH row LIMIT 20 "
    "MATCH (a:Person {id: toInteger(row.src)}), (b:Person {id: toInteger(row.dst)}) "
    "CREATE (a)-[:KNOWS {since: toInteger(row.since)}]->(b)";

std::string social_dir() {
  const char* dir = std::getenv("SKELVORN_SOCIAL_DIR");
  return dir ? dir : "/tmp/social100k";
}

QueryResult run(core::graph::GraphAccess& g, const char* text) {
  auto result = cypher::executor::run_query(g, text, {});
  if (!result) {
    fmt::print(stderr, "{}: {}\n", text, result.error().message());
    std::abort();
  }
  return std::move(*result);
}

const bool import_configured = [] {
  cypher::operators::load_csv::set_import_directory(social_dir());
  return true;
}();

struct Social {
  std::unique_ptr<core::tx::TxManager> manager;
  int64_t persons = 0;
  int64_t knows = 0;
};

void load_persons(GraphStore& g) {
  (void)run(g, kPersons);
  (void)run(g, kIndex);
}

Social& social() {
  static const std::unique_ptr<Social> s = [] {
    auto out = std::make_unique<Social>();
    GraphStore store;
    load_persons(store);
    // Persons are created in file order, so node ids are the persons' ids.
    if (!bench_social::add_knows(store, social_dir() + "/knows.csv")) std::abort();
    store.compact_adjacency();
    out->persons = static_cast<int64_t>(store.node_count());
    out->knows = static_cast<int64_t>(store.edge_count());
    out->manager = std::make_unique<core::tx::TxManager>(std::move(store));
    fmt::print(stderr, "social graph: {} persons, {} KNOWS\n", out->persons, out->knows);
    return out;
  }();
  return *s;
}

void BM_LoadCsvPersons(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    auto g = std::make_unique<GraphStore>();
    (void)run(*g, kPersons);
    rows = static_cast<int64_t>(g->node_count());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadCsvPersons)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadCsvKnowsRead(benchmark::State& state) {
  GraphStore g;
  int64_t rows = 0;
  for (auto _ : state) {
    QueryResult result = run(g, kKnowsRead);
    rows = result.rows.at(0).at(0).as_int();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadCsvKnowsRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadCsvKnowsMatched(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = std::make_unique<GraphStore>();
    load_persons(*g);
    state.ResumeTiming();
    (void)run(*g, kKnowsMatched);
    rows = static_cast<int64_t>(g->edge_count());
    state.PauseTiming();
    g.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_LoadCsvKnowsMatched)->Unit(benchmark::kMillisecond)->Iterations(2);

// `text` over the social graph; `rows` rows in per run.
void over_persons(benchmark::State& state, const char* text, int64_t rows) {
  Social& s = social();
  for (auto _ : state) {
    core::tx::WriteTx tx = s.manager->begin_write();
    QueryResult result = run(tx, text);
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * rows);
}

void BM_SortProjectedColumns(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
               social().persons);
}
BENCHMARK(BM_SortProjectedColumns)->Unit(benchmark::kMillisecond);

void BM_SortIntegerPropertiesBatch(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p ORDER BY p.age DESC, p.id LIMIT 10 RETURN p.id AS id",
               social().persons);
}
BENCHMARK(BM_SortIntegerPropertiesBatch)->Unit(benchmark::kMillisecond);

void BM_SortIntegerPropertiesEvaluated(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p ORDER BY p.age + 0 DESC, p.id + 0 LIMIT 10 RETURN p.id AS id",
               social().persons);
}
BENCHMARK(BM_SortIntegerPropertiesEvaluated)->Unit(benchmark::kMillisecond);

void BM_SortValuePropertiesBatch(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p ORDER BY p.score DESC, p.city LIMIT 10 RETURN p.id AS id",
               social().persons);
}
BENCHMARK(BM_SortValuePropertiesBatch)->Unit(benchmark::kMillisecond);

void BM_SortValuePropertiesEvaluated(benchmark::State& state) {
  over_persons(state,
               "MATCH (p:Person) WITH p ORDER BY p.score + 0 DESC, p.city + '' LIMIT 10 RETURN p.id AS id",
               social().persons);
}
BENCHMARK(BM_SortValuePropertiesEvaluated)->Unit(benchmark::kMillisecond);

void BM_DistinctIntegerShortcut(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p RETURN DISTINCT p.age AS a", social().persons);
}
BENCHMARK(BM_DistinctIntegerShortcut)->Unit(benchmark::kMillisecond);

void BM_DistinctIntegerEvaluated(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p RETURN DISTINCT p.age + 0 AS a", social().persons);
}
BENCHMARK(BM_DistinctIntegerEvaluated)->Unit(benchmark::kMillisecond);

void BM_DistinctString(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person) WITH p RETURN DISTINCT p.city AS c", social().persons);
}
BENCHMARK(BM_DistinctString)->Unit(benchmark::kMillisecond);

void BM_ProjectIntegerColumns(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person)-[:KNOWS]->(f) RETURN p.age AS a, f.age AS b, f.id AS i",
               social().knows);
}
BENCHMARK(BM_ProjectIntegerColumns)->Unit(benchmark::kMillisecond);

void BM_ProjectEvaluatedColumns(benchmark::State& state) {
  over_persons(state, "MATCH (p:Person)-[:KNOWS]->(f) RETURN p.age + 0 AS a, f.age + 0 AS b, f.id + 0 AS i",
               social().knows);
}
BENCHMARK(BM_ProjectEvaluatedColumns)->Unit(benchmark::kMillisecond);

// LIMIT count over (a:Person)-[r1:KNOWS]->(b)-[r2:KNOWS]->(c).
LogicalPlan chain_limit_plan(int64_t count) {
  auto parsed = cypher::parser::parse(fmt::format("RETURN {}", count));
  if (!parsed) std::abort();
  auto& query = std::get<cypher::ast::Statement::Query>(parsed->statement.value);
  auto& items =
      std::get<cypher::ast::ProjectionItems::Explicit>(query.first.final_part.return_clause->items.value);
  LogicalPlan plan = LogicalPlan::AllNodesScan{"a", std::string("Person")};
  plan = LogicalPlan::ExpandAll{"a", "r1", "b", {"KNOWS"}, {}, std::nullopt, PlanBox(std::move(plan))};
  plan = LogicalPlan::ExpandAll{"b", "r2", "c", {"KNOWS"}, {"r1"}, std::nullopt, PlanBox(std::move(plan))};
  return LogicalPlan::Limit{std::move(items.items.at(0).expr), PlanBox(std::move(plan))};
}

cypher::operators::ExecContext chain_layout() {
  cypher::operators::ExecContext ctx;
  for (const char* name : {"a", "r1", "b", "r2", "c"}) ctx.declare(name, 0);
  return ctx;
}

// state.range(0): the count; state.range(1): 0 the chain operator, 1 the
// streaming LIMIT over the Expand operators.
void BM_ChainLimit(benchmark::State& state) {
  Social& s = social();
  const LogicalPlan plan = chain_limit_plan(state.range(0));
  const auto& limit = *plan.get_if<LogicalPlan::Limit>();
  const cypher::operators::ExecContext ctx = chain_layout();
  int64_t rows = 0;
  for (auto _ : state) {
    core::tx::WriteTx tx = s.manager->begin_write();
    cypher::operators::OperatorPtr op;
    if (state.range(1) == 0) {
      op = cypher::operators::build_operator(plan);
    } else {
      auto chain = cypher::operators::expand::collect_expand_chain(*limit.input);
      if (!chain) std::abort();
      op = cypher::operators::build_operator(*chain->first);
      for (const auto& hop : chain->second)
        op = std::make_unique<cypher::operators::expand::Expand>(
            std::move(op), hop.from, hop.rel, hop.to, hop.types, hop.other_rel_variables, hop.direction);
      op = std::make_unique<cypher::operators::flow::StreamingLimit>(limit, std::move(op));
    }
    rows = 0;
    for (;;) {
      auto pulled = op->next(tx, ctx);
      if (!pulled) std::abort();
      if (!*pulled) break;
      ++rows;
    }
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_ChainLimit)
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}})
    ->ArgNames({"count", "streaming"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
