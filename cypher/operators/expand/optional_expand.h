#pragma once

// OptionalExpand: OPTIONAL MATCH. For every input row the optional pattern
// runs over that row: its operators are built afresh with the row as their
// argument (every source of rows starts from it), so a scan, an index seek,
// an expansion or a join there is the operator a MATCH runs, with its
// deadline reads and its memory charges. The pattern's rows replace the
// input row, and when it has none the input row itself is passed on, so
// the variables only the optional pattern binds read as null. Streams: one
// input row and the operators of its pattern are held at a time, in input
// order. The query deadline is read once per input row besides, since
// operators built anew for each row count their work from zero and may
// never count far enough to read it.

#include <functional>
#include <optional>

#include "cypher/frame/deadline_meter.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::expand {

// The operator of the optional pattern built over one argument row, which
// it borrows.
using BranchFactory = std::function<OperatorPtr(const frame::Frame& argument)>;

class OptionalExpand final : public operators::Operator {
 public:
  OptionalExpand(OperatorPtr input, BranchFactory branch)
      : input_(std::move(input)), branch_factory_(std::move(branch)) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  OperatorPtr input_;
  BranchFactory branch_factory_;
  // The input row whose pattern runs in branch_, and whether it gave a row.
  std::optional<frame::Frame> argument_;
  OperatorPtr branch_;
  bool matched_ = false;
  frame::DeadlineMeter meter_;
};

// The node scan `scan` of the plan node `scan_node` (AllNodesScan,
// NodeIndexScan, NodeIndexRangeScan) run over `argument`, which it borrows:
// when the argument's cell of the scanned variable is null, a copy of the
// argument per node scanned, the node in that cell; otherwise the argument
// alone if it passes, once: a label scan passes a node that has the label
// (and anything not a node, untested), an index scan a node among those it
// finds (anything not a node fails with "expected node, got ...").
[[nodiscard]] OperatorPtr scan_over_argument(const planner::LogicalPlan& scan_node, OperatorPtr scan,
                                             const frame::Frame& argument);

// Whether a plan node of `kind` runs over an argument row: the kinds a
// pattern is planned and optimized into. Others (a union, an aggregation,
// a write, ...) fail the query rather than run with a meaning no one gave
// them there.
[[nodiscard]] bool runs_over_argument(planner::PlanKind kind);

// An operator whose first pull fails with "OPTIONAL MATCH over ... is not
// supported yet", for a `node` that does not run over an argument row.
[[nodiscard]] OperatorPtr unsupported_over_argument(const planner::LogicalPlan& node);

}  // namespace cypher::operators::expand
