#include "cypher/operators/expand/filter_expand.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/platform/sanitizers.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::expand::tests::filter_expand_test {
namespace {

using namespace operators::testing;
using core::graph::Direction;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

LogicalPlan scan(std::string variable) {
  return LogicalPlan::AllNodesScan{std::move(variable), std::nullopt};
}

// The filtered hop is always (a)-[r]-(b). Shapes: b unbound; b bound by an
// earlier scan (the hop must end at it); b unbound with another
// relationship variable s in the pattern.
enum class Shape { Unbound, BoundEnd, OtherRelationship };

LogicalPlan hop_plan(Shape shape, Direction d, const std::vector<std::string>& types) {
  switch (shape) {
    case Shape::Unbound:
      return expand_plan(d, "a", "r", "b", types, {}, std::nullopt, scan("a"));
    case Shape::BoundEnd:
      return expand_plan(d, "a", "r", "b", types, {"s"}, std::nullopt,
                         expand_plan(Direction::Both, "b", "s", "a", {}, {}, std::nullopt, scan("b")));
    case Shape::OtherRelationship:
      return expand_plan(d, "a", "r", "b", types, {"s"}, std::nullopt,
                         expand_plan(Direction::Outgoing, "c", "s", "a", {}, {}, std::nullopt, scan("c")));
  }
  return scan("a");
}

struct Outcome {
  std::optional<QueryError::Kind> error;
  std::vector<std::vector<std::string>> rows;
};

Outcome run(operators::Operator& op, core::graph::GraphAccess& g, const ExecContext& ctx, bool sort) {
  auto rows = operators::drain_rows(op, g, ctx);
  if (!rows) return {rows.error().kind(), {}};
  Outcome out{std::nullopt, texts(*rows)};
  if (sort) std::sort(out.rows.begin(), out.rows.end());
  return out;
}

const char* const kPredicates[] = {
    "b:A",
    "b:Nope",
    "b:A AND b:B",
    "r.k IN ['x', 'y']",
    "r.k IN []",
    "r.k IN ['x', $p]",
    "r.k IN ['x', $missing]",
    "NOT r.k IN ['x']",
    "NOT r.k IN []",
    "r.k = 'x' OR r.k = 'y'",
    "r.k = 'x' OR r.k = $p",
    "b:A AND b.v <> 3",
    "b:A AND b.v <> 's'",
    "b:B AND b.v <> $three",
    "b.v <> 3 AND b:A",
    "a.v > 1 AND r.w = 2",
    "r.w",
    "coalesce(b.v, 0) = 1",
    "b:A AND 10 / r.w > 1",
    "10 / r.w > 1 AND b:A",
    "r.k IN ['x'] AND 10 / r.w > 2",
    "NOT r.k IN ['y'] AND 10 / r.w > 2",
    "b.v <> 3 AND 10 / r.w > 2 AND b:A",
    "NOT r.k IN ['x'] AND b:B AND r.w <> 1",
    "NOT r.k IN ['x'] AND NOT r.k IN ['y'] AND r.w > 0 AND b:A",
    "b:A AND r.k IN ['x', 'y'] AND b.v <> 2 AND r.w + 1 > 1",
};

// The fused operator against the plain Filter over the plain Expand, on
// random graphs with and without the indexes it can use: the same rows (in
// the same order for an unbound end node) or the same kind of error.
TEST(FilterExpand, GivesTheRowsOfFilterOverExpandOnRandomGraphs) {
  ValueMap params;
  params.emplace("p", CypherValue("y"));
  params.emplace("three", CypherValue(int64_t{3}));
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(std::move(params)));
  const ExecContext ctx = layout_of({"a", "r", "b", "s", "c"});
  size_t compared_rows = 0;
  // The sanitized suite looks for memory faults on fewer graphs (indexed
  // and not); the optimised one compares them all.
  const uint32_t graphs = core::platform::kSanitized ? 6 : 12;
  for (uint32_t seed = 1; seed <= graphs; ++seed) {
    std::mt19937 rng(seed);
    GraphStore g;
    random_graph(g, rng, 12, 40);
    if (seed % 2 == 0) {
      ASSERT_TRUE(g.create_edge_index("tk", "T", "k").has_value());
      ASSERT_TRUE(g.create_edge_index("uk", "U", "k").has_value());
      ASSERT_TRUE(g.create_index("av", "A", "v").has_value());
      ASSERT_TRUE(g.create_index("bv", "B", "v").has_value());
    }
    for (Shape shape : {Shape::Unbound, Shape::BoundEnd, Shape::OtherRelationship}) {
      for (Direction d : {Direction::Outgoing, Direction::Incoming, Direction::Both}) {
        for (const std::vector<std::string>& types :
             {std::vector<std::string>{}, std::vector<std::string>{"T"},
              std::vector<std::string>{"T", "U", "T"}}) {
          const LogicalPlan hop = hop_plan(shape, d, types);
          for (const char* text : kPredicates) {
            const LogicalPlan plan(LogicalPlan::Filter{parse_expr(text), PlanBox(hop)});
            const ast::Expr& predicate = plan.get_if<LogicalPlan::Filter>()->predicate;
            operators::OperatorPtr fused = operators::build_operator(plan);
            filter::Filter plain(operators::build_operator(hop), predicate);
            const bool sort = shape == Shape::BoundEnd;
            const Outcome want = run(plain, g, ctx, sort);
            const Outcome got = run(*fused, g, ctx, sort);
            ASSERT_EQ(got.error, want.error) << text << " seed " << seed;
            ASSERT_EQ(got.rows, want.rows) << text << " seed " << seed << " shape " << static_cast<int>(shape)
                                           << " direction " << static_cast<int>(d);
            compared_rows += want.rows.size();
          }
        }
      }
    }
  }
  EXPECT_GT(compared_rows, 1000u);
}

