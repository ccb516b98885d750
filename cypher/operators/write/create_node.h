#pragma once

// CreateNode: one new node per input row, with the pattern's labels and
// properties, bound to the pattern's variable in the row passed on. Counts
// the node, its labels and its properties, then runs the node's constraint
// checks (a failure is the query's error; the write transaction undoes the
// node).

#include <span>
#include <string_view>
#include <vector>

#include "cypher/eval/resolved_slots.h"
#include "cypher/operators/buffered_rows.h"
#include "cypher/operators/child_factory.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::write {

// The write of one row, shared by the operator and a load that writes its
// rows as it reads them (streamed_load.h).
class NodeWriter {
 public:
  // `plan` must outlive the writer.
  NodeWriter(const planner::LogicalPlan::CreateNode& plan, const operators::ExecContext& ctx);

  // Creates the node of `row` and binds it there; `index` counts the rows
  // written so far (for the deadline checks).
  [[nodiscard]] QueryExpected<void> write(frame::Frame& row, uint64_t index, core::graph::GraphAccess& graph,
                                          const operators::ExecContext& ctx) const;
  // The writes of a batch of rows, prepared (see prepare).
  using Prepared = std::vector<core::PropertyMap>;
  // What write does for each row, in two steps, for rows nobody reads
  // after (the nodes are left unbound) whose property expressions read
  // nothing the earlier rows' writes could change, and only while the
  // graph has no constraints (the checks after each node must see only the
  // nodes before it): prepare evaluates the properties of `row` into
  // `maps` (on any thread, `graph` read only), then create makes the nodes
  // of the maps in order, up to the first the store refuses, and counts
  // them. The errors are write's: a prepared row's error comes after the
  // nodes of the rows prepared before it.
  [[nodiscard]] QueryExpected<void> prepare(const frame::Frame& row, uint64_t index,
                                            const core::graph::GraphAccess& graph,
                                            const operators::ExecContext& ctx,
                                            std::vector<core::PropertyMap>& maps) const;
  [[nodiscard]] QueryExpected<void> create(std::span<core::PropertyMap> maps,
                                           core::graph::GraphAccess& graph) const;

 private:
  const planner::LogicalPlan::CreateNode& plan_;
  std::vector<std::string_view> labels_;
  // A plain index: an optional here trips the optimiser's uninitialised-use
  // warning.
  static constexpr size_t kNoSlot = SIZE_MAX;
  size_t slot_ = kNoSlot;
  // The property map's variables, resolved once for every row.
  eval::ResolvedSlots property_slots_;
  bool bind_reference_ = false;
  // create's room, kept from batch to batch.
  mutable std::vector<core::NodeId> created_;
};

class CreateNode final : public BufferedRows {
 public:
  // `plan` must outlive the operator; `input` builds its input.
  CreateNode(const planner::LogicalPlan::CreateNode& plan, ChildFactory input)
      : BufferedRows(std::move(input)), plan_(plan) {}

 private:
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> compute(core::graph::GraphAccess& graph,
                                                                 const operators::ExecContext& ctx) override;

  const planner::LogicalPlan::CreateNode& plan_;
};

}  // namespace cypher::operators::write
