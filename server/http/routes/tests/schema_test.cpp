#include "server/http/routes/schema.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "server/http/routes/tests/registry_fixture.h"

namespace server::http::routes::tests::schema_test {
namespace {

namespace json = boost::json;

class SchemaTest : public RegistryFixture {
 protected:
  // The 200 answer's body for `database`, parsed.
  json::object schema(std::string_view database = "skelvorn") {
    const Response r = answer_schema(state_, database);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    return json::parse(r.body).as_object();
  }
  // The type name of key `key` on the first node the store walks.
  std::string type_on_first_node(std::string_view key) {
    auto tx = state_.registry->get("skelvorn")->tx_manager->begin_read();
    const std::vector<core::NodeId> ids = tx->all_node_ids();
    if (ids.empty()) return "no node";
    const auto node = tx->get_node(ids.front());
    const auto value = (**node).properties.get(tx->interner().lookup(key).value());
    return value ? std::string(value->type_name()) : "absent";
  }
};

TEST_F(SchemaTest, AnEmptyDatabaseAnswersEveryMemberEmpty) {
  const Response r = answer_schema(state_, "skelvorn");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"constraints":[],"indexes":[],"labels":[],"labels_detail":[],"property_keys":[],)"
                    R"("relationship_types":[],"relationship_types_detail":[]})");
}

// The whole answer on a small graph: names in byte order (Zebra before
// apple), a date stored as text, index entries counted per node (two of
// the three Person nodes share a name), a relationship index left out, both
// kinds of constraint.
TEST_F(SchemaTest, TheWholeAnswerOnASmallGraph) {
  write("CREATE INDEX person_name FOR (n:Person) ON (n.name)");
  write("CREATE EDGE INDEX ON :KNOWS(since)");
  write("CREATE CONSTRAINT email_unique FOR (p:Person) REQUIRE p.email IS UNIQUE");
  write("CREATE CONSTRAINT name_exists FOR (p:Person) REQUIRE p.name IS NOT NULL");
  write(
      "CREATE (:Person {name: 'ann', born: date('1990-01-02')})-[:KNOWS {since: 2020}]->"
      "(:Person {name: 'ann', email: 'a@x'}), (:Person {name: 'bob'}), (:Zebra), (:apple {w: 1.5})");
  const Response r = answer_schema(state_, "skelvorn");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(
      r.body,
      R"({"constraints":[)"
      R"({"label":"Person","name":"email_unique","property":"email","type":"unique"},)"
      R"({"label":"Person","name":"name_exists","property":"name","type":"exists"}],)"
      R"("indexes":[{"entries":3,"label":"Person","name":"person_name","property":"name"}],)"
      R"("labels":["Person","Zebra","apple"],)"
      R"("labels_detail":[{"name":"Person","properties":[{"name":"born","type":"String"},)"
      R"({"name":"email","type":"String"},{"name":"name","type":"String"}]},)"
      R"({"name":"Zebra","properties":[]},{"name":"apple","properties":[{"name":"w","type":"Float"}]}],)"
      R"("property_keys":[{"name":"born","type":"String"},{"name":"email","type":"String"},)"
      R"({"name":"name","type":"String"},{"name":"since","type":"Integer"},{"name":"w","type":"Float"}],)"
      R"("relationship_types":["KNOWS"],)"
      R"("relationship_types_detail":[{"name":"KNOWS","properties":[{"name":"since","type":"Integer"}]}]})");
}

TEST_F(SchemaTest, AKeyHasTheTypeOfTheFirstValueTheWalkMeets) {
  write("CREATE (:A {id: 0, k: 1}), (:A {id: 1, k: 'one'})");
  // The relationship's value is met after every node's.
  write("MATCH (a:A {id: 0}) CREATE (a)-[:T {k: true, only: [1]}]->(a)");
  const std::string expected = type_on_first_node("k");
  ASSERT_TRUE(expected == "Integer" || expected == "String") << expected;

  const json::object s = schema();
  EXPECT_EQ(json::serialize(s.at("property_keys")),
            fmt::format(R"([{{"name":"id","type":"Integer"}},{{"name":"k","type":"{}"}},)"
                        R"({{"name":"only","type":"List"}}])",
                        expected));
  EXPECT_EQ(json::serialize(s.at("relationship_types_detail")),
            R"([{"name":"T","properties":[{"name":"k","type":"Boolean"},{"name":"only","type":"List"}]}])");
}

