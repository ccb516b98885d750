// A Filter right over a node scan tests the scan's ids in blocks when the
// handle only reads; pulled row by row it must give what the row-at-a-time
// road gives on a handle that can write: the same rows in the same order,
// then the same error or the end at the same pull. The scanned values
// include integers on both sides of the constant, other kinds, missing
// properties, and nodes whose value makes the predicate fail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"
#include "cypher/planner/plan_printer.h"

namespace cypher::operators::tests::filter_over_scan_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// One line per pull: the node id of the row, or the error, or "end".
std::vector<std::string> pulls(const LogicalPlan& plan, core::graph::GraphAccess& graph,
                               const ExecContext& ctx) {
  std::vector<std::string> out;
  operators::OperatorPtr op = operators::build_operator(plan);
  for (;;) {
    operators::PullResult row = op->next(graph, ctx);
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
      ValueMap{{"min", CypherValue(int64_t{3})}, {"text", CypherValue("3")}}));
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
      auto rows = operators::drain_rows(*operators::build_operator(plan), store, ctx);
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

// A comparison written value first (2 > n.x) is answered as the one written
// property first (n.x < 2) on every road a filter over a scan may take: the
// compiled filter row by row (a handle that can write), the same filter a
// block of ids at a time (a read-only handle), the fused scan, and the index
// range scan the optimizer puts in their place. Each road is checked to be
// the one the plan takes, and its rows against the numbers below 2 counted
// here.
TEST(FilterOverScan, ValueOnTheLeftIsAnsweredAsTheMirroredComparison) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<PropertyValue> xs = {
      PropertyValue(int64_t{-1}),
      PropertyValue(int64_t{0}),
      PropertyValue(int64_t{1}),
      PropertyValue(int64_t{2}),
      PropertyValue(int64_t{3}),
      PropertyValue(std::numeric_limits<int64_t>::min()),
      PropertyValue(std::numeric_limits<int64_t>::max()),
      PropertyValue(1.5),
      PropertyValue(2.0),
      PropertyValue(-inf),
      PropertyValue(nan),
      PropertyValue("1"),
      PropertyValue(true),
      PropertyValue(std::vector<PropertyValue>{PropertyValue(int64_t{1})}),
  };
  for (const bool indexed : {false, true}) {
    GraphStore store;
    // The nodes whose x is a number below 2, of every label and of A.
    std::vector<uint64_t> below_two;
    std::vector<uint64_t> a_below_two;
    // Enough nodes for several blocks of the block filter.
    for (size_t i = 0; i < 3000; ++i) {
      const PropertyValue& x = xs[i % xs.size()];
      const bool has_x = i % 31 != 0;
      const bool a = i % 5 != 0;
      const NodeId id = add_node(store, {a ? "A" : "B"}, has_x ? PropertyMap({{"x", x}}) : PropertyMap());
      const int64_t* integer = x.get_if<int64_t>();
      const double* number = x.get_if<double>();
      if (has_x && ((integer != nullptr && *integer < 2) || (number != nullptr && *number < 2))) {
        below_two.push_back(id.value);
        if (a) a_below_two.push_back(id.value);
      }
    }
    if (indexed) {
      ASSERT_TRUE(store.create_index("ax", "A", "x").has_value());
    }
    HidingView reader(store);
    struct Road {
      const char* query;
      bool optimize;
      const char* plan_holds;  // the operator that answers it
      bool only_a;             // whether the scan is of label A
    };
    const std::vector<Road> roads = {
        {"MATCH (n) WHERE 2 > n.x RETURN id(n) AS i", false, "Filter 2 > n.x", false},
        {"MATCH (n:A) WHERE 2 > n.x RETURN id(n) AS i", false, "Filter 2 > n.x", true},
        {"MATCH (n:A) WHERE $two > n.x RETURN id(n) AS i", false, "Filter $two > n.x", true},
        {"MATCH (n) WHERE 2 > n.x RETURN id(n) AS i", true, "filter=2 > n.x", false},
        {"MATCH (n:A) WHERE 2 > n.x RETURN id(n) AS i", true,
         indexed ? "NodeIndexRangeScan n:A(x) < 2" : "filter=2 > n.x", true},
        {"MATCH (n:A) WHERE $two > n.x RETURN id(n) AS i", true,
         indexed ? "NodeIndexRangeScan n:A(x) < $two" : "filter=$two > n.x", true},
    };
    const ValueMap params{{"two", CypherValue(int64_t{2})}};
    for (const Road& road : roads) {
      const std::string what =
          fmt::format("{} (optimized: {}, indexed: {})", road.query, road.optimize, indexed);
      executor::QueryScope scope(params);
      auto planned =
          executor::plan_query(store, road.query, executor::QueryOptions{.optimize = road.optimize});
      ASSERT_TRUE(planned.has_value()) << what;
      EXPECT_NE(planner::print_plan(planned->plan).find(road.plan_holds), std::string::npos)
          << what << "\n"
          << planner::print_plan(planned->plan);
      const std::vector<uint64_t>& want = road.only_a ? a_below_two : below_two;
      for (core::graph::GraphAccess* graph : {static_cast<core::graph::GraphAccess*>(&store),
                                              static_cast<core::graph::GraphAccess*>(&reader)}) {
        auto result = executor::run_planned(planned->plan, planned->mode, *graph);
        ASSERT_TRUE(result.has_value()) << what << ": " << result.error().message();
        std::vector<uint64_t> got;
        for (const executor::Record& record : result->rows)
          got.push_back(static_cast<uint64_t>(record[0].as_int()));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want) << what;
      }
    }
  }
}

}  // namespace
}  // namespace cypher::operators::tests::filter_over_scan_test
