/*
 * Sorts a planned statement into read, write or schema from its mode and plan, and turns that
 * class plus the user's role into a refusal text or none.
 */
#include "server/statement/access.h"

#include "server/lib/plan_writes.h"

namespace server::statement {

Access plan_access(const cypher::planner::LogicalPlan& plan, cypher::parser::ExplainMode mode) {
  if (mode == cypher::parser::ExplainMode::Explain || !lib::plan_needs_writer(plan)) return Access::Read;
  // Reached only when the plan needs the writer; any other plan is already Read.
  return plan.is_schema_command() ? Access::Schema : Access::Write;
}

Access plan_access(const cypher::executor::PlannedStatement& planned) {
  return plan_access(planned.plan, planned.mode);
}

std::optional<std::string_view> privilege_refusal(Access access, std::optional<auth::Role> role) {
  if (access != Access::Read && role == auth::Role::READER) return "write privilege required";
  return std::nullopt;
}

}  // namespace server::statement
