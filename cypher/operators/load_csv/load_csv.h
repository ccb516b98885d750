#pragma once

// LoadCsv: LOAD CSV [WITH HEADERS] FROM url AS alias [FIELDTERMINATOR t].
// On the first pull it runs its input to the end (charged to the query's
// memory budget while held); then, for each input row in order, it reads
// the file its url names (csv_reader.h) and hands out one copy of the row
// per record as it is pulled, the alias bound to the record: a list of
// strings, or with headers a map from header name to string. It holds one
// record at a time, never the rows it made, so a count over a file larger
// than the budget comes out; one bad record fails the query where it is
// read.
//
// Under a WITH without DISTINCT (a Projection straight above it), it makes
// the projected rows itself: one working copy of each input row takes each
// record in turn and is projected (project_rows.h), instead of a copy of
// the whole input row per record and the projection after. An input row
// holding a long list (every person collected, to look up two per record)
// was copied whole for every record. The rows, values and errors are the
// Projection's over the unfused rows.

#include <memory>
#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/project/project_rows.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::load_csv {

class LoadCsv final : public operators::Operator {
 public:
  // `node` must outlive the operator; its input, which `input` builds, is
  // built on the first pull.
  LoadCsv(const planner::LogicalPlan::LoadCsv& node, ChildFactory input)
      : node_(node), input_(std::move(input)) {}
  // Fused with the Projection above it (not distinct), which must outlive
  // the operator too.
  LoadCsv(const planner::LogicalPlan::LoadCsv& node, const planner::LogicalPlan::Projection& projection,
          ChildFactory input)
      : node_(node), projection_(&projection), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

  // For a caller that makes the rows itself, several at once (a streamed
  // load, streamed_load.h): the next record read as next reads it, with
  // the errors of next but the projection's; false at the end. Its fields
  // are record_fields() until the next call; its row is input_row() (held
  // as long as its holders keep it) with record_value(fields, headers) in
  // record_slot(), projected by projection() when there is one. Not to be
  // mixed with next.
  [[nodiscard]] QueryExpected<bool> next_fields(core::graph::GraphAccess& graph,
                                                const operators::ExecContext& ctx);
  [[nodiscard]] std::vector<std::string>& record_fields() { return values_->fields(); }
  // The header record of the file, none without headers.
  [[nodiscard]] const std::shared_ptr<const std::vector<std::string>>& record_headers() const {
    return headers_;
  }
  [[nodiscard]] const std::shared_ptr<const frame::Frame>& input_row() const { return input_row_; }
  [[nodiscard]] size_t record_slot() const { return *slot_; }
  [[nodiscard]] const planner::LogicalPlan::Projection* projection() const { return projection_; }

 private:
  // The next input row's file opened; false once no input row is left.
  [[nodiscard]] QueryExpected<bool> open_next(core::graph::GraphAccess& graph,
                                              const operators::ExecContext& ctx);

  const planner::LogicalPlan::LoadCsv& node_;
  const planner::LogicalPlan::Projection* projection_ = nullptr;
  ChildFactory input_;
  std::optional<FrameList> input_rows_;  // drained on the first pull
  frame::BudgetCharge input_charge_;
  size_t next_input_ = 0;
  std::optional<size_t> slot_;
  // The file of the current input row, and that row with the record in the
  // alias's slot.
  std::optional<CsvValues> values_;
  frame::Frame work_;
  // For next_fields's callers.
  std::shared_ptr<const frame::Frame> input_row_;
  std::shared_ptr<const std::vector<std::string>> headers_;
  // Built for the graph and layout of the pull that made it.
  std::unique_ptr<project::RowProjector> projector_;
  const core::graph::GraphAccess* projector_graph_ = nullptr;
  const operators::ExecContext* projector_ctx_ = nullptr;
  uint64_t records_ = 0;
};

}  // namespace cypher::operators::load_csv
