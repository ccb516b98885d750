#pragma once

// Projection: a WITH or RETURN that does not aggregate. Plain variables
// without DISTINCT or WHERE are copied slot to slot as rows stream through;
// other items are evaluated (operators::project::project_rows) over batches
// of kProjectionBatch input rows (fewer when they hold more than
// kProjectionBatchBytes), each taken when the last is handed out,
// so a projection holds one batch however many rows pass; under DISTINCT a
// batch's rows are passed on only the first time they are seen, and the
// keys of the rows seen are kept (not the rows). What a batch and the keys
// hold is charged to the query's memory budget.

#include <optional>
#include <utility>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::project {

// Input rows evaluated together: large enough for the column reads of
// project_rows to pay, small enough to hold.
inline constexpr size_t kProjectionBatch = 4096;
// ... and a batch ends once its input rows hold this much.
inline constexpr uint64_t kProjectionBatchBytes = uint64_t{4} << 20;

class Projection final : public operators::Operator {
 public:
  // `node` must outlive the operator.
  Projection(const planner::LogicalPlan::Projection& node, operators::OperatorPtr input)
      : node_(node), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;
  // Passed down only when every input row makes one output row.
  void set_limit_hint(uint64_t n) override;

 private:
  void choose_mode(const operators::ExecContext& ctx);
  // The output rows of the drained `rows`; `charge` holds what `rows`
  // were charged and ends up holding what the output is charged.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> evaluate(std::vector<frame::Frame> rows,
                                                                  frame::BudgetCharge& charge,
                                                                  core::graph::GraphAccess& graph,
                                                                  const operators::ExecContext& ctx);

  const planner::LogicalPlan::Projection& node_;
  operators::OperatorPtr input_;
  bool mode_chosen_ = false;
  // Slot copy: (source slot, target slot) per item.
  std::optional<std::vector<std::pair<size_t, size_t>>> copy_plan_;
  std::optional<HeldRows> buffered_;
  std::optional<SeenRows> seen_;  // DISTINCT: the keys of every row passed on
  // The input has been pulled to its end (the batches are then the last).
  bool input_done_ = false;
};

}  // namespace cypher::operators::project
