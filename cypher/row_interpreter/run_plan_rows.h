#pragma once

// The row interpreter: a second, simple executor of logical plans for the
// plans that run once per row of an enclosing query (subqueries and
// patterns inside expressions, the input of BindPathEndpoints). Rows are name → value maps rather than slot
// rows, and every row of a plan is built before the call returns.
//
// Rows start from the outer row: EmptyRow and the scans copy it, each
// further kind extends or overwrites the bindings of its input rows, and
// only a projection or an aggregation replaces a row by its columns. So a
// subquery sees, and returns, the variables of the row it runs for.
//
// Kinds run here: AllNodesScan, the three Expands, DistinctExpand, Filter,
// Projection, Sort, Limit, Skip, EagerAggregation, Unwind, CartesianProduct,
// HashJoin (as the product kept where its key pairs are equal, the filter
// the optimizer made it from), NodeIndexScan and NodeIndexRangeScan (as the
// label scan and property test they were made from), BindPath,
// BindPathEndpoints, LoadCsv and EmptyRow, and, so that a subquery over
// them answers as the query would, OptionalExpand and the shortest-path
// kinds (the latter through the operators' own search). The optimizer
// rewrites an optional pattern like any other part of a plan, so every kind
// it can make of one runs here. Any other kind gives no rows and no error,
// and its inputs are not run (no side effects).
//
// Runs on the calling thread, reads the graph only, and checks the query
// deadline as it goes. The chain of single-input kinds is walked with a
// loop; only the sides of a CartesianProduct or HashJoin and the optional side of an
// OptionalExpand are run by nested calls.

#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/planner/logical_plan.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::row_interpreter {

// Every row of `plan` run from the outer `row`, in the plan's order, or the
// first error (then no rows). The outer row and the plan are only read.
[[nodiscard]] QueryExpected<std::vector<ValueMap>> run_plan_rows(const planner::LogicalPlan& plan,
                                                                 const ValueMap& row,
                                                                 const core::graph::GraphAccess& graph);

// Makes run_plan_rows the one evaluation reaches through
// eval/plan_rows.h. Idempotent, from any thread.
void install_plan_rows();

// A layout declaring every name of every row: rows in order, each name once.
[[nodiscard]] frame::FrameLayout layout_from_rows(const std::vector<ValueMap>& rows);

// The rows without the duplicates of earlier rows, in order. Two rows are
// duplicates when they hold the same names with values of equal grouping
// keys (1 and 1.0 are equal, entities are their identity). The timeout
// error once the query's deadline passes while it works.
[[nodiscard]] QueryExpected<std::vector<ValueMap>> distinct_rows(std::vector<ValueMap> rows);

// Each frame as a map of the layout's names to its non-null cells.
[[nodiscard]] std::vector<ValueMap> rows_to_maps(std::vector<frame::Frame> frames,
                                                 const frame::FrameLayout& layout);

}  // namespace cypher::row_interpreter
