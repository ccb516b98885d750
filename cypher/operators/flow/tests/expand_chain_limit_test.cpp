#include "cypher/operators/flow/expand_chain_limit.h"

#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand.h"
#include "cypher/operators/flow/limit.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::flow::tests::expand_chain_limit_test {
namespace {

using namespace operators::testing;
using namespace value_builders;
using core::graph::Direction;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// A read-only view that counts the adjacency lists read through it.
class CountingView final : public core::graph::testing_support::StoreView<CountingView, false> {
 public:
  using StoreView::StoreView;
  core::StorageResult<std::vector<core::graph::AdjacentEdge>> adjacent_edges(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override {
    ++lists;
    return ForwardingGraphAccess::adjacent_edges(id, dir, type);
  }
  core::StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other, Direction dir,
                                                         core::graph::EdgeTypeFilter filter) const override {
    ++lists;
    return ForwardingGraphAccess::edges_between(id, other, dir, filter);
  }
  // A node's lists read in one visit count as one read, as above.
  void visit_adjacency(std::span<const NodeId> ids, Direction dir, AdjacencyVisitor visit) const override {
    ForwardingGraphAccess::visit_adjacency(
        ids, dir, [&](size_t i, Direction side, std::span<const core::graph::AdjacencyEntry> entries) {
          if (dir != Direction::Both || side == Direction::Outgoing) ++lists;
          visit(i, side, entries);
        });
  }
  mutable size_t lists = 0;
};

struct Hop {
  Direction direction;
  std::vector<std::string> types;
  std::vector<std::string> others;
};

// Rows are (n0, r1, n1, r2, n2, r3, n3, o): hop i goes from n{i-1} over r{i}
// to n{i}; o is a relationship variable bound before the chain.
const ExecContext kLayout = layout_of({"n0", "r1", "n1", "r2", "n2", "r3", "n3", "o"});
const char* const kNodes[] = {"n0", "n1", "n2", "n3"};
const char* const kRels[] = {"r1", "r2", "r3"};

// Limit(count) over the Expands of `hops` over an empty row (the base is
// never built: the tests hand the source in).
LogicalPlan chain_plan(const std::vector<Hop>& hops, std::string_view count) {
  LogicalPlan plan = LogicalPlan::EmptyRow{};
  for (size_t i = 0; i < hops.size(); ++i)
    plan = expand_plan(hops[i].direction, kNodes[i], kRels[i], kNodes[i + 1], hops[i].types, hops[i].others,
                       std::nullopt, std::move(plan));
  return LogicalPlan::Limit{parse_expr(count), PlanBox(std::move(plan))};
}

struct Outcome {
  std::vector<std::vector<std::string>> rows;
  std::string error;
  size_t source_pulls = 0;
  size_t lists = 0;
  bool operator==(const Outcome&) const = default;
};

Outcome run(operators::Operator& op, const RowSource& source, CountingView& view) {
  Outcome out;
  std::vector<frame::Frame> rows;
  for (;;) {
    operators::PullResult pulled = op.next(view, kLayout);
    if (!pulled) {
      out.error = pulled.error().message();
      break;
    }
    if (!*pulled) break;
    rows.push_back(std::move(**pulled));
  }
  out.rows = texts(rows);
  out.source_pulls = source.pulls;
  out.lists = view.lists;
  return out;
}

// The chain operator over `input`.
Outcome chained(const LogicalPlan& plan, const GraphStore& g, std::vector<std::vector<CypherValue>> input) {
  const auto& limit = *plan.get_if<LogicalPlan::Limit>();
  auto chain = expand::collect_expand_chain(*limit.input);
  EXPECT_TRUE(chain.has_value());
  auto source = std::make_unique<RowSource>(std::move(input));
  const RowSource& counted = *source;
  ExpandChainLimit op(limit, std::move(chain->second), std::move(source));
  CountingView view(g);
  return run(op, counted, view);
}

// The general path: a streaming Limit over one Expand per hop.
Outcome general(const LogicalPlan& plan, const GraphStore& g, std::vector<std::vector<CypherValue>> input) {
  const auto& limit = *plan.get_if<LogicalPlan::Limit>();
  auto chain = expand::collect_expand_chain(*limit.input);
  auto source = std::make_unique<RowSource>(std::move(input));
  const RowSource& counted = *source;
  operators::OperatorPtr op = std::move(source);
  for (const expand::ExpandHop& hop : chain->second)
    op = std::make_unique<expand::Expand>(std::move(op), hop.from, hop.rel, hop.to, hop.types,
                                          hop.other_rel_variables, hop.direction);
  StreamingLimit top(limit, std::move(op));
  CountingView view(g);
  return run(top, counted, view);
}

// Random graphs, chains and source rows (null, non-node and missing
// starts, bound ends on any hop, relationships held before the chain): the
// chain gives the rows, the errors, the source pulls and the adjacency
// reads of the plain Limit over the Expands.
TEST(ExpandChainLimit, GivesThePlainLimitsRowsAndWork) {
  std::mt19937 rng(27);
  const std::vector<std::vector<std::string>> type_sets = {{}, {"T"}, {"U", "T"}, {"T", "T"}, {"Nope"}};
  const Direction directions[] = {Direction::Outgoing, Direction::Incoming, Direction::Both};
  const char* const counts[] = {"0", "1", "2", "7", "1000"};
  size_t compared = 0;
  size_t nonempty = 0;
  for (int graph_round = 0; graph_round < 12; ++graph_round) {
    GraphStore g;
    // Drawn one at a time: the order a call's arguments are evaluated in is
    // the compiler's, and both compilers must build the same graphs.
    const size_t edge_count = 10 + rng() % 40;
    const size_t node_count = 6 + rng() % 10;
    random_graph(g, rng, node_count, edge_count);
    const std::vector<core::NodeId> ids = g.all_node_ids();
    auto node = [&] { return CypherValue(ids[rng() % ids.size()]); };
    std::vector<EdgeId> edges = g.all_edge_ids();
    for (int plan_round = 0; plan_round < 20; ++plan_round) {
      std::vector<Hop> hops(2 + rng() % 2);
      for (size_t i = 0; i < hops.size(); ++i) {
        hops[i].direction = directions[rng() % 3];
        hops[i].types = type_sets[rng() % type_sets.size()];
        if (rng() % 2 == 0) hops[i].others.push_back("o");
        for (size_t j = 0; j < i; ++j) hops[i].others.push_back(kRels[j]);
      }
      std::vector<std::vector<CypherValue>> input;
      const size_t rows = rng() % 6;
      for (size_t r = 0; r < rows; ++r) {
        std::vector<CypherValue> row(8);
        switch (rng() % 10) {
          case 0:
            break;  // null start
          case 1:
            row[0] = CypherValue(int64_t{7});  // not a node
            break;
          case 2:
            row[0] = CypherValue(NodeId{999});  // no such node
            break;
          default:
            row[0] = node();
        }
        // Ends bound before the chain, on some rows only.
        for (size_t i = 1; i <= hops.size(); ++i)
          if (rng() % 5 == 0) row[2 * i] = node();
        if (!edges.empty() && rng() % 3 == 0) {
          const EdgeId e = edges[rng() % edges.size()];
          const auto record = g.get_edge(e).value();
          const CypherValue ref(
              CypherEdgeRef{e, core::EdgeTypeId{record->edge_type}, record->source, record->target});
          row[7] = rng() % 2 == 0 ? ref : L({ref});
        }
        input.push_back(std::move(row));
      }
      for (const char* count : counts) {
        const LogicalPlan plan = chain_plan(hops, count);
        std::vector<std::vector<CypherValue>> copy = input;
        const Outcome want = general(plan, g, input);
        const Outcome got = chained(plan, g, std::move(copy));
        ASSERT_EQ(got, want) << "graph " << graph_round << " plan " << plan_round << " limit " << count;
        ++compared;
        nonempty += want.rows.empty() ? 0 : 1;
      }
    }
  }
  EXPECT_GT(nonempty, compared / 4);
}

// s1 -> x (a dead end), s2 -> m -> t1, m -> t2: LIMIT 1 over two hops reads
// the lists of s1, x, s2 and m, and pulls no source row after s2.
TEST(ExpandChainLimit, LimitOneReadsOnlyTheListsOnTheWayToItsRow) {
  GraphStore g;
  const NodeId s1 = add_node(g, {"S"}), s2 = add_node(g, {"S"}), s3 = add_node(g, {"S"});
  const NodeId x = add_node(g, {}), m = add_node(g, {}), t1 = add_node(g, {}), t2 = add_node(g, {});
  add_edge(g, s1, x, "T");
  add_edge(g, s2, m, "T");
  add_edge(g, m, t1, "T");
  add_edge(g, m, t2, "T");
  add_edge(g, s3, m, "T");
  const LogicalPlan plan =
      chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Outgoing, {}, {"r1"}}}, "1");
  const std::vector<std::vector<CypherValue>> input = {
      {CypherValue(s1)}, {CypherValue(s2)}, {CypherValue(s3)}};
  const Outcome got = chained(plan, g, input);
  ASSERT_EQ(got.rows.size(), 1u);
  EXPECT_EQ(got.rows[0][4], CypherValue(t1).fmt_debug());
  EXPECT_EQ(got.source_pulls, 2u);
  EXPECT_EQ(got.lists, 4u);
  // LIMIT 0 reads nothing at all.
  const Outcome none =
      chained(chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Outgoing, {}, {}}}, "0"), g, input);
  EXPECT_TRUE(none.rows.empty());
  EXPECT_EQ(none.source_pulls, 0u);
  EXPECT_EQ(none.lists, 0u);
}

