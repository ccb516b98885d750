#pragma once

// CreateRelationship: one new relationship per input row, from the node
// bound to `from` to the node bound to `to` (the planner has put the
// pattern's arrow into that order), bound to the pattern's variable in the
// row passed on. Relationships have no constraints to check.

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
  // As write for each row, in order, up to the first error, which it
  // answers, but with the relationships created in one call and left
  // unbound: for rows nobody reads after, whose property expressions read
  // nothing the earlier rows' writes could change (they are all evaluated
  // before the first write). `first` is the index of the first row.
  [[nodiscard]] QueryExpected<void> write_batch(std::span<frame::Frame> rows, uint64_t first,
                                                core::graph::GraphAccess& graph,
                                                const operators::ExecContext& ctx) const;

 private:
  const planner::LogicalPlan::CreateRelationship& plan_;
  // write_batch's room, kept from batch to batch: allocating it anew each
  // time made the allocator sweep its freed small blocks.
  mutable std::vector<core::graph::GraphAccess::NewEdge> edges_;
  mutable std::vector<uint32_t> property_counts_;
  mutable std::vector<core::EdgeId> created_;
  // A plain index: an optional here trips the optimiser's uninitialised-use
  // warning.
  static constexpr size_t kNoSlot = SIZE_MAX;
  size_t slot_ = kNoSlot;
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
