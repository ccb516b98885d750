/*
 * Checks what a finished plan says about itself: whether it is a schema command, whether it
 * writes, whether it returns rows and under which column names. Queries are planned from text and
 * their four answers compared as one value, while procedure calls and very deep plans are built by
 * hand. The procedure test changes the global registry and has to undo that before it ends.
 */
#include <gtest/gtest.h>

#include "cypher/planner/plan_classification.h"
#include "cypher/planner/tests/plan_builders.h"
#include "cypher/planner/tests/plan_text.h"
#include "cypher/procedure/procedure_registry.h"

namespace cypher::planner::tests::plan_classification_test {
namespace {

using testing::box;
using testing::empty_row;
using testing::plan_query;
using Names = std::vector<std::string>;

// The four answers are compared together, so a failing case shows all of them at once.
struct Facts {
  bool schema;
  bool writes;
  bool rows;
  Names columns;
  bool operator==(const Facts&) const = default;
};

// GoogleTest finds this overload through the namespace of Facts; without it a failure would print
// raw bytes.
void PrintTo(const Facts& f, std::ostream* os) {
  *os << "{schema " << f.schema << ", writes " << f.writes << ", rows " << f.rows << ", columns [";
  for (const std::string& c : f.columns) *os << c << ";";
  *os << "]}";
}

Facts facts(const LogicalPlan& plan) {
  return {plan.is_schema_command(), plan.has_writes(), plan.returns_rows(), plan.output_columns()};
}

Facts facts(std::string_view query) {
  auto plan = plan_query(query);
  // ASSERT_TRUE works only in functions returning void, so a failed plan is reported here and
  // empty facts are returned instead of dereferencing it.
  EXPECT_TRUE(plan) << query;
  return plan ? facts(*plan) : Facts{};
}

// The flags are independent: CREATE INDEX is a schema command that writes, ANALYZE GRAPH one that
// does not, and SHOW INDEXES one that returns rows. A write is found anywhere in the plan, also
// below an Expand or in one branch of a UNION.
TEST(PlanClassificationTest, Statements) {
  const Names listing{"name", "type", "entityType", "labelsOrTypes", "properties"};
  const std::pair<const char*, Facts> cases[] = {
      {"CREATE INDEX i FOR (n:Person) ON (n.name)", {true, true, false, {}}},
      {"DROP CONSTRAINT c", {true, true, false, {}}},
      {"ANALYZE GRAPH", {true, false, false, {}}},
      {"SHOW INDEXES", {true, false, true, listing}},
      {"SHOW CONSTRAINTS", {true, false, true, listing}},
      {"RETURN 1 AS x", {false, false, true, {"x"}}},
      {"CREATE (n)", {false, true, false, {}}},
      {"CREATE (n) RETURN n", {false, true, true, {"n"}}},
      // The CreateNode lies below an Expand.
      {"CREATE (a) WITH a MATCH (a)-[:R]->(b) RETURN b", {false, true, true, {"b"}}},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) SET b.x = 1", {false, true, false, {}}},
      {"MATCH (n) RETURN n.name AS x, count(*) AS c ORDER BY c", {false, false, true, {"x", "c"}}},
      // Written order, not keys first.
      {"MATCH (n) RETURN count(*) AS c, n.name AS x", {false, false, true, {"c", "x"}}},
      {"MATCH (n) RETURN n.name, count( * )", {false, false, true, {"n.name", "count( * )"}}},
      {"MATCH (n) RETURN DISTINCT n.name AS x SKIP 1 LIMIT 1", {false, false, true, {"x"}}},
      {"MATCH p = (n)-[r]->(m) RETURN *", {false, false, true, {"p", "n", "r", "m"}}},
      {"RETURN 1 AS a UNION RETURN 2 AS a", {false, false, true, {"a"}}},
      {"MATCH (n) RETURN n.x AS a UNION ALL CREATE (m) RETURN m AS a", {false, true, true, {"a"}}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(facts(query), expected) << query;
}

// A column is named by its alias, else by the text as written with its spacing, else by the
// printed expression. Names are appended, so what the list already held stays in front.
TEST(PlanClassificationTest, ColumnNames) {
  std::vector<ast::ProjectionItem> items{
      {testing::expr("n.x"), "alias", "n . x"},
      {testing::expr("n.x"), std::nullopt, "n . x"},
      {testing::expr("toLower(n.x)"), std::nullopt, std::nullopt},
  };
  Names names{"before"};
  projection_column_names(items, names);
  EXPECT_EQ(names, (Names{"before", "alias", "n . x", "toLower(n.x)"}));
}

TEST(PlanClassificationTest, ProcedureCalls) {
  using L = LogicalPlan;
  auto call = [](std::vector<YieldColumn> yields) {
    return L::ProcedureCall{"db.things", std::nullopt, std::move(yields), box(empty_row())};
  };
  // Unknown to the registry, without YIELD: no rows, no columns.
  EXPECT_EQ(facts(call({})), (Facts{false, false, false, {}}));
  // Without YIELD the columns come from the registered signature, so the same plan now gives
  // different answers than before. With YIELD only the listed columns count, under their new
  // names.
  procedure::registry().add({"db.things", {}, {{"id", 0}, {"name", 0}}, {}});
  EXPECT_EQ(facts(call({})), (Facts{false, false, true, {"id", "name"}}));
  EXPECT_EQ(facts(call({{"name", "n"}})), (Facts{false, false, true, {"n"}}));
  // Adding the same name again replaces the entry; a procedure without result fields returns no
  // rows.
  procedure::registry().add({"db.things", {}, {}, {}});
  EXPECT_EQ(facts(call({})), (Facts{false, false, false, {}}));
  // The registry outlives this test, so the entry must not stay for others in the same process.
  procedure::registry().remove("db.things");
}

// The questions walk without recursion, so a plan as deep as a long
// statement makes does not exhaust the stack.
TEST(PlanClassificationTest, DeepPlans) {
  using L = LogicalPlan;
  // The only write sits at the very bottom, below 200000 unions along the left inputs, so
  // has_writes must get all the way down to find it.
  LogicalPlan plan = L::CreateNode{"n", {}, std::nullopt, box(empty_row())};
  for (int i = 0; i < 200000; ++i)
    plan = L::Union{box(std::move(plan)), box(L::Filter{ast::Expr::Variable{"x"}, box(empty_row())}), false};
  EXPECT_FALSE(plan.is_schema_command());
  EXPECT_TRUE(plan.has_writes());
  // The leftmost branch ends in a CreateNode without a RETURN, so the unions have neither rows nor
  // columns to report.
  EXPECT_FALSE(plan.returns_rows());
  EXPECT_TRUE(plan.output_columns().empty());
}

}  // namespace
}  // namespace cypher::planner::tests::plan_classification_test
