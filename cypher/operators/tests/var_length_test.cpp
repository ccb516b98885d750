/*
 * Builds small graphs by hand or from a seeded generator, runs logical plans over them, and
 * compares the rows with paths worked out by hand or with the rows of a single-hop plan. The
 * expansion tests assemble a ranged plan over a scan, turn it into an operator and drain it
 * against a layout that fixes which cell holds which variable. The path tests either fill the
 * cells directly and call the binding function, or put the endpoint operator on top of a ranged
 * expansion. Cells are read by index, so a changed layout list needs changed indexes in the same
 * test.
 */
#include <gtest/gtest.h>

#include "core/platform/clock.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/bind/bind_path.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand_checked.h"
#include "cypher/operators/tests/operator_fixture.h"
#include "cypher/operators/var_length_paths.h"

namespace cypher::operators::expand::tests::var_length_test {
namespace {

using namespace operators::testing;
using core::graph::Direction;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// Expands from a over r to b. A bound left as nullopt falls back to the default, and others names
// relationship variables already bound in the input, whose relationships r must not use again.
LogicalPlan ranged(Direction d, std::optional<uint32_t> min, std::optional<uint32_t> max, LogicalPlan input,
                   std::vector<std::string> others = {}) {
  return expand_plan(d, "a", "r", "b", {}, std::move(others), ast::HopRange{min, max}, std::move(input));
}

// Only nodes labelled S become start nodes, so a test picks its starts by the labels it gives and
// leaves the other nodes unlabelled.
LogicalPlan scan_a() { return LogicalPlan::AllNodesScan{"a", std::string("S")}; }

// Reduces each row to the relationship ids of its path. Rows keep their order and ids their path
// order, so comparing the result also checks the depth-first listing. It reads cell 1, which means
// r has to be the second name in the layout.
std::vector<std::vector<uint64_t>> rel_lists(const std::vector<frame::Frame>& rows) {
  std::vector<std::vector<uint64_t>> out;
  for (const frame::Frame& row : rows) {
    std::vector<uint64_t> ids;
    // The value gets a name so that it lives through the loop that reads the list out of it.
    const CypherValue list = row[1].to_value();
    for (const CypherValue& r : list.as_list()) ids.push_back(r.as_edge_ref().id.value);
    out.push_back(ids);
  }
  return out;
}

// The triangle a->b->c->a lets the walk return to its start, so the open range ends because the
// relationships run out and not because a bound is reached.
TEST(ExpandChecked, PathsWithinTheRangeAndNoRelationshipTwice) {
  GraphStore g;
  const NodeId a = add_node(g, {"S"});
  const NodeId b = add_node(g, {});
  const NodeId c = add_node(g, {});
  const EdgeId ab = add_edge(g, a, b, "T");
  const EdgeId bc = add_edge(g, b, c, "T");
  const EdgeId ca = add_edge(g, c, a, "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  using Lists = std::vector<std::vector<uint64_t>>;
  const auto two = drain(*operators::build_operator(ranged(Direction::Outgoing, 2, 2, scan_a())), g, ctx);
  EXPECT_EQ(rel_lists(two), (Lists{{ab.value, bc.value}}));
  // Cell 2 is the variable b, the end of the path. It holds node c here, since two hops from a
  // pass through node b.
  EXPECT_EQ(two[0][2].as_node_ref(), c);
  // Zero length: the start node itself with an empty list.
  const auto zero = drain(*operators::build_operator(ranged(Direction::Outgoing, 0, 1, scan_a())), g, ctx);
  EXPECT_EQ(rel_lists(zero), (Lists{{}, {ab.value}}));
  EXPECT_EQ(zero[0][2].as_node_ref(), a);
  // Around the triangle and back to a, never further: each relationship once.
  const auto open = drain(
      *operators::build_operator(ranged(Direction::Outgoing, std::nullopt, std::nullopt, scan_a())), g, ctx);
  // After ca the walk stands on a again, where the only outgoing relationship is ab, already on
  // the path. That leaves three paths, each listed before its extension.
  EXPECT_EQ(rel_lists(open), (Lists{{ab.value}, {ab.value, bc.value}, {ab.value, bc.value, ca.value}}));
}

// Two nodes point at each other, so a path may come back to a, but a third hop would need ab a
// second time. The range of 1 to 3 therefore gives two paths and not three.
TEST(ExpandChecked, NodesMayRepeatAndOtherVariablesRelationshipsAreSkipped) {
  GraphStore g;
  const NodeId a = add_node(g, {"S"});
  const NodeId b = add_node(g, {});
  const EdgeId ab = add_edge(g, a, b, "T");
  const EdgeId ba = add_edge(g, b, a, "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  using Lists = std::vector<std::vector<uint64_t>>;
  EXPECT_EQ(rel_lists(drain(*operators::build_operator(ranged(Direction::Outgoing, 1, 3, scan_a())), g, ctx)),
            (Lists{{ab.value}, {ab.value, ba.value}}));
  // o holds ba: only the first path stays.
  const LogicalPlan with_o(LogicalPlan::ExpandAll{
      "b", "o", "a", {}, {}, std::nullopt, PlanBox(LogicalPlan::AllNodesScan{"b", std::nullopt})});
  // The input binds b and o as well as a. It has two rows, one for each relationship that o can
  // hold, and the range starts at the node that o leads to.
  auto rows = drain(*operators::build_operator(ranged(Direction::Outgoing, 1, 3, with_o, {"o"})), g, ctx);
  for (const frame::Frame& row : rows) {
    const CypherValue list = row[1].to_value();
    for (const CypherValue& r : list.as_list()) EXPECT_NE(r.as_edge_ref().id, row[3].as_edge_ref().id);
  }
  // In each input row one of the two relationships is taken by o, so r can use only the other one,
  // for one hop. Two input rows with one path each make two rows.
  EXPECT_EQ(rows.size(), 2u);
}

// One hop as a range of one to one gives the rows of the plain Expand (loops
// and both directions included).
TEST(ExpandChecked, ARangeOfOneIsTheSingleHop) {
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  // The seed fixes the graph, so a failure can be repeated from the number printed with it.
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 8, 20);
    for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
      const LogicalPlan all_a(LogicalPlan::AllNodesScan{"a", std::nullopt});
      const LogicalPlan range = ranged(d, 1, 1, all_a);
      const ExpandView v = *expand_view(range);
      // The plain plan has a separate node type for each direction, with ExpandInto taking the
      // incoming one, while the ranged plan carries the direction as a field.
      const LogicalPlan single =
          d == Direction::Outgoing
              ? LogicalPlan(LogicalPlan::ExpandAll{"a", "r", "b", {}, {}, std::nullopt, PlanBox(all_a)})
          : d == Direction::Incoming
              ? LogicalPlan(LogicalPlan::ExpandInto{"a", "r", "b", {}, {}, std::nullopt, PlanBox(all_a)})
              : LogicalPlan(LogicalPlan::ExpandBoth{"a", "r", "b", {}, {}, std::nullopt, PlanBox(all_a)});
      (void)v;
      // The two operators may list their rows in different orders, so the order is dropped. A
      // multiset still counts duplicates: a loop returned twice by one side would show up as a
      // difference.
      std::multiset<std::pair<uint64_t, uint64_t>> want, got;
      for (const frame::Frame& row : drain(*operators::build_operator(single), g, ctx))
        want.insert({row[1].as_edge_ref().id.value, row[2].as_node_ref().value});
      for (const frame::Frame& row : drain(*operators::build_operator(range), g, ctx)) {
        const CypherValue list = row[1].to_value();
        // A range puts a list into the cell of r even for one hop, whereas the plain expansion
        // binds the relationship itself. The first element is what compares with it.
        got.insert({list.as_list().at(0).as_edge_ref().id.value, row[2].as_node_ref().value});
      }
      ASSERT_EQ(got, want) << "seed " << seed;
    }
  }
}

// An end variable bound before the pattern keeps the paths that reach its
// node, on the plain and the filtered expansion alike.
TEST(ExpandChecked, ABoundEndTakesOnlyThePathsToIt) {
  GraphStore g;
  const NodeId a = add_node(g, {"S"});
  const NodeId b = add_node(g, {});
  const NodeId c = add_node(g, {"E"});
  const EdgeId ab = add_edge(g, a, b, "T");
  const EdgeId bc = add_edge(g, b, c, "T");
  // A branch to a node that is not the bound end. Its path lies within the range, so only the
  // check of the end can remove it.
  add_edge(g, a, add_node(g, {}), "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  // The product binds a to the S node and b to the E node before the expansion runs, giving one
  // input row with both ends fixed.
  const LogicalPlan both_bound(LogicalPlan::CartesianProduct{
      PlanBox(scan_a()), PlanBox(LogicalPlan(LogicalPlan::AllNodesScan{"b", std::string("E")}))});
  using Lists = std::vector<std::vector<uint64_t>>;
  const LogicalPlan plain = ranged(Direction::Outgoing, 1, 2, both_bound);
  const auto rows = drain(*operators::build_operator(plain), g, ctx);
  // From a the range finds ab, ab with bc, and the side branch. Only the second ends at c, the
  // node already bound to b.
  EXPECT_EQ(rel_lists(rows), (Lists{{ab.value, bc.value}}));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][2].as_node_ref(), c);
  // The predicate holds for any path of at least one relationship, so it removes nothing and the
  // result must equal that of the plain plan.
  const LogicalPlan filtered(LogicalPlan::Filter{parse_expr("size(r) > 0"), PlanBox(plain)});
  EXPECT_EQ(rel_lists(drain(*operators::build_operator(filtered), g, ctx)), (Lists{{ab.value, bc.value}}));
}

