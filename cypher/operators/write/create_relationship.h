#pragma once

// CreateRelationship: one new relationship per input row, from the node
// bound to `from` to the node bound to `to` (the planner has put the
// pattern's arrow into that order), bound to the pattern's variable in the
// row passed on. Relationships have no constraints to check.

#include <optional>
#include <span>
#include <vector>

#include "cypher/eval/resolved_slots.h"
#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

// The write of one row, shared by the operator and a load that writes its
// rows as it reads them (streamed_load.h).
class RelationshipWriter {
 public:
  // `plan` must outlive the writer.
  RelationshipWriter(const planner::LogicalPlan::CreateRelationship& plan, const operators::ExecContext& ctx);

  // Creates the relationship of `row` and binds it there; `index` counts
  // the rows written so far (for the deadline checks).
  [[nodiscard]] QueryExpected<void> write(frame::Frame& row, uint64_t index, core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx) const;
  // The writes of a batch of rows, prepared (see prepare).
  using Prepared = std::vector<core::graph::GraphAccess::NewEdge>;
  // What write does for each row, in two steps, for rows nobody reads
  // after (the relationships are left unbound) whose property expressions
  // read nothing the earlier rows' writes could change: prepare finds the
  // ends of `row` and evaluates its properties into `edges` (on any thread,
  // `graph` read only), then create makes the relationships of `edges` in
  // order, up to the first the store refuses, and counts them. The errors
  // are write's: a prepared row's error comes after the relationships of
  // the rows prepared before it.
  [[nodiscard]] QueryExpected<void> prepare(const frame::Frame& row, uint64_t index,
                                            const core::graph::GraphAccess& graph,
                                            const operators::ExecContext& ctx,
                                            std::vector<core::graph::GraphAccess::NewEdge>& edges) const;
  [[nodiscard]] QueryExpected<void> create(std::span<core::graph::GraphAccess::NewEdge> edges,
                                           core::graph::GraphAccess& graph) const;

 private:
  // The ends and properties of the relationship of `row`.
  [[nodiscard]] QueryExpected<core::graph::GraphAccess::NewEdge> evaluate(
      const frame::Frame& row, uint64_t index, const core::graph::GraphAccess& graph,
      const operators::ExecContext& ctx) const;

  const planner::LogicalPlan::CreateRelationship& plan_;
  // create's room, kept from batch to batch: allocating it anew each time
  // made the allocator sweep its freed small blocks.
  mutable std::vector<core::EdgeId> created_;
  // A plain index: an optional here trips the optimiser's uninitialised-use
  // warning.
  static constexpr size_t kNoSlot = SIZE_MAX;
  size_t slot_ = kNoSlot;
  // The ends' slots.
  std::optional<size_t> from_slot_;
  std::optional<size_t> to_slot_;
  // The property map's variables, resolved once for every row.
  eval::ResolvedSlots property_slots_;
};

class CreateRelationship final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  CreateRelationship(const planner::LogicalPlan::CreateRelationship& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::CreateRelationship& plan_;
};

}  // namespace cypher::operators::write
