/*
 * Checks the set of label and property pairs that tells which node indexes exist. It is filled by
 * hand, from a graph store, or from raw index definitions whose ids an interner turns into names.
 * The last test sets the catalog beside a parsed and checked statement, to show that the names in
 * the syntax tree can be looked up as they are.
 */
#include <gtest/gtest.h>

#include "core/graph/store.h"
#include "core/interner.h"
#include "cypher/parser/parse.h"
#include "cypher/planner/index_catalog.h"
#include "cypher/semantic/analyze.h"

namespace cypher::planner::tests::index_catalog_test {
namespace {

TEST(IndexCatalogTest, ContainsIsExact) {
  IndexCatalog empty;
  EXPECT_FALSE(empty.contains("Person", "name"));
  IndexCatalog catalog;
  EXPECT_TRUE(catalog.insert("Person", "name"));
  // insert reports whether the pair was new; a repeat gives false and the pair stays in.
  EXPECT_FALSE(catalog.insert("Person", "name"));
  EXPECT_TRUE(catalog.contains("Person", "name"));
  EXPECT_FALSE(catalog.contains("person", "name"));
  EXPECT_FALSE(catalog.contains("Person", "Name"));
  EXPECT_FALSE(catalog.contains("Personname", ""));
  EXPECT_FALSE(catalog.contains("name", "Person"));
}

TEST(IndexCatalogTest, SnapshotOfNodeIndexes) {
  core::graph::GraphStore store;
  EXPECT_TRUE(index_catalog(store).empty());

  ASSERT_TRUE(store.create_index("i1", "Person", "name"));
  ASSERT_TRUE(store.create_index("i2", "Person", "age"));
  ASSERT_TRUE(store.create_index("i3", "City", "name"));
  ASSERT_TRUE(store.create_edge_index("e1", "KNOWS", "since"));
  ASSERT_TRUE(store.create_edge_index("e2", "LIVES_IN", std::nullopt));
  const IndexCatalog catalog = index_catalog(store);
  EXPECT_EQ(catalog.size(), 3u);  // relationship indexes are not in it
  EXPECT_TRUE(catalog.contains("Person", "name"));
  EXPECT_TRUE(catalog.contains("Person", "age"));
  EXPECT_TRUE(catalog.contains("City", "name"));
  // City and age both occur in the catalog, but in different pairs, so a lookup must match the
  // pair and not each name alone.
  EXPECT_FALSE(catalog.contains("City", "age"));
  EXPECT_FALSE(catalog.contains("KNOWS", "since"));

  // Later changes are seen by the next snapshot only.
  ASSERT_TRUE(store.create_index("i4", "City", "age"));
  // The opposite of the added i4: the old catalog goes on listing a pair whose index is gone, so
  // current contents need a new call of index_catalog.
  ASSERT_TRUE(store.drop_index("i1"));
  EXPECT_FALSE(catalog.contains("City", "age"));
  EXPECT_TRUE(catalog.contains("Person", "name"));
  const IndexCatalog next = index_catalog(store);
  EXPECT_TRUE(next.contains("City", "age"));
  EXPECT_FALSE(next.contains("Person", "name"));
}

TEST(IndexCatalogTest, RepeatedPairsOnceAndUnnamedIdsLeftOut) {
  // Only two names are interned; the definitions below count on 2 and 0xFFFFFFFF being ids without
  // a name.
  core::Interner names;
  const uint32_t label = names.intern("L");
  const uint32_t key = names.intern("p");
  // a and b give the same pair, c and e have a label id without a name, and d a property id
  // without one, so five definitions leave one pair.
  const core::graph::NodeIndexDefs indexes = {
      {"a", label, key}, {"b", label, key}, {"c", 2, key}, {"d", label, 2}, {"e", 0xFFFFFFFF, 0},
  };
  const IndexCatalog catalog = index_catalog(indexes, names);
  EXPECT_EQ(catalog.size(), 1u);
  EXPECT_TRUE(catalog.contains("L", "p"));
}

// The front of the road of one statement: parse, check, catalog.
TEST(FrontEndTest, ParseAnalyzeAndCatalog) {
  core::graph::GraphStore graph;
  ASSERT_TRUE(graph.create_index("people", "Person", "name"));
  ASSERT_TRUE(graph.create_index("cities", "City", "name"));
  const char* text = "MATCH (p:Person)-[:LIVES_IN]->(c:City) WHERE p.name = $name RETURN c.name AS city";
  auto parsed = parser::parse(text);
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(semantic::analyze(parsed->statement, {}));
  const IndexCatalog catalog = index_catalog(graph);
  // With no WITH in the text, the MATCH is the first clause of the final part. The reference
  // points into `parsed`, which must stay alive while it is used.
  const auto& match = std::get<ast::Clause::Match>(
      std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.clauses.at(0).value);
  const ast::PatternElement& element = match.clause.pattern.parts.at(0).element;
  EXPECT_TRUE(catalog.contains(element.node.labels.at(0), "name"));
  EXPECT_TRUE(catalog.contains(element.chain.at(0).node.labels.at(0), "name"));
  // LIVES_IN is a relationship type, and neither index above is on it.
  EXPECT_FALSE(catalog.contains(element.chain.at(0).rel.types.at(0), "name"));

  // The parser accepts the unbound q; it is the semantic check that refuses it.
  auto refused = parser::parse("MATCH (p:Person) RETURN q");
  ASSERT_TRUE(refused);
  auto checked = semantic::analyze(refused->statement, {});
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "syntax error at position 0: Variable `q` not defined");
}

}  // namespace
}  // namespace cypher::planner::tests::index_catalog_test
