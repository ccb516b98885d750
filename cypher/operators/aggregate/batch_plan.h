#pragma once

// The batched column path of EagerAggregation: which aggregations it takes
// and the prepared job its three forms (no key, one key, several keys:
// batch_aggregate.h) receive.
//
// It takes an input that scans nodes (all of them, or one label's), directly
// or under one Filter; grouping keys that are each a property of the
// scanned node; and aggregations that are each count(*), count(v), or
// count, min, max, sum or avg of one property of the scanned node v, none
// of them DISTINCT. Everything else is the other paths' business.
//
// Instead of a row per node, the batched forms read the needed properties
// of the scanned nodes in blocks straight from the graph. A Filter is
// applied to the node ids first (filter_node_ids), with the Filter
// operator's own predicate test, in scan order, so that the kept ids, and
// the first error, are the general path's.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/scan/scan_node_ids.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::aggregate {

// What one batched aggregation computes. The numbers are fixed.
enum class BatchAggKind : uint8_t {
  CountRows = 0,      // count(*), count(v)
  CountProperty = 1,  // count(v.p)
  Min = 2,            // min(v.p)
  Max = 3,            // max(v.p)
  Sum = 4,            // sum(v.p)
  Avg = 5,            // avg(v.p)
};

// One aggregation item of the batched path, in item order.
struct BatchAggItem {
  std::optional<std::string> property;  // p; none for CountRows
  uint64_t agg_index = 0;               // the item's position: names its column
  BatchAggKind kind = BatchAggKind::CountRows;
};

// What the batched plan test found: the scan, the optional predicate and
// the grouping and aggregation items translated. Points into the plan.
struct BatchPlan {
  const planner::LogicalPlan::AllNodesScan* scan = nullptr;
  const ast::Expr* predicate = nullptr;  // none without a Filter
  std::vector<std::string> key_names;    // per grouping item, in key order
  std::vector<BatchAggItem> aggs;
};

// The batched plan of `node`, or none when its input, keys or aggregations
// are of another shape. Reads only the plan.
[[nodiscard]] std::optional<BatchPlan> match_batch_plan(const planner::LogicalPlan::EagerAggregation& node);

// Property name to column.
using BatchColumnMap = boost::unordered_flat_map<std::string, size_t>;

// The key id of a column whose property name the graph never interned: no
// stored property carries it.
inline constexpr uint32_t kUninternedKey = 0xFFFFFFFF;

// A batched job: the columns to read and the nodes to read them for.
struct BatchJob {
  // The distinct property names read: the key names in key order, then the
  // aggregates' properties in item order, each at its first occurrence.
  std::vector<std::string> columns;
  BatchColumnMap column_of;
  std::vector<uint32_t> key_ids;    // per column
  std::vector<size_t> key_columns;  // per grouping key
  std::vector<size_t> agg_columns;  // per aggregate; 0 (never read) for CountRows
  // The scanned ids in scan order, after the filter (a filtered scan lists
  // its own).
  ScanNodeIds scanned;

  [[nodiscard]] std::span<const core::NodeId> node_ids() const { return scanned.ids(); }
};

// Prepares the job of `plan`: resolves the columns, lists the scanned ids
// and applies the filter. Fails with the predicate's first error in scan
// order, or the timeout (the deadline is checked at the row interval).
[[nodiscard]] QueryExpected<BatchJob> prepare_batch_job(const BatchPlan& plan,
                                                        const core::graph::GraphAccess& graph,
                                                        const operators::ExecContext& ctx);

// Keeps, in place and in order, the ids for which `predicate` holds when
// `variable` is bound to the node and every other slot is null: exactly the
// rows a Filter over the scan passes, tested the way it tests them. The
// first error ends the pass and is returned.
[[nodiscard]] QueryExpected<void> filter_node_ids(std::vector<core::NodeId>& ids, std::string_view variable,
                                                  const ast::Expr& predicate,
                                                  const core::graph::GraphAccess& graph,
                                                  const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
