#pragma once

// EmptyRow: the source of a query that reads no graph pattern first
// (RETURN 1, UNWIND ..., CREATE ...): exactly one row with every slot null,
// then the end.

#include "cypher/operators/operator.h"

namespace cypher::operators::scan {

class EmptyRow final : public operators::Operator {
 public:
  EmptyRow() = default;
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  bool done_ = false;
};

}  // namespace cypher::operators::scan
