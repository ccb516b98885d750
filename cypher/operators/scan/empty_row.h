#pragma once

// EmptyRow: the source of a query that reads no graph pattern first
// (RETURN 1, UNWIND ..., CREATE ...): exactly one row with every slot null,
// then the end.

#include "cypher/executor/operator.h"

namespace cypher::operators::scan {

class EmptyRow final : public executor::Operator {
 public:
  EmptyRow() = default;
  [[nodiscard]] executor::PullResult next(core::graph::GraphAccess& graph,
                                          const executor::ExecContext& ctx) override;

 private:
  bool done_ = false;
};

}  // namespace cypher::operators::scan