// The first start has eight one-hop paths and no longer ones, and the second start has none.
// Without the hint the drain would give 8 rows.
TEST(ExpandChecked, ALimitHintStopsEarly) {
  GraphStore g;
  const NodeId a = add_node(g, {"S"});
  add_node(g, {"S"});
  for (int i = 0; i < 8; ++i) add_edge(g, a, add_node(g, {}), "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  const LogicalPlan plan = ranged(Direction::Outgoing, 1, 2, scan_a());
  const OperatorPtr op = operators::build_operator(plan);
  // The hint is meant for this operator, so the test first makes sure that the plan was built as
  // one.
  ASSERT_NE(dynamic_cast<ExpandChecked*>(op.get()), nullptr);
  op->set_limit_hint(5);
  EXPECT_EQ(drain(*op, g, ctx).size(), 5u);
}

// A chain longer than the default bound stops at 30 relationships; a dense
// graph with a passed deadline stops with the timeout error.
TEST(ExpandChecked, DefaultBoundAndDeadline) {
  GraphStore g;
  NodeId prev = add_node(g, {"S"});
  for (int i = 0; i < 10000; ++i) {
    const NodeId next = add_node(g, {});
    add_edge(g, prev, next, "T");
    prev = next;
  }
  const ExecContext ctx = layout_of({"a", "r", "b", "o"});
  // The chain has a single path for each length, so the row count equals the longest length
  // allowed.
  EXPECT_EQ(drain(*operators::build_operator(ranged(Direction::Outgoing, 1, std::nullopt, scan_a())), g, ctx)
                .size(),
            30u);
  GraphStore dense;
  std::vector<NodeId> nodes;
  // Twelve nodes with a relationship for every ordered pair, loops included, make 144
  // relationships. The paths of up to 30 hops are far too many to list, so the drain can end only
  // through an error.
  for (int i = 0; i < 12; ++i) nodes.push_back(add_node(dense, {"S"}));
  for (NodeId x : nodes)
    for (NodeId y : nodes) add_edge(dense, x, y, "T");
  // The deadline is the current time, so it has passed once the drain checks it. The scope opens
  // after the chain was drained and lasts to the end of the test.
  frame::QueryContextScope scope(
      std::make_shared<frame::QueryContext>(ValueMap{}, core::platform::clock::monotonic_nanos()));
  const LogicalPlan plan = ranged(Direction::Outgoing, 1, 30, scan_a());
  auto op = operators::build_operator(plan);
  auto rows = operators::drain_rows(*op, dense, ctx);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), QueryError::Kind::Timeout);
}

