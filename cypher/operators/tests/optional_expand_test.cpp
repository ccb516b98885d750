#include "cypher/operators/expand/optional_expand.h"

#include <gtest/gtest.h>

#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/build_operator.h"
#include "cypher/operators/tests/operator_fixture.h"

namespace cypher::operators::expand::tests::optional_expand_test {
namespace {

using namespace operators::testing;
using core::graph::GraphStore;
using planner::LogicalPlan;
using planner::PlanBox;

// OPTIONAL MATCH (a)-[r]->(b) over every :S node a; the optional plan
// starts from a scan of a, which the branch checks instead of scanning.
LogicalPlan optional_hop(LogicalPlan input, LogicalPlan branch_base, std::optional<ast::HopRange> range = {},
                         std::optional<ast::Expr> where = {}) {
  LogicalPlan hop = LogicalPlan::ExpandAll{"a", "r", "b", {}, {}, range, PlanBox(std::move(branch_base))};
  if (where) hop = LogicalPlan::Filter{std::move(*where), PlanBox(std::move(hop))};
  return LogicalPlan::OptionalExpand{PlanBox(std::move(input)), PlanBox(std::move(hop)), {"r", "b"}};
}

struct Graph {
  Graph() {
    lonely = add_node(g, {"S"});
    busy = add_node(g, {"S"});
    x = add_node(g, {"X"});
    y = add_node(g, {});
    bx = add_edge(g, busy, x, "T");
    by = add_edge(g, busy, y, "T");
  }
  GraphStore g;
  NodeId lonely, busy, x, y;
  EdgeId bx, by;
  const ExecContext ctx = layout_of({"a", "r", "b"});
};

// (a, r, b) of each row: ids, 0 for null.
std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> triples(const std::vector<frame::Frame>& rows) {
  std::vector<std::tuple<uint64_t, uint64_t, uint64_t>> out;
  for (const frame::Frame& row : rows) {
    const auto id = [&](size_t i) -> uint64_t {
      if (row[i].is_null()) return 0;
      if (row[i].kind() == frame::FrameValue::Kind::NodeRef) return row[i].as_node_ref().value + 1;
      if (row[i].kind() == frame::FrameValue::Kind::EdgeRef) return row[i].as_edge_ref().id.value + 1;
      return 99;
    };
    out.emplace_back(id(0), id(1), id(2));
  }
  return out;
}

TEST(OptionalExpand, KeepsRowsWithoutAMatchAndReplacesTheOthers) {
  Graph t;
  const LogicalPlan plan = optional_hop(LogicalPlan::AllNodesScan{"a", std::string("S")},
                                        LogicalPlan::AllNodesScan{"a", std::nullopt});
  using T = std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>;
  EXPECT_EQ(triples(drain(*operators::build_operator(plan), t.g, t.ctx)),
            (T{{t.lonely.value + 1, 0, 0},
               {t.busy.value + 1, t.bx.value + 1, t.x.value + 1},
               {t.busy.value + 1, t.by.value + 1, t.y.value + 1}}));
  // A WHERE of the optional pattern that removes every match keeps the row.
  const LogicalPlan filtered =
      optional_hop(LogicalPlan::AllNodesScan{"a", std::string("S")},
                   LogicalPlan::AllNodesScan{"a", std::nullopt}, std::nullopt, parse_expr("b:X"));
  EXPECT_EQ(triples(drain(*operators::build_operator(filtered), t.g, t.ctx)),
            (T{{t.lonely.value + 1, 0, 0}, {t.busy.value + 1, t.bx.value + 1, t.x.value + 1}}));
  // A labelled scan of the bound node passes only when the node has it.
  const LogicalPlan labelled = optional_hop(LogicalPlan::AllNodesScan{"a", std::string("S")},
                                            LogicalPlan::AllNodesScan{"a", std::string("X")});
  EXPECT_EQ(triples(drain(*operators::build_operator(labelled), t.g, t.ctx)),
            (T{{t.lonely.value + 1, 0, 0}, {t.busy.value + 1, 0, 0}}));
}

TEST(OptionalExpand, NullStartsAndEmptyInputs) {
  Graph t;
  // b is never bound by the input: an optional hop from it matches nothing.
  const LogicalPlan from_null(LogicalPlan::OptionalExpand{
      PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}),
      PlanBox(LogicalPlan::ExpandAll{"b", "r", "a", {}, {}, std::nullopt, PlanBox(LogicalPlan::EmptyRow{})}),
      {"r"}});
  EXPECT_EQ(drain(*operators::build_operator(from_null), t.g, t.ctx).size(), 2u);
  const LogicalPlan empty = optional_hop(LogicalPlan::AllNodesScan{"a", std::string("Nope")},
                                         LogicalPlan::AllNodesScan{"a", std::nullopt});
  EXPECT_TRUE(drain(*operators::build_operator(empty), t.g, t.ctx).empty());
}