// Whether the last hop's end is bound is decided per source row: a first
// row that binds it does not make the next row's end count as bound.
TEST(ExpandChainLimit, EachSourceRowDecidesWhetherTheEndIsBound) {
  GraphStore g;
  const NodeId a = add_node(g, {}), b = add_node(g, {}), c1 = add_node(g, {}), c2 = add_node(g, {});
  add_edge(g, a, b, "T");
  add_edge(g, b, c1, "T");
  add_edge(g, b, c2, "T");
  const LogicalPlan plan =
      chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Outgoing, {}, {"r1"}}}, "10");
  std::vector<CypherValue> bound(8), unbound(8);
  bound[0] = CypherValue(a);
  bound[4] = CypherValue(c2);
  unbound[0] = CypherValue(a);
  const Outcome got = chained(plan, g, {bound, unbound});
  ASSERT_EQ(got.rows.size(), 3u);
  EXPECT_EQ(got.rows[0][4], CypherValue(c2).fmt_debug());
  EXPECT_EQ(got.rows[1][4], CypherValue(c1).fmt_debug());
  EXPECT_EQ(got.rows[2][4], CypherValue(c2).fmt_debug());
  // A bound end the chain cannot reach gives nothing for that row.
  std::vector<CypherValue> unreachable(8);
  unreachable[0] = CypherValue(a);
  unreachable[4] = CypherValue(a);
  EXPECT_EQ(chained(plan, g, {unreachable, unbound}).rows.size(), 2u);
}

