#pragma once

// ExpandChecked: a variable-length relationship pattern. For each input row
// it finds every path from the start node whose length lies in the hop range
// (1 to 30 when a bound is absent) and that uses no relationship twice nor
// one that another relationship variable of the pattern holds, and returns
// one copy of the row per path: the relationship variable bound to the list
// of the path's relationships, the end variable to its end node. An end
// variable already bound to a node takes only the paths that end there. A
// null start node gives no rows.
//
// All rows are computed at the first pull. With a limit hint set before
// then, the input is pulled row by row and the work stops once enough rows
// exist.

#include <optional>
#include <vector>

#include "cypher/operators/child_factory.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::expand {

class ExpandChecked final : public operators::Operator {
 public:
  // Borrows the plan node, an Expand with a hop range; `input` builds the
  // Expand's input.
  ExpandChecked(const planner::LogicalPlan& expand, ChildFactory input)
      : expand_(expand), input_(std::move(input)) {}

  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;
  void set_limit_hint(uint64_t n) override { limit_hint_ = n; }

 private:
  std::optional<uint64_t> limit_hint_;
  std::optional<std::vector<frame::Frame>> rows_;
  const planner::LogicalPlan& expand_;
  ChildFactory input_;
  size_t position_ = 0;
};

// Every row of the ranged expansion `e` over its input, whose operator
// `input` builds; with a `limit`, the first `limit` rows only, pulling the
// input one row at a time.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> expand_input_rows(const ExpandView& e,
                                                                         const ChildFactory& input,
                                                                         core::graph::GraphAccess& graph,
                                                                         std::optional<uint64_t> limit,
                                                                         const operators::ExecContext& ctx);

}  // namespace cypher::operators::expand