TEST(OptionalExpand, VariableLengthAndBoundEnds) {
  Graph t;
  const LogicalPlan ranged = optional_hop(LogicalPlan::AllNodesScan{"a", std::string("S")},
                                          LogicalPlan::AllNodesScan{"a", std::nullopt}, ast::HopRange{0, 1});
  const auto rows = drain(*operators::build_operator(ranged), t.g, t.ctx);
  // lonely: the zero-length path only; busy: itself and its two neighbours.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][2].as_node_ref(), t.lonely);
  EXPECT_TRUE(rows[0][1].to_value().as_list().empty());
  // b bound by the input before the optional hop: only relationships to it.
  const LogicalPlan bound =
      optional_hop(LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}),
                                                 PlanBox(LogicalPlan::AllNodesScan{"b", std::string("X")})},
                   LogicalPlan::AllNodesScan{"a", std::nullopt});
  using T = std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>;
  EXPECT_EQ(triples(drain(*operators::build_operator(bound), t.g, t.ctx)),
            (T{{t.lonely.value + 1, 0, t.x.value + 1}, {t.busy.value + 1, t.bx.value + 1, t.x.value + 1}}));
}

// The shapes the optimizer gives an optional pattern of two parts when one
// has an index: an index scan below a product or a hash join runs, as the
// label scan and property test it was made of.
TEST(OptionalExpand, IndexScansBelowAProductOrAJoinRun) {
  Graph t;
  ASSERT_TRUE(t.g.set_node_properties(t.x, core::PropertyMap({{"k", int64_t{1}}})).has_value());
  ASSERT_TRUE(t.g.create_index("xk", "X", "k").has_value());
  for (const char* value : {"1", "2"}) {
    SCOPED_TRACE(value);
    const LogicalPlan index = LogicalPlan::NodeIndexScan{"r", "X", "k", parse_expr(value)};
    const LogicalPlan branches[] = {
        LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"b", std::string("X")}),
                                      PlanBox(index)},
        LogicalPlan::HashJoin{PlanBox(LogicalPlan::AllNodesScan{"b", std::string("X")}),
                              PlanBox(index),
                              {parse_expr("b")},
                              {parse_expr("r")}},
    };
    for (const LogicalPlan& branch : branches) {
      const LogicalPlan plan(LogicalPlan::OptionalExpand{
          PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}), PlanBox(branch), {"r", "b"}});
      using T = std::vector<std::tuple<uint64_t, uint64_t, uint64_t>>;
      // (a, r, b): r the node the index finds, b the X node; nothing for k = 2.
      const uint64_t x = value == std::string_view("1") ? t.x.value + 1 : 0;
      EXPECT_EQ(triples(drain(*operators::build_operator(plan), t.g, t.ctx)),
                (T{{t.lonely.value + 1, x, x}, {t.busy.value + 1, x, x}}));
    }
  }
}

