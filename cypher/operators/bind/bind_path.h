#pragma once

// Path binding. BindPath names a path (p = (a)-[r]->(b)-[s*1..3]->(c)) on
// rows that already hold its node and relationship variables: it assembles
// the path from those cells. BindPathEndpoints binds the first and last node
// of a relationship list to two node variables, keeping only rows whose list
// is a connected chain in the pattern's direction. Both drain their input at
// the first pull and hand the rows out one per pull.

#include <optional>
#include <string>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::bind {

class BindPath final : public operators::Operator {
 public:
  // Borrows the plan node (a BindPath).
  BindPath(const planner::LogicalPlan::BindPath& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::BindPath& node_;
  ChildFactory input_;
  size_t position_ = 0;
};

class BindPathEndpoints final : public operators::Operator {
 public:
  // Borrows the plan node (a BindPathEndpoints).
  BindPathEndpoints(const planner::LogicalPlan::BindPathEndpoints& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::BindPathEndpoints& node_;
  ChildFactory input_;
  size_t position_ = 0;
};

// The rows, in order, each with `path` bound to the path through the cells
// of `nodes` and `rels` (pattern order; a relationship cell holding a list is
// a variable-length element, an empty list a zero-length one). A path of
// one relationship whose cells are all references is held in the compact
// one-hop cell. Never fails; cells of other kinds go into the path as their
// values. `path` must have a slot.
[[nodiscard]] std::vector<frame::Frame> bind_path_rows(std::vector<frame::Frame> rows, std::string_view path,
                                                       std::span<const std::string> nodes,
                                                       std::span<const std::string> rels,
                                                       const operators::ExecContext& ctx);

}  // namespace cypher::operators::bind
