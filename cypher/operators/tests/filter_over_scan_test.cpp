// A Filter right over a node scan tests the scan's ids in blocks when the
// handle only reads; pulled row by row it must give what the row-at-a-time
// road gives on a handle that can write: the same rows in the same order,
// then the same error or the end at the same pull. The scanned values
// include integers on both sides of the constant, other kinds, missing
// properties, and nodes whose value makes the predicate fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "cypher/executor/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// One line per pull: the node id of the row, or the error, or "end".
std::vector<std::string> pulls(const LogicalPlan& plan, core::graph::GraphAccess& graph,
                               const ExecContext& ctx) {
  std::vector<std::string> out;
  executor::OperatorPtr op = executor::build_operator(plan);
  for (;;) {
    executor::PullResult row = op->next(graph, ctx);
    if (!row) {
      out.push_back(row.error().message());
      return out;
    }
    if (!*row) {
      out.push_back("end");
      return out;
    }
    out.push_back(std::to_string((**row)[*ctx.slot_of("n")].as_node_ref().value));
  }
}

TEST(FilterOverScan, BlocksGiveTheRowsAndTheErrorOfTheRowRoad) {
  GraphStore store;
  std::mt19937 rng(11);
  for (size_t i = 0; i < 2600; ++i) {
    PropertyMap props;
    switch (rng() % 8) {
      case 0:
        break;
      case 1:
        props = PropertyMap({{"v", PropertyValue(2.5)}});
        break;
      case 2:
        props = PropertyMap({{"v", PropertyValue("3")}});
        break;
      default:
        props = PropertyMap({{"v", PropertyValue(static_cast<int64_t>(rng() % 5))}});
        break;
    }
    // The values that make the dividing predicates fail come late, after
    // several blocks of rows.
    if (i == 2000) props = PropertyMap({{"v", PropertyValue(int64_t{5})}});
    if (i == 2300) props = PropertyMap({{"v", PropertyValue(int64_t{6})}});
    add_node(store, {i % 3 == 0 ? "B" : "A"}, std::move(props));
  }
  add_node(store, {"A"}, PropertyMap({{"w", PropertyValue(int64_t{1})}}));
  HidingView reader(store);
  const ExecContext ctx = layout_of({"n", "x"});
  frame::QueryContextScope scope(std::make_shared<frame::QueryContext>(
      frame::ValueMap{{"min", CypherValue(int64_t{3})}, {"text", CypherValue("3")}}));
  for (const char* text :
       {"n.v > 3", "3 >= n.v", "n.v = $min", "n.v <> $text", "n.v < 2.5", "n.v IS NULL",
        "n.v + 1 > 4 OR n.w = 1", "10 / (n.v - 5) > 1", "10 % (n.v - 6) = 0", "n.v % 0 = 1"}) {
    for (const std::optional<std::string>& label :
         {std::optional<std::string>(), std::optional<std::string>("A")}) {
      const LogicalPlan plan(
          LogicalPlan::Filter{parse_expr(text), PlanBox(LogicalPlan::AllNodesScan{"n", label})});
      const std::vector<std::string> rows = pulls(plan, store, ctx);
      EXPECT_EQ(pulls(plan, reader, ctx), rows) << text;
    }
  }
}

// The fused scan tests its filter a block ahead of its rows: an error of a
// node past the limit is never raised, one before it is, compiled or not.
TEST(FilterOverScan, FusedScanRaisesOnlyErrorsBeforeItsLimit) {
  GraphStore store;
  NodeId zero;
  for (int64_t i = 0; i < 3000; ++i) {
    const NodeId id =
        add_node(store, {"A"}, PropertyMap({{"k", PropertyValue(i == 1500 ? int64_t{0} : i + 1)}}));
    if (i == 1500) zero = id;
  }
  // Where the scan meets the node that fails.
  const std::vector<NodeId> order = store.nodes_by_label("A");
  const auto at = static_cast<uint64_t>(std::find(order.begin(), order.end(), zero) - order.begin());
  ASSERT_GT(at, 1024u) << "the failing node should lie past the first block";
  const ExecContext ctx = layout_of({"n", "n.k"});
  for (const char* filter : {"10 / n.k >= 0", "abs(10 / n.k) >= 0"}) {
    for (const std::optional<uint64_t> limit : {std::optional<uint64_t>(at - 1), std::optional<uint64_t>(at),
                                                std::optional<uint64_t>(at + 1), std::optional<uint64_t>()}) {
      const LogicalPlan plan(
          LogicalPlan::ScanFilterProject{"n",
                                         std::string("A"),
                                         parse_expr(filter),
                                         {ast::ProjectionItem{parse_expr("n.k"), std::nullopt, "n.k"}},
                                         false,
                                         limit});
      auto rows = executor::drain_rows(*executor::build_operator(plan), store, ctx);
      if (limit && *limit <= at) {
        ASSERT_TRUE(rows.has_value()) << filter << " " << *limit;
        EXPECT_EQ(rows->size(), *limit);
      } else {
        ASSERT_FALSE(rows.has_value()) << filter;
        EXPECT_EQ(rows.error().kind(), QueryError::Kind::Arithmetic) << rows.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace cypher::operators