// Filters stacked over an Expand keep their order: the one right over the
// Expand is fused, the ones above still see only its rows.
TEST(FilterExpand, StackedFiltersKeepTheirOrder) {
  GraphStore g;
  const NodeId a = add_node(g, {"A"});
  const NodeId zero = add_node(g, {}, PropertyMap({{"v", PropertyValue(int64_t{0})}}));
  const NodeId two = add_node(g, {}, PropertyMap({{"v", PropertyValue(int64_t{2})}}));
  add_edge(g, a, zero, "T");
  add_edge(g, a, two, "T");
  const ExecContext ctx = layout_of({"a", "r", "b"});
  const LogicalPlan hop = expand_plan(Direction::Outgoing, "a", "r", "b", {}, {}, std::nullopt, scan("a"));
  // The inner filter drops b.v = 0 before the outer divides by it.
  const LogicalPlan inner(LogicalPlan::Filter{parse_expr("b.v <> 0"), PlanBox(hop)});
  const LogicalPlan middle(LogicalPlan::Filter{parse_expr("10 / b.v = 5"), PlanBox(inner)});
  const LogicalPlan outer(LogicalPlan::Filter{parse_expr("b.v > 1"), PlanBox(middle)});
  auto op = operators::build_operator(outer);
  EXPECT_EQ(node_ids(drain(*op, g, ctx), 2), (std::vector<uint64_t>{two.value}));
  // With a third Filter between, the fusion moves one level down.
  const LogicalPlan top(LogicalPlan::Filter{parse_expr("true"), PlanBox(outer)});
  auto deeper = operators::build_operator(top);
  EXPECT_EQ(node_ids(drain(*deeper, g, ctx), 2), (std::vector<uint64_t>{two.value}));
}

TEST(FilterExpand, NullStartsAreSkipped) {
  GraphStore g;
  const NodeId a = add_node(g, {});
  add_edge(g, a, a, "T");
  const ExecContext ctx = layout_of({"a", "r", "b", "x"});
  // x is null in every row: the hop from it matches nothing.
  const LogicalPlan from_null(LogicalPlan::Filter{
      parse_expr("true"),
      PlanBox(expand_plan(Direction::Both, "x", "r", "b", {}, {}, std::nullopt, scan("a")))});
  auto op = operators::build_operator(from_null);
  EXPECT_TRUE(drain(*op, g, ctx).empty());
}

}  // namespace
}  // namespace cypher::operators::expand::tests::filter_expand_test
