#pragma once

// The batched column aggregation: the forms without a grouping key, with
// one key and with several, over a job prepared by prepare_batch_job. Each
// reads the job's columns for blocks of AGG_BATCH_ROWS node ids, first as
// integers (a cheaper read, used when every cell of the block holds one)
// and otherwise as stored values, and folds every node into its group's
// accumulators in scan order. Groups come out in the order of their first
// node, keyed as the general path keys them (operators::group_key_of of the
// value the evaluator reads: 1 and 1.0 together, lists by their written
// form, a missing property and a stored null together), each showing its
// first node's key values.
//
// A form answers the rows, or none when the data does not fit it: a value
// that sum or avg refuses. The general path then runs and raises that
// error as it would have. The deadline of the query is checked at every
// block, and the group tables are charged to its memory budget there.
//
// The grouped forms over a shareable handle fold chunks of the ids on the
// pool, each into a table of its own, and merge the tables in chunk order
// (the groups' order and first key values are then one pass's). Where
// that might not be one pass's answer (a merge that would round: see
// BatchAccumulator::merges_exactly; a refused value; a chunk that failed,
// perhaps on the budget that one table would not exceed) one pass on the
// calling thread answers instead. A single key that is a text is looked up
// by the stored text, without a key built per node.

#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/frame/frame.h"
#include "cypher/operators/aggregate/batch_accumulator.h"
#include "cypher/operators/aggregate/batch_plan.h"
#include "cypher/operators/aggregate/batch_types.h"
#include "cypher/operators/operator.h"

namespace cypher::frame {
class QueryContext;
}  // namespace cypher::frame

namespace cypher::operators::aggregate {

// The rows; none when the general path must answer; or an error.
using BatchOutcome = QueryExpected<std::optional<std::vector<frame::Frame>>>;

// The deadline of the query bound to the calling thread, taken once, so
// that work on pool threads can check it without a binding of its own.
struct Deadline {
  std::optional<uint64_t> at;  // monotonic nanoseconds
  // The query's context, for its cancellation; it outlives the call that
  // took the deadline.
  const frame::QueryContext* context = nullptr;

  [[nodiscard]] static Deadline of_current_query();
  // The timeout error once the deadline has passed.
  [[nodiscard]] QueryExpected<void> check() const;
};

// Reads one block of a job's columns: as integers while that read holds
// every cell (after the first block where it does not, no more integer
// reads are tried), else as stored values.
class BlockReader {
 public:
  explicit BlockReader(const std::vector<uint32_t>& key_ids) : ints_(key_ids), values_(key_ids) {}

  // True when ints() holds the block, false when values() does.
  [[nodiscard]] bool read(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids);
  // The integer read alone: true when ints() holds the block, false when
  // the caller must read it another way (values() is not filled).
  [[nodiscard]] bool read_ints(const core::graph::GraphAccess& graph, std::span<const core::NodeId> ids);

  [[nodiscard]] const IntBatch& ints() const { return ints_; }
  [[nodiscard]] const PropertyBatch& values() const { return values_; }

 private:
  IntBatch ints_;
  PropertyBatch values_;
  bool try_ints_ = true;
};

// How a fold ended: every id folded; a value that does not fit; or, when
// asked to stop there, an accumulator whose partial would not merge
// exactly.
enum class FoldEnd : uint8_t { Done, Refused, Unmergeable };

// Folds `ids` in blocks into `accumulators` (one per aggregate; CountRows ones
// are left alone: the caller counts rows).
[[nodiscard]] QueryExpected<FoldEnd> fold_ungrouped(const core::graph::GraphAccess& graph,
                                                    std::span<const core::NodeId> ids,
                                                    std::span<const BatchAggItem> aggs,
                                                    std::span<const size_t> agg_columns,
                                                    std::span<BatchAccumulator> accumulators,
                                                    BlockReader& reader, const Deadline& deadline,
                                                    bool stop_unmergeable = false);

// Without grouping keys: always one row (also over no nodes).
[[nodiscard]] BatchOutcome batch_aggregate_ungrouped(const core::graph::GraphAccess& graph,
                                                     const BatchJob& job, std::span<const BatchAggItem> aggs,
                                                     std::span<const ast::ProjectionItem> aggregations,
                                                     const operators::ExecContext& ctx);

// One grouping key; no rows over no nodes.
[[nodiscard]] BatchOutcome batch_aggregate_by_key(const core::graph::GraphAccess& graph, const BatchJob& job,
                                                  std::span<const BatchAggItem> aggs,
                                                  const ast::ProjectionItem& key,
                                                  std::span<const ast::ProjectionItem> aggregations,
                                                  const operators::ExecContext& ctx);

// Two or more grouping keys; no rows over no nodes.
[[nodiscard]] BatchOutcome batch_aggregate_by_keys(const core::graph::GraphAccess& graph, const BatchJob& job,
                                                   std::span<const BatchAggItem> aggs,
                                                   std::span<const ast::ProjectionItem> keys,
                                                   std::span<const ast::ProjectionItem> aggregations,
                                                   const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
