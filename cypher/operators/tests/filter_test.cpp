/*
 * Runs the row filter over a fixed RowSource or a built label scan and checks which rows pass, in
 * what order, and how errors and the end of input come out. A pull has three outcomes: a row, an
 * empty optional at the end, or an error in place of both. Where the way of evaluating matters,
 * the same rows go through a plain predicate and through one wrapped in `coalesce`, and both must
 * agree.
 */
#include "cypher/operators/filter/filter.h"

#include <gtest/gtest.h>

#include "cypher/eval/bytecode/compiler.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::filter::tests::filter_test {
namespace {

using namespace operators::testing;
using namespace value_builders;
using core::graph::GraphStore;

// Gives each value a row of its own, in the order given, to fit a layout with a single variable.
std::vector<std::vector<CypherValue>> one_column(std::initializer_list<CypherValue> values) {
  std::vector<std::vector<CypherValue>> rows;
  for (const CypherValue& v : values) rows.push_back({v});
  return rows;
}

// Only false and null drop a row, on the compiled path (a bare variable)
// and the evaluated one (the same value through a function call, which
// the compiler refuses) alike.
TEST(Filter, OnlyFalseAndNullDropOnBothPaths) {
  GraphStore g;
  const NodeId n = add_node(g, {});
  const ExecContext ctx = layout_of({"x"});
  const auto rows = one_column({CypherValue(int64_t{0}), CypherValue(""), L({}), CypherValue(false),
                                CypherValue(), CypherValue(true), CypherValue(1.5), CypherValue(n)});
  // Eight rows go in and six come out in input order: zero, the empty string and the empty list
  // count as passing. Debug texts are compared so that a change of type, such as Integer(0) to
  // Float(0), would show up too.
  const std::vector<std::string> kept = {"Integer(0)", "String(\"\")", "List([])",
                                         "Bool(true)", "Float(1.5)",   CypherValue(n).fmt_debug()};
  for (const char* text : {"x", "coalesce(x)"}) {
    const ast::Expr predicate = parse_expr(text);
    // Pins which text compiles. If the compiler came to accept `coalesce(x)`, the loop would test
    // one path twice, and this line would say so.
    EXPECT_EQ(eval::bytecode::compile(predicate, ctx).has_value(), std::string_view(text) == "x");
    Filter filter(std::make_unique<RowSource>(rows), predicate);
    std::vector<std::string> got;
    for (const auto& row : texts(drain(filter, g, ctx))) got.push_back(row[0]);
    EXPECT_EQ(got, kept) << text;
  }
}

// With the limit 30, age 40 gives true and 20 gives false; the node without an age compares null
// with 30, which gives null and drops the row like false.
TEST(Filter, AMissingPropertyComparesAsNullAndDrops) {
  GraphStore g;
  const NodeId old = add_node(g, {}, PropertyMap({{"age", PropertyValue(int64_t{40})}}));
  const NodeId young = add_node(g, {}, PropertyMap({{"age", PropertyValue(int64_t{20})}}));
  const NodeId unknown = add_node(g, {});
  const ExecContext ctx = layout_of({"n"});
  for (const char* text : {"n.age > 30", "coalesce(n.age > 30)"}) {
    const ast::Expr predicate = parse_expr(text);
    Filter filter(
        std::make_unique<RowSource>(one_column({CypherValue(old), CypherValue(young), CypherValue(unknown)})),
        predicate);
    EXPECT_EQ(node_ids(drain(filter, g, ctx), 0), (std::vector<uint64_t>{old.value})) << text;
  }
}

// The third row's error ends the pull after two rows were passed on.
TEST(Filter, AnErrorEndsThePullAfterTheRowsAlreadyPassed) {
  GraphStore g;
  const ExecContext ctx = layout_of({"x"});
  for (const char* text : {"10 / x > 0", "coalesce(10 / x) > 0"}) {
    const ast::Expr predicate = parse_expr(text);
    Filter filter(std::make_unique<RowSource>(one_column({CypherValue(int64_t{1}), CypherValue(int64_t{2}),
                                                          CypherValue(int64_t{0}), CypherValue(int64_t{3})})),
                  predicate);
    // 10 / 1 and 10 / 2 are both above zero, so two rows pass before the division by zero.
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(filter.next(g, ctx).value().has_value()) << text;
    auto third = filter.next(g, ctx);
    ASSERT_FALSE(third.has_value()) << text;
    EXPECT_EQ(third.error().kind(), QueryError::Kind::Arithmetic) << third.error().message();
  }
  // Errors of the input come through unchanged.
  const ast::Expr predicate = parse_expr("true");
  // With 1 as its second argument the source hands out its one row and fails on the next pull.
  Filter filter(std::make_unique<RowSource>(one_column({CypherValue(int64_t{1})}), 1), predicate);
  EXPECT_TRUE(filter.next(g, ctx).value().has_value());
  auto failed = filter.next(g, ctx);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runtime error: input failed");
}

TEST(Filter, AnEmptyInputEndsAtOnceAndStaysEnded) {
  GraphStore g;
  const ExecContext ctx = layout_of({"x"});
  // This predicate fails whenever it is evaluated, so clean ends below show that it is not run
  // without a row.
  const ast::Expr predicate = parse_expr("1 / 0 = 1");
  auto source = std::make_unique<RowSource>(one_column({}));
  // The pointer is taken before the move, as the filter then owns the source; it is valid while
  // the filter lives.
  RowSource* input = source.get();
  Filter filter(std::move(source), predicate);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(filter.next(g, ctx).value().has_value());
  // One input pull per call: the filter does not remember the end, so its input must be able to
  // answer the end repeatedly.
  EXPECT_EQ(input->pulls, 3u);
}

TEST(Filter, BuiltOverAScanKeepsScanOrder) {
  GraphStore g;
  for (int64_t v = 0; v < 10; ++v) add_node(g, {"N"}, PropertyMap({{"v", PropertyValue(v)}}));
  const ExecContext ctx = layout_of({"n"});
  const planner::LogicalPlan scan(planner::LogicalPlan::AllNodesScan{"n", std::string("N")});
  const planner::LogicalPlan plan(
      planner::LogicalPlan::Filter{parse_expr("n.v % 3 = 0"), planner::PlanBox(scan)});
  // The expected ids come from the bare scan, so the test assumes no particular scan order. The
  // values 0, 3, 6 and 9 pass, hence four rows.
  std::vector<uint64_t> want;
  for (uint64_t id : node_ids(drain(*operators::build_operator(scan), g, ctx), 0))
    if (*g.node_property(NodeId{id}, "v").value()->get_if<int64_t>() % 3 == 0) want.push_back(id);
  EXPECT_EQ(node_ids(drain(*operators::build_operator(plan), g, ctx), 0), want);
  EXPECT_EQ(want.size(), 4u);
}

}  // namespace
}  // namespace cypher::operators::filter::tests::filter_test
