#pragma once

// The column names of a result. The planner names the columns of every
// plan that projects; a RETURN * is planned as the projection of the bound
// variables. Where the planner's list is empty although rows are returned,
// the names come from the projection's input or, last, from the slots the
// produced rows actually bind.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::executor {

// The name of the slot that holds the value of an item with neither alias
// nor source text: its canonical text, the same name the planner gives the
// column.
[[nodiscard]] std::string expr_column_name(const ast::Expr& expr);

// The names a plan's rows carry as named results: the items of a
// projection, fused scan or aggregation (a projection without items gives
// its input's names); the input's names followed by the variable that an
// UNWIND, LOAD CSV or procedure call adds; the input's names through
// filters, sorts, SKIP, LIMIT and the SET, REMOVE and DELETE operators;
// nothing for any other node.
[[nodiscard]] std::vector<std::string> visible_columns(const planner::LogicalPlan& plan);

// The columns of a result as far as the plan alone tells them: the
// planner's output columns, else, under a top projection, its input's
// visible columns; none when only the rows can tell (result_columns).
[[nodiscard]] std::optional<std::vector<std::string>> planned_columns(const planner::LogicalPlan& plan);

// The columns of a result: the planner's output columns; else, under a top
// projection, its input's visible columns; else the names of the slots that
// some row of `chunks` holds a non-null value in, in slot order, without the
// planner's generated names ("__..."). No rows leave the list empty.
[[nodiscard]] std::vector<std::string> result_columns(const planner::LogicalPlan& plan,
                                                      const operators::ExecContext& ctx,
                                                      std::span<const std::span<const frame::Frame>> chunks);

}  // namespace cypher::executor
