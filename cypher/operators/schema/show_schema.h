#pragma once

// SHOW INDEXES and SHOW CONSTRAINTS: one row per index or constraint of the
// store as the first pull finds it, under the String columns name, type,
// entityType, labelsOrTypes and properties. Indexes list node indexes
// first, then relationship indexes, each in creation order. An id without a
// name shows "?" ("-" for the property of a relationship index). Never fails.

#include <vector>

#include "cypher/operators/operator.h"

namespace cypher::operators::schema {

class ShowIndexes final : public operators::Operator {
 public:
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::vector<frame::Frame> rows_;
  size_t next_row_ = 0;
};

class ShowConstraints final : public operators::Operator {
 public:
  [[nodiscard]] operators::PullResult next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) override;

 private:
  std::vector<frame::Frame> rows_;
  size_t next_row_ = 0;
};

}  // namespace cypher::operators::schema
