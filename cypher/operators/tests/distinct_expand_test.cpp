/*
 * Runs DistinctExpand plans through build_operator and compares their drained rows with a
 * reference: the variable-length Expand, the same plan over a HidingView, or pairs written out by
 * hand for a small graph. The helpers ranged and distinct build the two kinds of plan over a node
 * scan that binds a. Rows share the layout a, r, b, so the start is read from slot 0 and the end
 * from slot 2. Random graphs are drawn from fixed seeds, so a failing case can be run again.
 */
#include "cypher/operators/expand/distinct_expand.h"

#include <gtest/gtest.h>

#include <set>

#include "core/platform/clock.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::expand::tests::distinct_expand_test {
namespace {

using namespace operators::testing;
using core::graph::Direction;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

LogicalPlan ranged(Direction d, uint32_t min, uint32_t max) {
  return expand_plan(d, "a", "r", "b", {}, {}, ast::HopRange{min, max},
                     LogicalPlan::AllNodesScan{"a", std::nullopt});
}

// The defaults leave label, filter and global de-duplication off, and start at every node. A
// start_label narrows the scan under the operator, while label tests the end node.
LogicalPlan distinct(Direction d, uint64_t min, uint64_t max, std::optional<std::string> label = {},
                     std::optional<ast::Expr> filter = {}, bool global = false,
                     std::optional<std::string> start_label = {}) {
  return LogicalPlan::DistinctExpand{"a",
                                     "b",
                                     {},
                                     ast_direction(d),
                                     min,
                                     max,
                                     std::move(label),
                                     std::move(filter),
                                     global,
                                     PlanBox(LogicalPlan::AllNodesScan{"a", std::move(start_label)})};
}

using Pairs = std::set<std::pair<uint64_t, uint64_t>>;

// The set drops repeated pairs and row order, so a caller that cares about either has to check it
// separately.
Pairs pairs_of(const std::vector<frame::Frame>& rows) {
  Pairs out;
  for (const frame::Frame& row : rows) out.insert({row[0].as_node_ref().value, row[2].as_node_ref().value});
  return out;
}

// The distinct (start, end) pairs of the variable-length Expand, which the
// operator stands in for, on random graphs with loops and parallel
// relationships; each pair once per start.
TEST(DistinctExpand, TheEndNodesOfTheVariableLengthExpand) {
  const ExecContext ctx = layout_of({"a", "r", "b"});
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 7, 10);
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      // The ranges with minimum 0 let a start be its own end without any hop. Those with minimum 2
      // or 3 matter because a node first reached by a shorter path may still qualify through a
      // longer one.
      for (auto [min, max] : {std::pair<uint32_t, uint32_t>{1, 3}, {0, 2}, {1, 1}, {2, 3}, {3, 4}, {0, 0}}) {
        const Pairs want = pairs_of(drain(*operators::build_operator(ranged(d, min, max)), g, ctx));
        const auto rows = drain(*operators::build_operator(distinct(d, min, max)), g, ctx);
        ASSERT_EQ(pairs_of(rows), want)
            << "seed " << seed << " d " << static_cast<int>(d) << " " << min << ".." << max;
        // Equal sets alone would let a repeated pair through; the row count catches it.
        EXPECT_EQ(rows.size(), want.size());
      }
    }
  }
}

// A large graph whose starts (and levels) run in parallel gives the
// sequential answer, rows and order, with label tests, filters that read
// the input row, global de-duplication and a filter that fails (a handle
// that cannot be shared runs everything on the calling thread).
TEST(DistinctExpand, ParallelSearchesGiveTheSequentialAnswer) {
  std::mt19937 rng(7);
  GraphStore g;
  random_graph(g, rng, 600, 2400);
  HidingView sequential(g);
  const ExecContext ctx = layout_of({"a", "r", "b"});
  for (Direction d : {Direction::Outgoing, Direction::Both}) {
    // Order matters here: the check below tells by index which plans fail. Plans 0 to 5 must
    // succeed, and 6 and 7, whose filters subtract, must not, so a plan added before them moves
    // that bound.
    const std::vector<LogicalPlan> plans = {
        distinct(d, 1, 3),
        distinct(d, 0, 2, "A"),
        distinct(d, 1, 3, std::nullopt, std::nullopt, true),
        distinct(d, 1, 2, "B", std::nullopt, true),
        distinct(d, 1, 2, std::nullopt, parse_expr("b.v > a.v")),
        distinct(d, 1, 2, "A", parse_expr("b.v < a.v OR a.v IS NULL"), true),
        distinct(d, 1, 2, std::nullopt, parse_expr("b.v - 1 > 0")),
        distinct(d, 1, 2, std::nullopt, parse_expr("b.v - 1 > 0"), true),
    };
    for (size_t p = 0; p < plans.size(); ++p) {
      // drain_rows hands back a failure as a value, which the failing plans need in order to
      // compare errors.
      auto par = operators::drain_rows(*operators::build_operator(plans[p]), g, ctx);
      auto seq = operators::drain_rows(*operators::build_operator(plans[p]), sequential, ctx);
      ASSERT_EQ(par.has_value(), seq.has_value()) << "plan " << p;
      // The last two filters subtract from a string somewhere.
      EXPECT_EQ(par.has_value(), p < 6) << "plan " << p;
      if (!par) {
        EXPECT_EQ(par.error().message(), seq.error().message()) << "plan " << p;
        continue;
      }
      EXPECT_EQ(texts(*par), texts(*seq)) << "plan " << p;
      // Two empty answers would agree without showing anything.
      EXPECT_FALSE(par->empty()) << "plan " << p;
    }
  }
}

