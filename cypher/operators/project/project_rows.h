#pragma once

// Projection evaluation: all input rows of a WITH or RETURN that does not
// aggregate, turned into its output rows in one call. Every item is
// evaluated into the slot of its column; other slots of an output row stay
// null (input variables do not pass a projection). The WHERE of a WITH is
// applied to the projected row, then DISTINCT to what survives.
//
// Property reads of variables (n.name) take shorter roads than the general
// evaluator: names are resolved once per call, several properties of one
// entity come from one record fetch, consecutive rows on the same entity
// share one read, and integer node properties are read a column at a time.
// Every road gives the rows, values and errors of the general evaluator.

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/property_value.h"
#include "cypher/ast/ast.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/query_error.h"

namespace cypher::operators::project {

// The output rows, in input order (first occurrences under `distinct`), or
// the first error of an item or of the predicate. `rows` are only read;
// `items` is not empty; `predicate` may be null. Runs on the calling thread.
// With a `charge`, the output rows are charged to it as they are built; a
// charge the query's memory budget refuses ends the call with its error.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> project_rows(
    std::span<const frame::Frame> rows, std::span<const ast::ProjectionItem> items, bool distinct,
    const ast::Expr* predicate, const core::graph::GraphAccess& graph, const frame::FrameLayout& layout,
    frame::BudgetCharge* charge = nullptr);

// The cell of a stored property value, as the evaluator would make it:
// scalars inline, everything else boxed (stored temporal texts read back as
// temporal values).
[[nodiscard]] frame::FrameValue property_to_frame_value(const core::PropertyValue& value);

// The projection of rows handed one at a time, each projected as
// project_rows projects it (no DISTINCT): for a caller that makes its rows
// one by one and need not hold them (LOAD CSV under a WITH). The items, the
// predicate, the graph and the layout must outlive it.
class RowProjector {
 public:
  RowProjector(std::span<const ast::ProjectionItem> items, const ast::Expr* predicate,
               const core::graph::GraphAccess& graph, const frame::FrameLayout& layout);
  ~RowProjector();
  RowProjector(const RowProjector&) = delete;
  RowProjector& operator=(const RowProjector&) = delete;

  // The projected row of `row`, or none when the predicate drops it.
  [[nodiscard]] QueryExpected<std::optional<frame::Frame>> project(const frame::Frame& row);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cypher::operators::project
