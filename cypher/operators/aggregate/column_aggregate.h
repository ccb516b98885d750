#pragma once

// The column form of the batched aggregation: one grouping key that is a
// property of the scanned node, over a scan of every node or of one label's
// (no Filter), read from the text column of a handle that keeps columns
// (core/graph/node_columns.h), so that each node finds its group through an
// array indexed by its text's code instead of hashing its text. Aggregates
// are count(*) and count(v), and count, sum, min, max or avg of a property
// of v read from its number column: count and avg over any plain numbers,
// sum, min and max only over a column that holds integers alone or floats
// alone (their answers keep the kind of the values).
//
// Groups come out in the order of their first node, with the general
// path's keys (a missing property and a stored null together) and values.
// Chunks of the ids fold on the pool and merge in chunk order where every
// merge is exact (BatchAccumulator::merges_exactly); otherwise (float sums
// and averages, say, whose rounding follows the order) one pass in scan
// order answers.
//
// None, and the other paths answer, where it does not apply: another shape,
// a handle without columns, a scan of less than a quarter of the graph, a
// column over the handle's budget or unusable (a key that is not a text
// throughout, too many distinct texts, a tagged temporal text, an argument
// that is not a plain number), a kind a sum, minimum or maximum would mix,
// or group tables the query's memory budget refuses.

#include <span>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/operator.h"

namespace cypher::operators::aggregate {

// The rows of `plan` (one key) over `job`'s ids; none when the other paths
// must answer; or the timeout.
[[nodiscard]] BatchOutcome column_aggregate(const core::graph::GraphAccess& graph, const BatchPlan& plan,
                                            const BatchJob& job, const ast::ProjectionItem& key,
                                            std::span<const ast::ProjectionItem> aggregations,
                                            const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
