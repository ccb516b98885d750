#pragma once

// The result phase of the batched aggregation paths: finished accumulators
// become result rows, each key and aggregate in the slot its column name is
// bound to (a name without a slot is dropped), every other slot null, keys
// written before aggregates: as operators::aggregate::aggregate_rows writes them.

#include <span>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/operators/aggregate/batch_accumulator.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::aggregate {

// One group: the key values of its first row, one accumulator per aggregate.
struct BatchGroup {
  std::vector<CypherValue> key_values;
  std::vector<BatchAccumulator> accumulators;
};

// Fresh accumulators for `aggs`, in item order.
[[nodiscard]] std::vector<BatchAccumulator> new_accumulators(std::span<const BatchAggItem> aggs);

// One row per group, in group order. `keys` are the grouping items (as many
// as each group's key values), `aggregations` the aggregation items that
// the aggs' agg_index refers to.
[[nodiscard]] std::vector<frame::Frame> batch_result_rows(std::span<const BatchGroup> groups,
                                                          std::span<const BatchAggItem> aggs,
                                                          std::span<const ast::ProjectionItem> keys,
                                                          std::span<const ast::ProjectionItem> aggregations,
                                                          const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
