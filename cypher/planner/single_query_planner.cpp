#include "cypher/planner/single_query_planner.h"

namespace cypher::planner {

// Clause planning is not in place yet: until it is, queries are refused
// here rather than planned wrongly.
QueryExpected<LogicalPlan> plan_single_query(const ast::SingleQuery&, const IndexCatalog&) {
  return std::unexpected(QueryError::runtime("planning of queries is not available"));
}

}  // namespace cypher::planner
