// Every statement the semantic checks accept plans without error (a pattern
// part longer than the planner takes is the one refusal), and the plan
// answers its classification questions, prints, copies and compares equal to
// its copy: never a crash, a hang or a leak.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cypher/parser/parse.h"
#include "cypher/planner/plan_printer.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/semantic/analyze.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = cypher::parser::parse(text);
  if (!parsed) return 0;
  auto analysis = cypher::semantic::analyze(parsed->statement, {});
  if (!analysis) return 0;
  cypher::planner::IndexCatalog catalog;
  catalog.insert("L", "k");
  auto plan = cypher::planner::plan_statement(parsed->statement, *analysis, catalog);
  if (!plan) {
    if (plan.error().kind() == cypher::QueryError::Kind::Semantic) return 0;
    std::abort();
  }
  const cypher::planner::LogicalPlan copy = plan->clone();
  if (!(copy == *plan)) std::abort();
  if (cypher::planner::print_plan(copy) != cypher::planner::print_plan(*plan)) std::abort();
  const bool query = std::holds_alternative<cypher::ast::Statement::Query>(parsed->statement.value);
  if (plan->is_schema_command() == query) std::abort();
  if (!plan->returns_rows() && !plan->output_columns().empty()) std::abort();
  (void)plan->has_writes();
  return 0;
}
