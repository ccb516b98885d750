#pragma once

// What the operator tests share: a stand-in input operator that hands out
// prepared rows, a read-only handle that hides chosen nodes and
// relationships from get_node / get_edge, row helpers, and a random small
// graph for the differential tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph/store.h"
#include "core/graph/tests/read_view.h"
#include "cypher/eval/tests/eval_fixture.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::testing {

using core::EdgeId;
using core::NodeId;
using core::PropertyMap;
using core::PropertyValue;
using eval::testing::parse_expr;
using operators::ExecContext;

// Hands out copies of `rows` in order, then the end; or fails in place of
// row number `fail_at`. Counts its pulls.
class RowSource final : public operators::Operator {
 public:
  explicit RowSource(std::vector<std::vector<CypherValue>> rows, std::optional<size_t> fail_at = std::nullopt)
      : rows_(std::move(rows)), fail_at_(fail_at) {}
  operators::PullResult next(core::graph::GraphAccess&, const ExecContext& ctx) override {
    ++pulls;
    if (fail_at_ && position_ == *fail_at_) return std::unexpected(QueryError::runtime("input failed"));
    if (position_ == rows_.size()) return std::nullopt;
    frame::Frame row = frame::take_row_sized(ctx.width());
    const std::vector<CypherValue>& cells = rows_[position_++];
    for (size_t i = 0; i < cells.size(); ++i) row[i] = frame::FrameValue::from_value(cells[i]);
    return row;
  }
  size_t pulls = 0;

 private:
  std::vector<std::vector<CypherValue>> rows_;
  std::optional<size_t> fail_at_;
  size_t position_ = 0;
};

// A read-only view of a store that answers NodeNotFound / EdgeNotFound for
// the hidden ids and forwards everything else.
class HidingView final : public core::graph::testing_support::StoreView<HidingView> {
 public:
  using StoreView::StoreView;
  core::StorageResult<core::graph::NodeRecordRef> get_node(NodeId id) const override {
    if (hidden_nodes.contains(id.value))
      return std::unexpected(core::StorageError(core::StorageError::NodeNotFound{id}));
    return ForwardingGraphAccess::get_node(id);
  }
  core::StorageResult<core::graph::EdgeRecordRef> get_edge(EdgeId id) const override {
    if (hidden_edges.contains(id.value))
      return std::unexpected(core::StorageError(core::StorageError::EdgeNotFound{id}));
    return ForwardingGraphAccess::get_edge(id);
  }
  std::set<uint64_t> hidden_nodes;
  std::set<uint64_t> hidden_edges;
};

inline ExecContext layout_of(std::initializer_list<std::string_view> names) {
  ExecContext ctx;
  for (std::string_view name : names) ctx.declare(std::string(name), 0);
  return ctx;
}

// Pulls `op` to its end; fails the test on an error.
inline std::vector<frame::Frame> drain(operators::Operator& op, core::graph::GraphAccess& graph,
                                       const ExecContext& ctx) {
  auto rows = operators::drain_rows(op, graph, ctx);
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().message());
  if (!rows) return {};
  return std::move(*rows);
}

// The debug text of every cell of each row: rows compared as values.
inline std::vector<std::vector<std::string>> texts(const std::vector<frame::Frame>& rows) {
  std::vector<std::vector<std::string>> out;
  for (const frame::Frame& row : rows) {
    std::vector<std::string> cells;
    for (const frame::FrameValue& cell : row.cells()) cells.push_back(cell.to_value().fmt_debug());
    out.push_back(std::move(cells));
  }
  return out;
}

// The node ids held in `slot` of each row, in row order.
inline std::vector<uint64_t> node_ids(const std::vector<frame::Frame>& rows, size_t slot) {
  std::vector<uint64_t> out;
  for (const frame::Frame& row : rows) out.push_back(row[slot].to_value().as_node_ref().value);
  return out;
}

inline NodeId add_node(core::graph::GraphStore& g, std::initializer_list<std::string_view> labels,
                       PropertyMap props = {}) {
  std::vector<std::string_view> names(labels);
  return g.create_node(names, std::move(props)).value();
}

inline EdgeId add_edge(core::graph::GraphStore& g, NodeId from, NodeId to, std::string_view type,
                       PropertyMap props = {}) {
  return g.create_edge(from, to, type, std::move(props)).value();
}

inline ast::Direction ast_direction(core::graph::Direction d) {
  switch (d) {
    case core::graph::Direction::Outgoing:
      return ast::Direction::Outgoing;
    case core::graph::Direction::Incoming:
      return ast::Direction::Incoming;
    case core::graph::Direction::Both:
      return ast::Direction::Both;
  }
  return ast::Direction::Both;
}

// The Expand node of direction `d`.
inline planner::LogicalPlan expand_plan(core::graph::Direction d, std::string from, std::string rel,
                                        std::string to, std::vector<std::string> types,
                                        std::vector<std::string> others, std::optional<ast::HopRange> range,
                                        planner::LogicalPlan input) {
  using planner::LogicalPlan;
  using planner::PlanBox;
  switch (d) {
    case core::graph::Direction::Outgoing:
      return LogicalPlan::ExpandAll{from, rel, to, types, others, range, PlanBox(std::move(input))};
    case core::graph::Direction::Incoming:
      return LogicalPlan::ExpandInto{from, rel, to, types, others, range, PlanBox(std::move(input))};
    case core::graph::Direction::Both:
      return LogicalPlan::ExpandBoth{from, rel, to, types, others, range, PlanBox(std::move(input))};
  }
  return LogicalPlan::EmptyRow{};
}

// A random graph of `nodes` nodes labelled A or B with an integer property
// "v" (sometimes missing, sometimes a float or a string), and `edges`
// relationships of types T and U (self loops and parallel relationships
// included) with an integer "w" and a "k" that is 'x', 'y', 1 or missing.
inline void random_graph(core::graph::GraphStore& g, std::mt19937& rng, size_t nodes, size_t edges) {
  std::vector<NodeId> ids;
  for (size_t i = 0; i < nodes; ++i) {
    PropertyMap props;
    switch (rng() % 6) {
      case 0:
        break;
      case 1:
        props = PropertyMap({{"v", PropertyValue(static_cast<double>(rng() % 5) + 0.5)}});
        break;
      case 2:
        props = PropertyMap({{"v", PropertyValue("s")}});
        break;
      default:
        props = PropertyMap({{"v", PropertyValue(static_cast<int64_t>(rng() % 5))}});
        break;
    }
    ids.push_back(add_node(g, {rng() % 2 == 0 ? "A" : "B"}, std::move(props)));
  }
  for (size_t i = 0; i < edges && !ids.empty(); ++i) {
    const NodeId from = ids[rng() % ids.size()];
    const NodeId to = ids[rng() % ids.size()];
    PropertyMap props({{"w", PropertyValue(static_cast<int64_t>(rng() % 4))}});
    switch (rng() % 4) {
      case 0:
        props.set("k", PropertyValue("x"));
        break;
      case 1:
        props.set("k", PropertyValue("y"));
        break;
      case 2:
        props.set("k", PropertyValue(int64_t{1}));
        break;
      default:
        break;
    }
    add_edge(g, from, to, rng() % 3 == 0 ? "U" : "T", std::move(props));
  }
}

}  // namespace cypher::operators::testing
