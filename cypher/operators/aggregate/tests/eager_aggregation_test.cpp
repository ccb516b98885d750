// EagerAggregation and its batched column path, where the scenarios cannot
// reach: the pull protocol, the query deadline and memory budget on both
// paths, and plan shapes the planner does not make.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "cypher/executor/query_scope.h"
#include "cypher/executor/run_query.h"
#include "cypher/executor/value_text.h"
#include "cypher/executor/variable_slots.h"
#include "cypher/frame/query_context.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/aggregate/fast_aggregate.h"
#include "cypher/operators/build_operator.h"

namespace cypher::operators::aggregate::tests::eager_aggregation_test {
namespace {

using planner::LogicalPlan;

// Nodes :N with k = i mod 5 and u = i (unique).
core::graph::GraphStore numbered(int64_t n) {
  core::graph::GraphStore store;
  for (int64_t i = 0; i < n; ++i) {
    const std::vector<std::string_view> labels{"N"};
    std::vector<core::PropertyMap::Entry> props{{"k", i % 5}, {"u", i}};
    EXPECT_TRUE(store.create_node(labels, core::PropertyMap(std::move(props))).has_value());
  }
  return store;
}

struct Planned {
  LogicalPlan plan;
  operators::ExecContext ctx;
  const LogicalPlan::EagerAggregation* node = nullptr;
};

Planned plan(const core::graph::GraphAccess& graph, const char* text) {
  executor::QueryScope scope(ValueMap{});
  auto planned = executor::plan_query(graph, text, executor::QueryOptions{.optimize = false});
  EXPECT_TRUE(planned.has_value()) << text;
  Planned out{planned ? std::move(planned->plan) : LogicalPlan(LogicalPlan::EmptyRow{}), {}, nullptr};
  executor::collect_variable_slots(out.plan, out.ctx);
  for (const LogicalPlan* n = &out.plan; n != nullptr && out.node == nullptr;) {
    out.node = n->get_if<LogicalPlan::EagerAggregation>();
    const auto children = n->children();
    n = children.count == 1 ? &**children.items[0] : nullptr;
  }
  EXPECT_NE(out.node, nullptr) << text;
  return out;
}

std::vector<std::string> texts(const std::vector<frame::Frame>& rows) {
  std::vector<std::string> out;
  for (const frame::Frame& row : rows) {
    std::string text;
    for (const frame::FrameValue& cell : row.cells()) text += executor::value_text(cell.to_value()) + " ";
    out.push_back(std::move(text));
  }
  return out;
}

TEST(EagerAggregation, HandsOutItsRowsOneByOneThenTheEnd) {
  core::graph::GraphStore graph = numbered(20);
  const Planned p = plan(graph, "MATCH (n:N) RETURN n.k AS k, count(*) AS c");
  operators::OperatorPtr op = operators::build_operator(p.plan);
  op->set_limit_hint(1);  // ignored: every row is still aggregated
  size_t rows = 0;
  for (;;) {
    auto row = op->next(graph, p.ctx);
    ASSERT_TRUE(row.has_value());
    if (!*row) break;
    EXPECT_EQ((**row)[*p.ctx.slot_of("c")].to_value().as_int(), 4);
    ++rows;
  }
  EXPECT_EQ(rows, 5u);
  for (int i = 0; i < 2; ++i) {
    auto row = op->next(graph, p.ctx);
    ASSERT_TRUE(row.has_value());
    EXPECT_FALSE(row->has_value());
  }
}

// Keys without any aggregation: the planner writes DISTINCT instead, but
// the batched path takes the shape and groups as the general path does.
TEST(EagerAggregation, KeysWithoutAggregations) {
  core::graph::GraphStore graph = numbered(12);
  Planned p = plan(graph, "MATCH (n:N) RETURN n.k AS k, count(*) AS c");
  LogicalPlan::EagerAggregation node{p.node->keys, {}, p.node->input};
  ASSERT_TRUE(match_batch_plan(node).has_value());
  auto batched = aggregate_batched(node, graph, p.ctx);
  ASSERT_TRUE(batched.has_value() && batched->has_value());
  auto general = aggregate_generally(node, graph, p.ctx);
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(texts(**batched), texts(*general));
  EXPECT_EQ(general->size(), 5u);
}

// Aggregations of a scan that the batched path declines, each of a shape it
// would otherwise take (one property of the scanned node, or the node
// itself): DISTINCT aggregates, collect and the other functions it has no
// accumulator for, min and max of nodes. The operator answers them as the
// general path does, with the value the batched accumulators would miss
// (k holds 0 to 4, so the 12 nodes give 5 distinct values).
TEST(EagerAggregation, BatchedPathDeclinesWhatItCannotAnswer) {
  core::graph::GraphStore graph = numbered(12);
  struct Case {
    const char* text;
    const char* answer;
  };
  const Case cases[] = {
      {"MATCH (n:N) RETURN count(DISTINCT n.k) AS c", "5 "},
      {"MATCH (n:N) RETURN count(DISTINCT n) AS c", "12 "},
      {"MATCH (n:N) RETURN sum(DISTINCT n.k) AS s", "10 "},
      {"MATCH (n:N) RETURN avg(DISTINCT n.k) AS a", "2.0 "},
      {"MATCH (n:N) RETURN min(DISTINCT n.u) AS lo, max(DISTINCT n.k) AS hi", "0 4 "},
      {"MATCH (n:N) RETURN n.k AS k, count(DISTINCT n.u % 2) AS c", nullptr},
      {"MATCH (n:N) WHERE n.u < 6 RETURN collect(n.k) AS ks", "[0, 1, 2, 3, 4, 0] "},
      {"MATCH (n:N) RETURN n.k AS k, collect(n.u) AS us", nullptr},
      {"MATCH (n:N) RETURN stDev(n.k) AS s", nullptr},
      {"MATCH (n:N) RETURN percentileDisc(n.u, 0.5) AS p", nullptr},
      {"MATCH (n:N) RETURN min(n) AS lo", nullptr},
      {"MATCH (n:N) RETURN n.k AS k, max(n) AS hi", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Planned p = plan(graph, c.text);
    ASSERT_NE(p.node, nullptr);
    EXPECT_FALSE(match_batch_plan(*p.node).has_value());
    auto general = aggregate_generally(*p.node, graph, p.ctx);
    ASSERT_TRUE(general.has_value()) << general.error().message();
    const LogicalPlan aggregation(*p.node);
    operators::OperatorPtr op = operators::build_operator(aggregation);
    std::vector<frame::Frame> rows;
    for (;;) {
      auto row = op->next(graph, p.ctx);
      ASSERT_TRUE(row.has_value()) << row.error().message();
      if (!*row) break;
      rows.push_back(std::move(**row));
    }
    EXPECT_EQ(texts(rows), texts(*general));
    if (c.answer != nullptr) {
      // The aggregate's own cells: the slots of the item columns.
      std::string answer;
      for (const ast::ProjectionItem& item : p.node->aggregations)
        answer += executor::value_text(rows.at(0)[*p.ctx.slot_of(*item.alias)].to_value()) + " ";
      EXPECT_EQ(answer, c.answer);
    }
  }
  // count of two arguments (which the checks refuse in a query) is no count
  // of one property either.
  Planned p = plan(graph, "MATCH (n:N) RETURN count(n.k) AS c");
  LogicalPlan::EagerAggregation node = *p.node;
  auto& call = std::get<ast::Expr::FunctionCall>(node.aggregations.at(0).expr.node);
  call.args.push_back(call.args.front());
  EXPECT_FALSE(match_batch_plan(node).has_value());
}

TEST(EagerAggregation, BothPathsStopAtTheDeadline) {
  core::graph::GraphStore graph = numbered(3000);
  for (const char* text :
       {"MATCH (n:N) RETURN count(*) AS c, sum(n.u) AS s", "MATCH (n:N) RETURN n.k AS k, max(n.u) AS m",
        "MATCH (n:N) WHERE n.u > 10 RETURN count(*) AS c",
        "MATCH (n:N) RETURN n.k AS k, collect(n.u) AS us"}) {
    SCOPED_TRACE(text);
    const Planned p = plan(graph, text);
    // A deadline that has passed before the query starts.
    executor::QueryScope scope(std::make_shared<const frame::QueryContext>(ValueMap{}, uint64_t{0}));
    operators::OperatorPtr op = operators::build_operator(p.plan);
    auto row = op->next(graph, p.ctx);
    ASSERT_FALSE(row.has_value());
    EXPECT_EQ(row.error().kind(), QueryError::Kind::Timeout);
  }
}

TEST(EagerAggregation, BothPathsChargeTheMemoryBudget) {
  core::graph::GraphStore graph = numbered(5000);
  struct Case {
    const char* text;
    bool fits_small;  // whether 64 KiB hold what it needs
  };
  // 5000 groups need more than 64 KiB; 7 groups do not, however many rows
  // they fold.
  for (const Case& c : {Case{"MATCH (n:N) RETURN n.u AS u, count(*) AS c", false},
                        Case{"MATCH (n:N) RETURN n.u AS u, n.k AS k, min(n.k) AS m", false},
                        Case{"MATCH (n:N) RETURN n.u % 7 AS r, count(*) AS c", true}}) {
    SCOPED_TRACE(c.text);
    const Planned p = plan(graph, c.text);
    for (uint64_t budget : {uint64_t{64} << 10, uint64_t{256} << 20}) {
      auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, budget);
      executor::QueryScope scope(context);
      operators::OperatorPtr op = operators::build_operator(p.plan);
      auto row = op->next(graph, p.ctx);
      if (budget < (uint64_t{1} << 20) && !c.fits_small) {
        ASSERT_FALSE(row.has_value());
        EXPECT_EQ(row.error().kind(), QueryError::Kind::Memory);
      } else {
        ASSERT_TRUE(row.has_value()) << row.error().message();
        EXPECT_TRUE(row->has_value());
      }
      op.reset();
      // Everything charged went back with the operator.
      EXPECT_EQ(context->memory_budget().used(), 0u);
    }
  }
}

// The fast path over an expansion charges a collected list for the room it
// holds, as the general path does: past a power of two its buffer doubles,
// so one element more than 16,384 takes the room of 32,768. The budget
// holds 24,576 elements' room: 16,384 fit, 16,385 do not (charged per
// element they passed); a text's own bytes count too: 12,288 texts of 40
// bytes do not fit (they passed, charged 32 bytes each).
TEST(EagerAggregation, TheFastCollectIsChargedForItsRoom) {
  constexpr int64_t kElements = 16384;
  constexpr uint64_t kBudget = kElements * 3 / 2 * sizeof(CypherValue);
  core::graph::GraphStore graph;
  // Hubs :A, :B and :C with kElements, kElements + 1 and kElements * 3 / 4
  // ends, each end with a 40-byte text t.
  const std::string text(40, 't');
  for (const auto& [label, ends] :
       {std::pair{"A", kElements}, std::pair{"B", kElements + 1}, std::pair{"C", kElements * 3 / 4}}) {
    const std::vector<std::string_view> labels{label};
    auto hub = graph.create_node(labels, {});
    ASSERT_TRUE(hub.has_value());
    for (int64_t i = 0; i < ends; ++i) {
      std::vector<core::PropertyMap::Entry> props{{"t", text}};
      auto end = graph.create_node({}, core::PropertyMap(std::move(props)));
      ASSERT_TRUE(end.has_value());
      ASSERT_TRUE(graph.create_edge(*hub, *end, "E", {}).has_value());
    }
  }
  struct Case {
    const char* text;
    std::optional<int64_t> size;  // none: the memory error
  };
  for (const Case& c : {Case{"MATCH (h:A)-[r]->(b) RETURN collect(b) AS l", kElements},
                        Case{"MATCH (h:B)-[r]->(b) RETURN collect(b) AS l", std::nullopt},
                        Case{"MATCH (h:C)-[r]->(b) RETURN collect(b.t) AS l", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    const Planned p = plan(graph, c.text);
    auto context = std::make_shared<const frame::QueryContext>(ValueMap{}, std::nullopt, kBudget);
    {
      executor::QueryScope scope(context);
      BatchOutcome outcome = fast_aggregate(*p.node, graph, p.ctx);
      if (!c.size) {
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error().kind(), QueryError::Kind::Memory) << outcome.error().message();
        continue;
      }
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
      ASSERT_TRUE(outcome->has_value());  // the fast path took it
      ASSERT_EQ((*outcome)->size(), 1u);
      const CypherValue list = (**outcome)[0][*p.ctx.slot_of("l")].to_value();
      EXPECT_EQ(static_cast<int64_t>(list.as_list().size()), *c.size);
    }
    EXPECT_EQ(context->memory_budget().used(), 0u);
  }
}

}  // namespace
}  // namespace cypher::operators::aggregate::tests::eager_aggregation_test
