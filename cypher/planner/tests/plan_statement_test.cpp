#include <gtest/gtest.h>

#include "core/interner.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/planner/plan_statement.h"
#include "cypher/planner/tests/plan_builders.h"
#include "cypher/semantic/analyze.h"

namespace cypher::planner {
namespace {

using namespace testing;

// A graph reduced to what the catalog reads: a name table and the id pairs
// of its node property indexes.
class FakeGraph : public IndexCatalogSource {
 public:
  FakeGraph& index(std::string_view label, std::string_view property) {
    keys_.push_back({names_.intern(label), names_.intern(property)});
    return *this;
  }
  FakeGraph& raw_index(uint32_t label_id, uint32_t property_id) {
    keys_.push_back({label_id, property_id});
    return *this;
  }
  FakeGraph& name(std::string_view text) {
    names_.intern(text);
    return *this;
  }
  std::vector<NodeIndexKey> node_index_keys() const override { return keys_; }
  const core::Interner& interner() const override { return names_; }

 private:
  core::Interner names_;
  std::vector<NodeIndexKey> keys_;
};

TEST(IndexCatalogTest, SnapshotOfNodeIndexes) {
  EXPECT_TRUE(index_catalog(FakeGraph()).empty());

  FakeGraph graph;
  graph.index("Person", "name").index("Person", "age").index("City", "name").index("Person", "name");
  const IndexCatalog catalog = index_catalog(graph);
  EXPECT_EQ(catalog.size(), 3u);  // the repeated pair counts once
  EXPECT_TRUE(catalog.contains("Person", "name"));
  EXPECT_TRUE(catalog.contains("Person", "age"));
  EXPECT_TRUE(catalog.contains("City", "name"));
  EXPECT_FALSE(catalog.contains("City", "age"));

  // Later indexes are seen by the next snapshot only.
  graph.index("City", "age");
  EXPECT_FALSE(catalog.contains("City", "age"));
  EXPECT_TRUE(index_catalog(graph).contains("City", "age"));
}

TEST(IndexCatalogTest, UnnamedIdsAreLeftOut) {
  FakeGraph graph;
  graph.name("L").name("p");  // ids 0 and 1
  graph.raw_index(0, 1).raw_index(2, 1).raw_index(0, 2).raw_index(0xFFFFFFFF, 0);
  const IndexCatalog catalog = index_catalog(graph);
  EXPECT_EQ(catalog.size(), 1u);
  EXPECT_TRUE(catalog.contains("L", "p"));
}

LogicalPlan plan(std::string_view text) {
  auto parsed = parser::parse(text);
  EXPECT_TRUE(parsed) << text;
  auto planned = plan_statement(parsed->statement, IndexCatalog());
  EXPECT_TRUE(planned) << text;
  return planned ? std::move(*planned) : empty_row();
}

TEST(PlanStatementTest, SchemaStatements) {
  const std::pair<const char*, LogicalPlan> cases[] = {
      {"CREATE INDEX i FOR (n:Person) ON (n.name)", L::CreateIndex{"i", "Person", "name"}},
      {"DROP INDEX i", L::DropIndex{"i"}},
      {"ANALYZE GRAPH LABEL A, B", L::AnalyzeGraph{{"A", "B"}}},
      {"ANALYZE GRAPH", L::AnalyzeGraph{{}}},
      {"CREATE CONSTRAINT c FOR (p:P) REQUIRE p.e IS NOT NULL",
       L::CreateConstraint{"c", "P", "e", "NOT NULL"}},
      {"DROP CONSTRAINT c", L::DropConstraint{"c"}},
      {"CREATE EDGE INDEX ON :KNOWS", L::CreateEdgeIndex{"eidx_KNOWS", "KNOWS", std::nullopt}},
      {"CREATE EDGE INDEX ON :KNOWS(since)", L::CreateEdgeIndex{"eidx_KNOWS_since", "KNOWS", "since"}},
      {"DROP EDGE INDEX e", L::DropEdgeIndex{"e"}},
      {"SHOW INDEXES", L::ShowIndexes{}},
      {"SHOW CONSTRAINTS", L::ShowConstraints{}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(plan(text), expected) << text;
}

TEST(PlanStatementTest, UnionsAreLeftDeep) {
  // Each single query plans as a scan named after its RETURN alias.
  auto single = [](const ast::SingleQuery& q, const IndexCatalog&) -> QueryExpected<LogicalPlan> {
    const auto& items =
        std::get<ast::ProjectionItems::Explicit>(q.final_part.return_clause->items.value).items;
    if (*items[0].alias == "bad") return std::unexpected(executor::QueryError::semantic("refused"));
    return scan(*items[0].alias);
  };
  auto parsed = parser::parse("RETURN 1 AS q1 UNION ALL RETURN 2 AS q2 UNION ALL RETURN 3 AS q3");
  ASSERT_TRUE(parsed);
  auto planned = plan_statement(parsed->statement, IndexCatalog(), single);
  ASSERT_TRUE(planned);
  const LogicalPlan expected =
      L::Union{box(L::Union{box(scan("q1")), box(scan("q2")), true}), box(scan("q3")), true};
  EXPECT_EQ(*planned, expected);

  auto one = parser::parse("RETURN 1 AS only");
  ASSERT_TRUE(one);
  EXPECT_EQ(*plan_statement(one->statement, IndexCatalog(), single), scan("only"));

  // The first failure is returned; what was built before is released.
  for (const char* text : {"RETURN 1 AS bad UNION RETURN 2 AS q", "RETURN 1 AS q UNION RETURN 2 AS bad"}) {
    auto failing = parser::parse(text);
    ASSERT_TRUE(failing);
    auto result = plan_statement(failing->statement, IndexCatalog(), single);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message(), "semantic error: refused");
  }
}

// The front of the road of one statement: parse, check, catalog.
TEST(PlanStatementTest, ParseAnalyzeAndCatalog) {
  FakeGraph graph;
  graph.index("Person", "name").index("City", "name");
  const char* text = "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.name = $name RETURN c.name AS city";
  auto parsed = parser::parse(text);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(semantic::analyze(parsed->statement));
  const IndexCatalog catalog = index_catalog(graph);
  const auto& match = std::get<ast::Clause::Match>(
      std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.clauses.at(0).value);
  const ast::PatternElement& element = match.clause.pattern.parts.at(0).element;
  EXPECT_TRUE(catalog.contains(element.node.labels.at(0), "name"));
  EXPECT_TRUE(catalog.contains(element.chain.at(0).node.labels.at(0), "name"));
  EXPECT_FALSE(catalog.contains(element.chain.at(0).rel.types.at(0), "name"));

  auto refused = parser::parse("MATCH (p:Person) RETURN q");
  ASSERT_TRUE(refused);
  auto checked = semantic::analyze(refused->statement);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "syntax error at position 0: Variable `q` not defined");
}

}  // namespace
}  // namespace cypher::planner
