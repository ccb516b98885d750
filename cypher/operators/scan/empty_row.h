#pragma once

// EmptyRow: the source of a query that reads no graph pattern first
// (RETURN 1, UNWIND ..., CREATE ...): exactly one row with every slot null,
// then the end. Given a start row (the row an OPTIONAL MATCH runs its
// pattern for), that row is the one row instead.

#include "cypher/operators/operator.h"

namespace cypher::operators::scan {

class EmptyRow final : public operators::Operator {
 public:
  // `start` is borrowed and must outlive the operator.
  explicit EmptyRow(const frame::Frame* start = nullptr) : start_(start) {}
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  const frame::Frame* start_;
  bool done_ = false;
};

}  // namespace cypher::operators::scan
