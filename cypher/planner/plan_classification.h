#pragma once

// The questions the execution driver and the Bolt session ask of a finished
// plan (LogicalPlan::is_schema_command, has_writes, returns_rows and
// output_columns, declared with the plan), and the naming of projection
// columns they share with EXPLAIN.

#include <string>
#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::planner {

// Appends the column name of each item, in order (ast::projection_column_name:
// alias, else the text as written, else the canonical text).
void projection_column_names(const std::vector<ast::ProjectionItem>& items, std::vector<std::string>& names);

// The five columns of SHOW INDEXES and SHOW CONSTRAINTS.
[[nodiscard]] const std::vector<std::string>& schema_listing_columns();

}  // namespace cypher::planner
