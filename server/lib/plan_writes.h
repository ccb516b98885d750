#pragma once

// Whether a planned statement needs the database's writer, decided from its
// plan: the answer the keyword test (is_write_query.h) only guesses at. A
// statement that changes the store without a write keyword (ANALYZE GRAPH
// refreshes the statistics) needs it too; one that only reads, whatever
// words it holds, does not.

#include "cypher/planner/logical_plan.h"

namespace server::lib {

// True when the plan writes data or the schema anywhere, or is a schema
// command that returns no rows (ANALYZE GRAPH); false for SHOW INDEXES and
// SHOW CONSTRAINTS and for every read.
[[nodiscard]] bool plan_needs_writer(const cypher::planner::LogicalPlan& plan);

}  // namespace server::lib
