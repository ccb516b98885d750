#pragma once

// ScanFilterProject: the nodes (of a label) that pass a condition, projected
// to some columns, in one operator: the optimizer's fusion of a Projection
// (with a Filter) over an AllNodesScan, optionally with a LIMIT and
// DISTINCT. The first pull builds every row; they are then handed out one
// per pull. When every column is a property of the scan variable, the
// properties are read in blocks of 1024 nodes, as integers when the first
// block's values are integers (a block holding any other value is read in
// full, so every value comes out as the general path gives it); otherwise
// each node's row is evaluated as the Projection would. DISTINCT is the
// Projection's own de-duplication. Output rows hold only the projected
// columns. Without a limit, under a shareable handle, a compiled filter
// tests chunks of the nodes on the pool; the rows are still built in order
// on the calling thread, up to the first error in scan order.

#include <optional>
#include <vector>

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::scan {

class ScanFilterProject final : public operators::Operator {
 public:
  // Borrows the plan node.
  explicit ScanFilterProject(const planner::LogicalPlan::ScanFilterProject& node) : node_(node) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan::ScanFilterProject& node_;
  size_t position_ = 0;
};

inline constexpr size_t kPropertyBlock = 1024;

// Every output row of the fused operator.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> build_batch(
    const planner::LogicalPlan::ScanFilterProject& node, const core::graph::GraphAccess& graph,
    const operators::ExecContext& ctx);

}  // namespace cypher::operators::scan
