#pragma once

// LoadCsv: LOAD CSV [WITH HEADERS] FROM url AS alias [FIELDTERMINATOR t].
// On the first pull it runs its input to the end and, for each input row in
// order, reads the file its url names (csv_reader.h) and makes one copy of
// the row per record, the alias bound to the record: a list of strings, or
// with headers a map from header name to string. Every row is built before
// the first is handed out, charged to the query's memory budget as they
// are built; one bad record fails the whole query.
//
// Under a WITH without DISTINCT (a Projection straight above it), it makes
// the projected rows itself: one working copy of each input row takes each
// record in turn and is projected (project_rows.h), instead of a copy of
// the whole input row per record and the projection after. An input row
// holding a long list (every person collected, to look up two per record)
// was copied whole for every record. The rows, values and errors are the
// Projection's over the unfused rows.

#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"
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

 private:
  // The output rows, charged to `charge`.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> load(core::graph::GraphAccess& graph,
                                                              const operators::ExecContext& ctx,
                                                              frame::BudgetCharge& charge);

  const planner::LogicalPlan::LoadCsv& node_;
  const planner::LogicalPlan::Projection* projection_ = nullptr;
  ChildFactory input_;
  std::optional<HeldRows> rows_;
};

}  // namespace cypher::operators::load_csv
