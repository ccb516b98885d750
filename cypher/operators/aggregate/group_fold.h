#pragma once

// GroupFold: grouped or global aggregation that folds its rows as they
// arrive and keeps, per group, only what the answer needs: the key values,
// the group's first row (items that are not plain aggregate calls, and a
// percentile's second argument, are evaluated against it) and one running
// state per aggregate call (a count, a running sum, the best value so far,
// the values a collect, a percentile or a standard deviation needs, the keys
// a DISTINCT has seen). Never the rows themselves, so a count over 10^10
// rows takes no memory.
//
// Its answer is that of computing each aggregate over the group's held rows
// (evaluate_aggregate, eval_group_expr in aggregate_rows.h): the same
// values, float sums added in row order, the first of equal DISTINCT values
// kept, the same type errors. Type errors that a numeric aggregate raises
// over its values come when the group is finished, after every row was
// evaluated, as over held rows; errors of evaluating a key or an argument
// come with their row.
//
// What the fold holds is charged to the query's memory budget as it grows;
// the deadline is read once per row, so a row that is costly to fold (a
// DISTINCT over a long list) cannot carry a query far past it.
//
// Groups come out in the order of their first row, each showing the key
// values of that row. Without grouping keys, no rows still make one group;
// with keys, none.

#include <memory>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"

namespace cypher::operators::aggregate {

// The percentile `p` (0 to 1) of `numbers` (not empty), interpolated or
// discrete; with `integers` (the same values as integers, in the same
// order) a discrete percentile is the integer itself.
[[nodiscard]] CypherValue percentile_of(std::span<const double> numbers, std::span<const int64_t> integers,
                                        double p, bool discrete);

class GroupFold {
 public:
  // The items and keys are borrowed and must outlive the fold.
  GroupFold(std::span<const ast::ProjectionItem> keys, std::span<const ast::ProjectionItem> aggregations,
            const core::graph::GraphAccess& graph, const frame::FrameLayout& layout);
  ~GroupFold();
  GroupFold(const GroupFold&) = delete;
  GroupFold& operator=(const GroupFold&) = delete;

  // Folds one row (only read). After an error the fold takes no more.
  [[nodiscard]] QueryExpected<void> add(const frame::Frame& row);

  // One output row per group, as wide as the layout: each key and
  // aggregation item in the slot of its column name (an item whose name has
  // no slot is dropped), every other slot null. Called once.
  [[nodiscard]] QueryExpected<std::vector<frame::Frame>> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cypher::operators::aggregate
