// The aggregation paths on the 100k-person social graph of the shared
// benchmark (gen_social.py --scale 100k --out DIR; DIR from the environment
// variable SKELVORN_SOCIAL_DIR, default /tmp/social100k): persons.csv
// (id, age, city and score kept as properties of :Person nodes, with an
// index on id) and knows.csv (KNOWS relationships with since).
//
// Each query is measured twice: /path as the EagerAggregation operator runs
// it (the batched column path, the fast aggregation over expansions, or
// the general path, whichever takes it) and /general by the general path
// alone (the input drained, in parallel where the driver runs it so, then
// grouped row by row). Both give the same rows; the benchmark checks that
// before timing.
//
// - CityCountAvg: MATCH (p:Person) RETURN p.city, count(*), avg(p.age)
// - AgeCount: a grouped count by an integer property
// - AgeStats: count, sum, avg, min and max of an integer property (the
//   ungrouped scan, in chunks on the pool)
// - KnowsCount: count(*) over every KNOWS relationship
// - TwoHopCount: the 2-hop KNOWS count from the node with most of them
// - FriendsByCity: count(*) and avg of the friends' ages per city over
//   every KNOWS relationship between persons (the expanding loop, the end
//   node's label a lookup)
// The pool's thread count comes from SKELVORN_THREADS (0 or unset: one per
// hardware thread); compare runs of one process per thread count. Writes no
// files.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/social_graph.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/build_operator.h"

namespace {

using cypher::operators::ExecContext;
using cypher::planner::LogicalPlan;

const bool pool_configured = [] {
  bench::configure_pool_from_environment();
  return true;
}();

struct Social {
  std::unique_ptr<bench::SocialGraph> graph;
  int64_t hub = 0;  // the id property of the node with the most KNOWS
};

Social& social() {
  static Social s = [] {
    Social out;
    out.graph = bench::load_social_graph([](uint64_t, const std::vector<std::string>& f,
                                            std::vector<std::string_view>& labels, core::PropertyMap& props) {
      if (f.size() < 6) std::abort();
      labels = {"Person"};
      props = core::PropertyMap({{"id", core::PropertyValue(static_cast<int64_t>(std::stoll(f[0])))},
                                 {"age", core::PropertyValue(static_cast<int64_t>(std::stoll(f[3])))},
                                 {"city", core::PropertyValue(f[4])},
                                 {"score", core::PropertyValue(std::stod(f[5]))}});
    });
    if (!out.graph->store.create_index("person_id", "Person", "id")) std::abort();
    out.hub = static_cast<int64_t>(out.graph->hub.value);
    return out;
  }();
  return s;
}

cypher::ValueMap params() {
  cypher::ValueMap p;
  p.insert_or_assign("hub", cypher::CypherValue(social().hub));
  return p;
}

struct Planned {
  LogicalPlan plan;
  ExecContext ctx;
  const LogicalPlan::EagerAggregation* node = nullptr;
};

Planned plan_of(const char* text) {
  cypher::executor::QueryScope scope(params());
  auto planned = cypher::executor::plan_query(social().graph->store, text, cypher::executor::QueryOptions{});
  if (!planned) {
    fmt::print(stderr, "{}: {}\n", text, planned.error().message());
    std::abort();
  }
  Planned out{std::move(planned->plan), {}, nullptr};
  cypher::executor::collect_variable_slots(out.plan, out.ctx);
  out.node = out.plan.get_if<LogicalPlan::EagerAggregation>();
  if (out.node == nullptr) std::abort();
  return out;
}

std::vector<cypher::frame::Frame> by_operator(const Planned& p) {
  cypher::operators::OperatorPtr op = cypher::operators::build_operator(p.plan);
  auto rows = cypher::operators::drain_rows(*op, social().graph->store, p.ctx);
  if (!rows) std::abort();
  return std::move(*rows);
}

std::vector<cypher::frame::Frame> by_general_path(const Planned& p) {
  auto rows = cypher::operators::aggregate::aggregate_generally(*p.node, social().graph->store, p.ctx);
  if (!rows) std::abort();
  return std::move(*rows);
}

std::string text_of(const std::vector<cypher::frame::Frame>& rows) {
  std::string text;
  for (const cypher::frame::Frame& row : rows) {
    for (const cypher::frame::FrameValue& cell : row.cells())
      text += cypher::executor::value_text(cell.to_value()) + " ";
    text += "\n";
  }
  return text;
}

void run(benchmark::State& state, const char* text, bool general) {
  const Planned p = plan_of(text);
  cypher::executor::QueryScope scope(params());
  static std::set<std::string> checked;
  if (checked.insert(text).second && text_of(by_operator(p)) != text_of(by_general_path(p))) {
    fmt::print(stderr, "{}: the paths disagree\n", text);
    std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(general ? by_general_path(p) : by_operator(p));
}

#define AGGREGATION_BENCHMARK(name, text)                                       \
  void BM_##name##_path(benchmark::State& state) { run(state, text, false); }   \
  BENCHMARK(BM_##name##_path)->Unit(benchmark::kMillisecond);                   \
  void BM_##name##_general(benchmark::State& state) { run(state, text, true); } \
  BENCHMARK(BM_##name##_general)->Unit(benchmark::kMillisecond)

AGGREGATION_BENCHMARK(CityCountAvg, "MATCH (p:Person) RETURN p.city, count(*), avg(p.age)");
AGGREGATION_BENCHMARK(AgeCount, "MATCH (p:Person) RETURN p.age, count(*)");
AGGREGATION_BENCHMARK(AgeStats,
                      "MATCH (p:Person) RETURN count(*), sum(p.age), avg(p.age), min(p.age), max(p.age)");
AGGREGATION_BENCHMARK(KnowsCount, "MATCH ()-[r:KNOWS]->() RETURN count(*)");
AGGREGATION_BENCHMARK(FriendsByCity,
                      "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.city, count(*), avg(b.age)");
AGGREGATION_BENCHMARK(TwoHopCount, "MATCH (a:Person {id: $hub})-[:KNOWS]->()-[:KNOWS]->() RETURN count(*)");

}  // namespace