// A label of 500 nodes whose first 200 in store order lack k: its detail has
// no k, while the key list has it; the 200 sampled members still give the
// rest of the label's keys.
TEST_F(SchemaTest, DetailsSampleTheFirst200Members) {
  write("UNWIND range(1, 200) AS i CREATE (:L {i: i})");
  write("UNWIND range(201, 500) AS i CREATE (:L {i: i, k: 'x'})");
  write("CREATE ()-[:R {a: 1}]->()");
  const json::object s = schema();
  EXPECT_EQ(json::serialize(s.at("labels_detail")),
            R"([{"name":"L","properties":[{"name":"i","type":"Integer"}]}])");
  EXPECT_EQ(json::serialize(s.at("property_keys")),
            R"([{"name":"a","type":"Integer"},{"name":"i","type":"Integer"},{"name":"k","type":"String"}])");
  EXPECT_EQ(json::serialize(s.at("labels")), R"(["L"])");

  // With 199 such nodes the 200th sampled member carries k.
  write("MATCH (n:L {i: 200}) SET n.k = 'x'");
  EXPECT_EQ(json::serialize(schema().at("labels_detail")),
            R"([{"name":"L","properties":[{"name":"i","type":"Integer"},{"name":"k","type":"String"}]}])");
}

// What the snapshot holds, not the live store: labels, keys and index
// entries of deleted records go; a rolled-back write never shows.
TEST_F(SchemaTest, OnlyWhatIsCommittedAndStillThere) {
  write("CREATE INDEX i FOR (n:Gone) ON (n.x)");
  write("CREATE (:Gone {x: 1}), (:Kept {y: 2})");
  write("MATCH (n:Gone) DELETE n");
  {
    auto entry = state_.registry->get("skelvorn");
    core::tx::WriteTx open = entry->tx_manager->begin_write();
    ASSERT_TRUE(cypher::executor::run_query(open, "CREATE (:Open {z: 3})", {}));
    // The answer is read while the write is open, then the write is dropped.
    const json::object s = schema();
    EXPECT_EQ(json::serialize(s.at("labels")), R"(["Kept"])");
    EXPECT_EQ(json::serialize(s.at("property_keys")), R"([{"name":"y","type":"Integer"}])");
    EXPECT_EQ(json::serialize(s.at("indexes")),
              R"([{"entries":0,"label":"Gone","name":"i","property":"x"}])");
  }
  EXPECT_EQ(json::serialize(schema().at("labels")), R"(["Kept"])");
}

TEST_F(SchemaTest, DatabasesByNameOrAliasAndTheRefusals) {
  write("CREATE (:Here)", "other");
  EXPECT_EQ(json::serialize(schema("other").at("labels")), R"(["Here"])");
  EXPECT_EQ(json::serialize(schema("al").at("labels")), R"(["Here"])");
  // Names are read as every road reads them: trimmed, lower-cased.
  EXPECT_EQ(json::serialize(schema(" Other ").at("labels")), R"(["Here"])");
  EXPECT_EQ(json::serialize(schema("skelvorn").at("labels")), "[]");

  struct Case {
    std::string_view name;
    std::string_view body;
  };
  const Case refused[] = {
      {"nosuch", R"({"error":"database 'nosuch' not found"})"},
      {"", R"({"error":"database '' not found"})"},
  };
  for (const Case& c : refused) {
    const Response r = answer_schema(state_, c.name);
    EXPECT_EQ(r.status, 404u) << c.name;
    EXPECT_EQ(r.body, c.body);
  }

  // Every reader slot taken: the storage error, and nothing held after.
  auto entry = state_.registry->get("skelvorn");
  std::vector<core::tx::ReadTx> held;
  for (size_t i = 0; i < core::tx::TxManager::kMaxReaders; ++i)
    held.push_back(entry->tx_manager->begin_read().value());
  // A moment's state: the client may try again.
  const Response full = answer_schema(state_, "skelvorn");
  EXPECT_EQ(full.status, 503u);
  EXPECT_EQ(full.headers.get("retry-after"), "1");
  EXPECT_EQ(full.body, R"j({"error":"too many concurrent readers (max 64)"})j");
  held.pop_back();
  EXPECT_EQ(answer_schema(state_, "skelvorn").status, 200u);
}

}  // namespace
}  // namespace server::http::routes::tests::schema_test