TEST(BindPath, AssemblesPathsFromTheirCells) {
  GraphStore g;
  const NodeId a = add_node(g, {});
  const NodeId b = add_node(g, {});
  const NodeId c = add_node(g, {});
  // Both relationships start at b, so a path from a crosses ba against its direction and then bc
  // along it.
  const EdgeId ba = add_edge(g, b, a, "T");
  const EdgeId bc = add_edge(g, b, c, "T");
  // Takes source and target from the stored edge, so the reference shows the relationship's own
  // direction however a path crosses it.
  const auto ref = [&](EdgeId id) {
    const auto e = g.get_edge(id).value();
    return CypherValue(CypherEdgeRef{id, core::EdgeTypeId{e->edge_type}, e->source, e->target});
  };
  const ExecContext ctx = layout_of({"p", "a", "r", "b", "s", "c"});
  // Places the cells from slot 1 on, because slot 0 belongs to p, and returns the kind of the
  // bound cell along with its value so that a test can check both.
  auto bind = [&](std::vector<CypherValue> cells, std::vector<std::string> nodes,
                  std::vector<std::string> rels) {
    frame::Frame row = frame::take_row_sized(ctx.width());
    for (size_t i = 0; i < cells.size(); ++i) row[i + 1] = frame::FrameValue::from_value(cells[i]);
    std::vector<frame::Frame> rows;
    rows.push_back(std::move(row));
    rows = bind::bind_path_rows(std::move(rows), "p", nodes, rels, ctx);
    return std::pair{rows[0][0].kind(), rows[0][0].to_value()};
  };
  // One hop of references: the compact cell, the relationship keeping its
  // own direction.
  auto [kind, one] = bind({CypherValue(a), ref(ba), CypherValue(b)}, {"a", "b"}, {"r"});
  EXPECT_EQ(kind, frame::FrameValue::Kind::OneHopPath);
  EXPECT_EQ(one.as_path().nodes[0].as_node_ref(), a);
  EXPECT_EQ(one.as_path().edges[0].as_edge_ref().source, b);
  // A single node.
  EXPECT_EQ(bind({CypherValue(a)}, {"a"}, {}).second.as_path().nodes.size(), 1u);
  // A variable-length element: the middle node is the far end of the first
  // relationship.
  const CypherValue two =
      bind({CypherValue(a), CypherValue(CypherList{ref(ba), ref(bc)}), CypherValue(c)}, {"a", "b"}, {"r"})
          .second;
  ASSERT_EQ(two.as_path().nodes.size(), 3u);
  // The list names no nodes in between. Starting at a, the far end of ba is its source b, and from
  // there bc leads to c.
  EXPECT_EQ(two.as_path().nodes[1].as_node_ref(), b);
  EXPECT_EQ(two.as_path().nodes[2].as_node_ref(), c);
  // Zero length: just the first node.
  EXPECT_EQ(bind({CypherValue(a), CypherValue(CypherList{}), CypherValue(a)}, {"a", "b"}, {"r"})
                .second.as_path()
                .nodes.size(),
            1u);
  // (a)<-[r]-(b)-[s]->(c).
  const CypherValue chain =
      bind({CypherValue(a), ref(ba), CypherValue(b), ref(bc), CypherValue(c)}, {"a", "b", "c"}, {"r", "s"})
          .second;
  EXPECT_EQ(chain.as_path().nodes.size(), 3u);
  EXPECT_EQ(chain.as_path().edges.size(), 2u);
}