// A kind that neither the branch nor the row interpreter runs fails the
// query rather than matching nothing.
TEST(OptionalExpand, UnhandledBranchShapesFailInsteadOfMatchingNothing) {
  Graph t;
  const LogicalPlan both =
      LogicalPlan::Union{PlanBox(LogicalPlan::AllNodesScan{"b", std::string("X")}),
                         PlanBox(LogicalPlan::AllNodesScan{"b", std::string("X")}), true};
  const LogicalPlan branches[] = {
      both,
      LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"r", std::string("X")}), PlanBox(both)},
  };
  for (const LogicalPlan& branch : branches) {
    const LogicalPlan plan(LogicalPlan::OptionalExpand{
        PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}), PlanBox(branch), {"b"}});
    auto op = operators::build_operator(plan);
    EXPECT_FALSE(operators::drain_rows(*op, t.g, t.ctx).has_value());
  }
}

// The rows of one input row's pattern are handed on before the next input
// row is pulled: the second input row fails, after the first one's rows.
TEST(OptionalExpand, StreamsItsInputOneRowAtATime) {
  Graph t;
  const ExecContext ctx = layout_of({"x", "a"});
  const LogicalPlan input = LogicalPlan::Filter{
      parse_expr("10 / x > 0"),
      PlanBox(LogicalPlan::Unwind{parse_expr("[1, 0]"), "x", PlanBox(LogicalPlan::EmptyRow{})})};
  const LogicalPlan plan(LogicalPlan::OptionalExpand{
      PlanBox(input), PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}), {"a"}});
  auto op = operators::build_operator(plan);
  for (const NodeId s : {t.lonely, t.busy}) {
    auto row = op->next(t.g, ctx);
    ASSERT_TRUE(row) << row.error().message();
    ASSERT_TRUE(*row);
    EXPECT_EQ((**row)[0].to_value().as_int(), 1);
    EXPECT_EQ((**row)[1].as_node_ref(), s);
  }
  auto failed = op->next(t.g, ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QueryError::Kind::Arithmetic);
}

// A pattern of two parts joined by a product holds the product's right
// side, 300 rows, charged to the query's budget, for each input row in
// turn; the 2 x 90,000 rows it passes on are not held. A budget one byte
// short stops it with the Memory kind.
TEST(OptionalExpand, ChargesWhatItsPatternHoldsNotTheRowsItPassesOn) {
  Graph t;
  for (int i = 0; i < 300; ++i) {
    (void)add_node(t.g, {"L"});
    (void)add_node(t.g, {"R"});
  }
  const ExecContext ctx = layout_of({"a", "b", "c"});
  const auto right =
      drain(*operators::build_operator(LogicalPlan::AllNodesScan{"c", std::string("R")}), t.g, ctx);
  const uint64_t held = 300 * frame::row_bytes(right.at(0));
  const LogicalPlan plan(LogicalPlan::OptionalExpand{
      PlanBox(LogicalPlan::AllNodesScan{"a", std::string("S")}),
      PlanBox(LogicalPlan::CartesianProduct{PlanBox(LogicalPlan::AllNodesScan{"b", std::string("L")}),
                                            PlanBox(LogicalPlan::AllNodesScan{"c", std::string("R")})}),
      {"b", "c"}});
  for (const uint64_t budget : {held, held - 1}) {
    auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, budget);
    const frame::QueryContextScope scope(context);
    auto op = operators::build_operator(plan);
    size_t rows = 0;
    for (;;) {
      auto row = op->next(t.g, ctx);
      if (budget < held) {
        ASSERT_FALSE(row);
        EXPECT_EQ(row.error().kind(), QueryError::Kind::Memory);
        break;
      }
      ASSERT_TRUE(row) << row.error().message();
      if (!*row) break;
      EXPECT_LE(context->memory_budget().used(), held);
      ++rows;
    }
    if (budget == held) {
      EXPECT_EQ(rows, 2u * 90000u);
    }
  }
}

}  // namespace
}  // namespace cypher::operators::expand::tests::optional_expand_test
