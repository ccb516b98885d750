// The pattern operators on the 100k-person social graph of the shared
// benchmark (gen_social.py --scale 100k --out DIR; DIR from the environment
// variable SKELVORN_SOCIAL_DIR, default /tmp/social100k): persons.csv and
// knows.csv are read into a store whose adjacency is then packed, as a load
// leaves it.
//
// - BM_OneHopBare / BM_OneHopExpand: the outgoing KNOWS relationships of the
//   node with the most of them, summed by a bare loop over its adjacency
//   entries, and produced as rows by Expand.
// - BM_ScanCountBare / BM_ScanCountExpand: every KNOWS relationship, counted
//   by a bare loop over all adjacency entries, and by AllNodesScan + Expand.
// - BM_ScanCountExpandReadView: the same under a read-only handle over the
//   store, as queries read (a read transaction is one).
// - BM_DistinctReach: the distinct nodes within 1..3 outgoing hops of each
//   of 1,000 start nodes (DistinctExpand, the starts in parallel). The
//   pool's thread count comes from SKELVORN_THREADS (0 or unset: one per
//   hardware thread); compare runs of one process per thread count.
// Writes no files.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/social_graph.h"
#include "core/graph/tests/read_view.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand.h"
#include "cypher/planner/logical_plan.h"

namespace {

using core::NodeId;
using core::graph::Direction;
using core::graph::GraphStore;
using cypher::operators::ExecContext;
using cypher::planner::LogicalPlan;
using cypher::planner::PlanBox;

const bool pool_configured = [] {
  bench::configure_pool_from_environment();
  return true;
}();

using Social = bench::SocialGraph;

Social& social() {
  static const std::unique_ptr<Social> s = bench::load_social_graph([](uint64_t n,
                                                                       const std::vector<std::string>& fields,
                                                                       std::vector<std::string_view>& labels,
                                                                       core::PropertyMap& props) {
    // Every hundredth person starts a reach (1,000 of 100,000).
    labels = n % 100 == 0 ? std::vector<std::string_view>{"Person", "Start"}
                          : std::vector<std::string_view>{"Person"};
    props = core::PropertyMap({{"id", core::PropertyValue(static_cast<int64_t>(std::stoll(fields.at(0))))}});
  });
  return *s;
}

// One row with the hub in slot 0.
class HubRow final : public cypher::operators::Operator {
 public:
  explicit HubRow(NodeId hub) : hub_(hub) {}
  cypher::operators::PullResult next(core::graph::GraphAccess&, const ExecContext& ctx) override {
    if (done_) return std::nullopt;
    done_ = true;
    cypher::frame::Frame row = cypher::frame::take_row_sized(ctx.width());
    row[0] = cypher::frame::FrameValue::from_value(cypher::CypherValue(hub_));
    return row;
  }

 private:
  NodeId hub_;
  bool done_ = false;
};

ExecContext layout() {
  ExecContext ctx;
  for (const char* name : {"a", "r", "b"}) ctx.declare(name, 0);
  return ctx;
}

uint64_t pull_all(cypher::operators::Operator& op, core::graph::GraphAccess& g, const ExecContext& ctx) {
  uint64_t rows = 0;
  while (true) {
    auto row = op.next(g, ctx);
    if (!row || !*row) break;
    ++rows;
  }
  return rows;
}

const uint32_t* knows_type() {
  static const uint32_t id = *social().store.interner().lookup("KNOWS");
  return &id;
}

void BM_OneHopBare(benchmark::State& state) {
  Social& s = social();
  const uint32_t knows = *knows_type();
  const NodeId ids[] = {s.hub};
  for (auto _ : state) {
    uint64_t sum = 0;
    s.store.visit_adjacency(ids, Direction::Outgoing,
                            [&](size_t, Direction, std::span<const core::graph::AdjacencyEntry> entries) {
                              for (const auto& e : entries)
                                if (e.edge_type == knows) sum += e.neighbor + e.edge;
                            });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.hub_degree));
}
BENCHMARK(BM_OneHopBare);

void BM_OneHopExpand(benchmark::State& state) {
  Social& s = social();
  const ExecContext ctx = layout();
  const std::vector<std::string> types = {"KNOWS"};
  for (auto _ : state) {
    cypher::operators::expand::Expand op(std::make_unique<HubRow>(s.hub), "a", "r", "b", types, {},
                                         Direction::Outgoing);
    benchmark::DoNotOptimize(pull_all(op, s.store, ctx));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.hub_degree));
}
BENCHMARK(BM_OneHopExpand);

void BM_ScanCountBare(benchmark::State& state) {
  Social& s = social();
  const uint32_t knows = *knows_type();
  for (auto _ : state) {
    const std::vector<NodeId> ids = s.store.nodes_by_label("Person");
    uint64_t count = 0;
    for (size_t begin = 0; begin < ids.size(); begin += 1024) {
      const std::span<const NodeId> block(ids.data() + begin, std::min<size_t>(1024, ids.size() - begin));
      s.store.visit_adjacency(block, Direction::Outgoing,
                              [&](size_t, Direction, std::span<const core::graph::AdjacencyEntry> entries) {
                                for (const auto& e : entries) count += e.edge_type == knows;
                              });
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * s.store.edge_count()));
}
BENCHMARK(BM_ScanCountBare)->Unit(benchmark::kMillisecond);

void scan_count_expand(benchmark::State& state, core::graph::GraphAccess& graph) {
  const ExecContext ctx = layout();
  const LogicalPlan plan(
      LogicalPlan::ExpandAll{"a",
                             "r",
                             "b",
                             {"KNOWS"},
                             {},
                             std::nullopt,
                             PlanBox(LogicalPlan::AllNodesScan{"a", std::string("Person")})});
  for (auto _ : state) {
    auto op = cypher::operators::build_operator(plan);
    benchmark::DoNotOptimize(pull_all(*op, graph, ctx));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * social().store.edge_count()));
}

void BM_ScanCountExpand(benchmark::State& state) { scan_count_expand(state, social().store); }
BENCHMARK(BM_ScanCountExpand)->Unit(benchmark::kMillisecond);

// Under a read-only handle over the store, as a read transaction is: there
// Expand reads the lists of the nodes the scan hands out next ahead.
void BM_ScanCountExpandReadView(benchmark::State& state) {
  core::graph::testing_support::ReadView view(social().store);
  scan_count_expand(state, view);
}
BENCHMARK(BM_ScanCountExpandReadView)->Unit(benchmark::kMillisecond);

void BM_DistinctReach(benchmark::State& state) {
  Social& s = social();
  const ExecContext ctx = layout();
  const LogicalPlan plan(
      LogicalPlan::DistinctExpand{"a",
                                  "b",
                                  {"KNOWS"},
                                  cypher::ast::Direction::Outgoing,
                                  1,
                                  3,
                                  std::nullopt,
                                  std::nullopt,
                                  false,
                                  PlanBox(LogicalPlan::AllNodesScan{"a", std::string("Start")})});
  uint64_t rows = 0;
  for (auto _ : state) {
    auto op = cypher::operators::build_operator(plan);
    rows = pull_all(*op, s.store, ctx);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows"] = static_cast<double>(rows);
  const char* threads = std::getenv("SKELVORN_THREADS");
  state.counters["threads"] = threads ? std::atoi(threads) : 0;
}
BENCHMARK(BM_DistinctReach)->Unit(benchmark::kMillisecond);

}  // namespace