TEST(BindPathEndpoints, KeepsChainsInTheDirectionWithMatchingEnds) {
  GraphStore g;
  const NodeId a = add_node(g, {"S"});
  const NodeId b = add_node(g, {});
  const NodeId c = add_node(g, {});
  add_edge(g, a, b, "T");
  add_edge(g, c, b, "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "x", "y"});
  // The expansion's direction decides which paths exist, the chain's direction which of them are
  // kept. Cells 3 and 4 are x and y, the two ends bound for a kept path.
  auto ends = [&](Direction expand_direction, ast::Direction chain_direction) {
    const LogicalPlan plan(LogicalPlan::BindPathEndpoints{"r", "x", "y", chain_direction,
                                                          PlanBox(ranged(expand_direction, 1, 2, scan_a()))});
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const frame::Frame& row : drain(*operators::build_operator(plan), g, ctx))
      out.emplace_back(row[3].as_node_ref().value, row[4].as_node_ref().value);
    return out;
  };
  using Ends = std::vector<std::pair<uint64_t, uint64_t>>;
  // a->b and a->b<-c: only the first is an outgoing chain.
  EXPECT_EQ(ends(Direction::Both, ast::Direction::Outgoing), (Ends{{a.value, b.value}}));
  // Both: the second relationship meets the first at its target and goes on
  // from its source.
  EXPECT_EQ(ends(Direction::Both, ast::Direction::Both), (Ends{{a.value, b.value}, {a.value, c.value}}));
}

}  // namespace
}  // namespace cypher::operators::expand::tests::var_length_test
