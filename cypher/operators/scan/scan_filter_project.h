#pragma once

// ScanFilterProject: the nodes (of a label) that pass a condition, projected
// to some columns, in one operator: the optimizer's fusion of a Projection
// (with a Filter) over an AllNodesScan, optionally with a LIMIT and
// DISTINCT. Rows are built a block of 1024 nodes at a time, each block when
// the rows of the last are handed out, so the operator holds one block's
// rows however many nodes pass (under DISTINCT only the first occurrences,
// de-duplicated as the Projection does, with the keys of the rows seen
// kept meanwhile). When every column is a
// property of the scan variable, the properties are read in blocks of 1024
// passing nodes, as integers when the first block's values are integers (a
// block holding any other value is read in full, so every value comes out
// as the general path gives it); otherwise each node's row is evaluated as
// the Projection would. Output rows hold only the projected columns.
// Without a limit, under a shareable handle, a compiled filter tests a group
// of 16 chunks of 16,384 nodes on the pool at a time; the group's passing
// ids then become rows a block at a time, in order, up to the first error
// in scan order.

#include <memory>
#include <optional>
#include <vector>

#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::scan {

class ScanFilterProject final : public operators::Operator {
 public:
  // Borrows the plan node.
  explicit ScanFilterProject(const planner::LogicalPlan::ScanFilterProject& node);
  ~ScanFilterProject() override;
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

  struct Scan;  // a scan under way: its ids, columns and position

 private:
  const planner::LogicalPlan::ScanFilterProject& node_;
  std::unique_ptr<Scan> scan_;
  std::vector<frame::Frame> rows_;  // of the latest block
  size_t position_ = 0;
  std::optional<SeenRows> seen_;  // DISTINCT
};

inline constexpr size_t kPropertyBlock = 1024;

}  // namespace cypher::operators::scan