// MATCH (a)-[r1]-(b)-[r2]-(c) over one relationship a-b: r2 never goes back
// over r1; a loop read from both sides is followed once.
TEST(ExpandChainLimit, RelationshipsAreNotReusedAndLoopsCountOnce) {
  GraphStore g;
  const NodeId a = add_node(g, {}), b = add_node(g, {});
  add_edge(g, a, b, "T");
  const LogicalPlan undirected = chain_plan({{Direction::Both, {}, {}}, {Direction::Both, {}, {"r1"}}}, "10");
  EXPECT_TRUE(chained(undirected, g, {{CypherValue(a)}}).rows.empty());
  add_edge(g, b, b, "T");
  // a-b then the loop once: one row.
  EXPECT_EQ(chained(undirected, g, {{CypherValue(a)}}).rows.size(), 1u);
}

TEST(ExpandChainLimit, CountErrorsComeBeforeTheSourceIsPulled) {
  GraphStore g;
  const NodeId a = add_node(g, {});
  const std::pair<const char*, QueryError::Kind> cases[] = {
      {"-1", QueryError::Kind::Argument},
      {"1.5", QueryError::Kind::Type},
      {"null", QueryError::Kind::Type},
  };
  for (const auto& [count, kind] : cases) {
    const LogicalPlan plan =
        chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Outgoing, {}, {}}}, count);
    const auto& limit = *plan.get_if<LogicalPlan::Limit>();
    auto source = std::make_unique<RowSource>(std::vector<std::vector<CypherValue>>{{CypherValue(a)}});
    const RowSource& counted = *source;
    ExpandChainLimit op(limit, expand::collect_expand_chain(*limit.input)->second, std::move(source));
    auto pulled = op.next(g, kLayout);
    ASSERT_FALSE(pulled.has_value()) << count;
    EXPECT_EQ(pulled.error().kind(), kind) << count << ": " << pulled.error().message();
    EXPECT_EQ(counted.pulls, 0u) << count;
  }
}

// A walk that runs past the deadline stops with the timeout error, also
// when no row comes out for a long stretch.
TEST(ExpandChainLimit, ALongWalkChecksTheDeadline) {
  GraphStore g;
  const NodeId hub = add_node(g, {});
  for (int i = 0; i < 5000; ++i) add_edge(g, hub, add_node(g, {}), "T");
  frame::QueryContextScope expired(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  // Two hops out of the hub find nothing: its neighbours have no relationships.
  const Outcome got = chained(chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Outgoing, {}, {}}}, "1"),
                              g, {{CypherValue(hub)}});
  EXPECT_TRUE(got.rows.empty());
  EXPECT_EQ(got.error, "runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)");
}

// The builder takes the chain for a read-only chain of two or more single
// hops, and the drained Limit once the input writes.
TEST(ExpandChainLimit, TheBuilderChoosesItOnlyForReadOnlyChains) {
  const LogicalPlan two = chain_plan({{Direction::Outgoing, {}, {}}, {Direction::Both, {}, {}}}, "3");
  EXPECT_NE(dynamic_cast<ExpandChainLimit*>(operators::build_operator(two).get()), nullptr);
  const LogicalPlan one = chain_plan({{Direction::Outgoing, {}, {}}}, "3");
  EXPECT_NE(dynamic_cast<StreamingLimit*>(operators::build_operator(one).get()), nullptr);
  LogicalPlan writes =
      LogicalPlan::CreateNode{"n0", {}, std::nullopt, PlanBox(LogicalPlan(LogicalPlan::EmptyRow{}))};
  for (size_t i = 0; i < 2; ++i)
    writes = expand_plan(Direction::Outgoing, kNodes[i], kRels[i], kNodes[i + 1], {}, {}, std::nullopt,
                         std::move(writes));
  const LogicalPlan over_writes = LogicalPlan::Limit{parse_expr("3"), PlanBox(std::move(writes))};
  EXPECT_NE(dynamic_cast<DrainedLimit*>(operators::build_operator(over_writes).get()), nullptr);
}

}  // namespace
}  // namespace cypher::operators::flow::tests::expand_chain_limit_test
