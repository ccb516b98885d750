/*
 * Decides from the plan's own flags, counting rowless schema commands as writes.
 */
#include "server/lib/plan_writes.h"

namespace server::lib {

bool plan_needs_writer(const cypher::planner::LogicalPlan& plan) {
  return plan.has_writes() || (plan.is_schema_command() && !plan.returns_rows());
}

}  // namespace server::lib