// One start whose levels are large enough to be expanded in parallel gives
// the sequential answer, and a passed deadline stops the parallel searches
// (of many starts, and of the levels of one) with the timeout error, as it
// stops the sequential one.
TEST(DistinctExpand, ParallelLevelsAndDeadline) {
  std::mt19937 rng(11);
  GraphStore g;
  random_graph(g, rng, 800, 3200);
  const std::vector<NodeId> nodes = g.nodes_by_label("A");
  // The hub is labelled S and not A, so it is not among the nodes drawn below and gets no loop.
  // Starting the scan at S is what makes its levels the large ones.
  const NodeId hub = add_node(g, {"S"});
  // Gives 50 relationships of type U and 100 of type T; a target drawn twice yields parallel
  // relationships.
  for (size_t i = 0; i < 150; ++i) add_edge(g, hub, nodes[rng() % nodes.size()], i % 3 == 0 ? "U" : "T");
  // Without these the hub would have no incoming relationships, and the incoming 1..1 case would
  // fail the check for a non-empty answer.
  for (size_t i = 0; i < 20; ++i) add_edge(g, nodes[rng() % nodes.size()], hub, "T");
  HidingView sequential(g);
  const ExecContext ctx = layout_of({"a", "r", "b"});
  for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
    for (auto [min, max] : {std::pair<uint64_t, uint64_t>{1, 3}, {0, 2}, {1, 1}, {2, 2}}) {
      for (const std::optional<std::string>& label :
           {std::optional<std::string>(), std::optional<std::string>("A")}) {
        const LogicalPlan plan = distinct(d, min, max, label, std::nullopt, false, "S");
        auto par = drain(*operators::build_operator(plan), g, ctx);
        auto seq = drain(*operators::build_operator(plan), sequential, ctx);
        EXPECT_EQ(texts(par), texts(seq)) << static_cast<int>(d) << " " << min << ".." << max;
        EXPECT_FALSE(par.empty());
      }
    }
  }
  // The deadline is the current time, so it has passed once the searches start. The scope comes
  // after the loops above because it holds to the end of the test and would stop those runs too.
  frame::QueryContextScope scope(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  for (const LogicalPlan& plan : {distinct(Direction::Both, 1, 3),
                                  distinct(Direction::Both, 1, 3, std::nullopt, std::nullopt, false, "S")}) {
    // The element type is spelled out because the two addresses have different pointer types, from
    // which a bare braced list cannot deduce one.
    for (core::graph::GraphAccess* handle : std::vector<core::graph::GraphAccess*>{&g, &sequential}) {
      auto rows = operators::drain_rows(*operators::build_operator(plan), *handle, ctx);
      ASSERT_FALSE(rows.has_value());
      EXPECT_EQ(rows.error().kind(), QueryError::Kind::Timeout);
    }
  }
}

// The graph is a to b, b to c and c back to b. Only b has v, so the filter b.v = 1 gives null for
// c, and null drops the row just as false does.
TEST(DistinctExpand, LabelFilterAndGlobalDedup) {
  GraphStore g;
  const NodeId a = add_node(g, {});
  const NodeId b = add_node(g, {"X"}, PropertyMap({{"v", PropertyValue(int64_t{1})}}));
  const NodeId c = add_node(g, {"X"});
  add_edge(g, a, b, "T");
  add_edge(g, b, c, "T");
  add_edge(g, c, b, "T");
  const ExecContext ctx = layout_of({"a", "r", "b"});
  // From b, one hop reaches c and the second returns to b, so b is its own end; c works the same
  // way. Node a is never an end: it has no label X and nothing points to it.
  EXPECT_EQ(pairs_of(drain(*operators::build_operator(distinct(Direction::Outgoing, 1, 2, "X")), g, ctx)),
            (Pairs{{a.value, b.value},
                   {a.value, c.value},
                   {b.value, c.value},
                   {b.value, b.value},
                   {c.value, b.value},
                   {c.value, c.value}}));
  // A label that no node carries gives an empty answer, not an error.
  EXPECT_TRUE(drain(*operators::build_operator(distinct(Direction::Outgoing, 1, 2, "Nope")), g, ctx).empty());
  // The filter sees the input row: a stays bound while b is tested.
  EXPECT_EQ(pairs_of(drain(*operators::build_operator(distinct(Direction::Outgoing, 1, 1, std::nullopt,
                                                               parse_expr("b.v = 1 AND a <> b"))),
                           g, ctx)),
            (Pairs{{a.value, b.value}, {c.value, b.value}}));
  // Per start, this range gives six pairs over only two end nodes, b and c. With global set, an
  // end found from one start must not come back from another.
  const auto global =
      drain(*operators::build_operator(distinct(Direction::Outgoing, 1, 2, std::nullopt, std::nullopt, true)),
            g, ctx);
  std::set<uint64_t> ends;
  // insert reports false for an id already in the set, so a repeated end fails at its second row.
  for (const frame::Frame& row : global) EXPECT_TRUE(ends.insert(row[2].as_node_ref().value).second);
}

}  // namespace
}  // namespace cypher::operators::expand::tests::distinct_expand_test
