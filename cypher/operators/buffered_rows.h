#pragma once

// BufferedRows: the state and pull protocol of the materialising operators
// (the write operators, MERGE, LOAD CSV, UNION, the eager limits). The first
// pull does all of the operator's work (normally: build and drain its input,
// which the operator builder hands over as a factory, then act on every row) and keeps the finished rows;
// each pull then hands out the next one. A write clause therefore reads all its input before its first write
// and never sees its own writes.
//
// An error of the first pull is returned and leaves no rows; the driver
// pulls no more after an error. What the work changed in the graph before
// the error stays changed: undoing it is the write transaction's business.

#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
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
  // of the input, or its first error. Only for an operator given an input.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> drain_input(core::graph::GraphAccess& graph,
                                                                     const operators::ExecContext& ctx) const;

 private:
  std::optional<ChildFactory> input_;
  std::optional<std::vector<frame::Frame>> rows_;
  size_t next_ = 0;
};

}  // namespace cypher::operators
