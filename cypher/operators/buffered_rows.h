#pragma once

// BufferedRows: the state and pull protocol of the materialising operators
// (the write operators, MERGE, LOAD CSV, UNION, the eager limits). The first
// pull does all of the operator's work (normally: build and drain its input,
// which the operator builder hands over as a factory, then act on every row) and keeps the finished rows;
// each pull then hands out the next one. A write clause therefore reads all its input before its first write
// and never sees its own writes.
//
// The rows drained from the input are charged to the query's memory budget
// as they come, and what the work adds to them (a new node bound, an
// entity bound in full where a reference was) as it adds it; the charge
// goes back as the rows are handed out.
//
// An error of the first pull is returned and leaves no rows; the driver
// pulls no more after an error. What the work changed in the graph before
// the error stays changed: undoing it is the write transaction's business.

#include <optional>
#include <vector>

#include "cypher/frame/memory_budget.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/held_rows.h"
#include "cypher/operators/operator.h"

namespace cypher::operators {

class BufferedRows : public operators::Operator {
 public:
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) final;

 protected:
  BufferedRows() = default;
  // With an input, built and drained by drain_input.
  explicit BufferedRows(ChildFactory input) : input_(std::move(input)) {}

  // The operator's whole work: the rows it hands out, in order.
  [[nodiscard]] virtual QueryExpected<std::vector<frame::Frame>> compute(
      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) = 0;

  // Builds the operator of the input, drains it and releases it: every row
  // of the input (charged), or its first error. Only for an operator given
  // an input.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> drain_input(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx);

  // Charges, in steps, what held rows grew by: from `before` bytes to
  // `after` (frame::row_bytes).
  [[nodiscard]] QueryExpected<void> charge_growth(uint64_t before, uint64_t after);

 private:
  // Made at the first charge, on the query's thread.
  [[nodiscard]] frame::BudgetCharge& charge();

  std::optional<ChildFactory> input_;
  std::optional<frame::BudgetCharge> charge_;
  uint64_t pending_ = 0;
  std::optional<HeldRows> rows_;
};

}  // namespace cypher::operators
