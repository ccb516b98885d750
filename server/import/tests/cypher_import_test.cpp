/*
 * Checks Cypher script import from the cutting of the text to what is left in the database. The
 * splitting test drives next_statement alone, while the fixture tests send a JSON body through
 * import_cypher and then look at the returned counts and, where data matters, query the graph
 * again. Two kinds of failure are kept apart: a request refused as a whole comes back as a Refusal
 * with a status, while a failing statement becomes an entry in the result's errors and later
 * statements still run. Some tests also set or read flags on the shared db object, so the order of
 * reset, import and check matters there.
 */
#include "server/import/cypher_import.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/parse.hpp>

#include "cypher/executor/query_scope.h"
#include "server/import/tests/import_fixture.h"

namespace server::import::tests::cypher_import_test {
namespace {

namespace json = boost::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drains next_statement, which moves the script view forward on each call and yields nothing once
// no statement is left. The result holds views, not copies, so the text behind script must outlive
// it.
std::vector<std::string_view> split(std::string_view script) {
  std::vector<std::string_view> out;
  while (auto statement = next_statement(script)) out.push_back(*statement);
  return out;
}

// Pieces that are blank after trimming are dropped rather than returned empty, and the last
// statement needs no closing semicolon.
TEST(CypherImportSplit, CutsAtEverySemicolonAndTrimsUnicodeWhiteSpace) {
  const struct {
    std::string_view script;
    std::vector<std::string_view> statements;
  } cases[] = {
      {"", {}},
      {" ;;\n\t; \r\n ;", {}},
      {"RETURN 1", {"RETURN 1"}},
      {"RETURN 1;RETURN 2;", {"RETURN 1", "RETURN 2"}},
      // No lexical awareness: literals and comments are cut too.
      {"CREATE ({s: 'a;b'})", {"CREATE ({s: 'a", "b'})"}},
      {"RETURN 1 // note; more", {"RETURN 1 // note", "more"}},
      // No-break space, em space, line separator and the next-line control
      // are white space; a zero-width space is not.
      {"\u00a0RETURN 1\u2003;\u2028\u0085", {"RETURN 1"}},
      {"\u200bRETURN 1", {"\u200bRETURN 1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.script), c.statements) << c.script;
}

class CypherImportTest : public testing_support::ImportTest {
 protected:
  // Takes the whole request body, so that a test can also pass a malformed one or name a database.
  std::expected<CypherImportResult, Refusal> run(const json::value& body,
                                                 std::optional<std::chrono::milliseconds> timeout = {}) {
    return import_cypher(*registry, body, timeout);
  }
  // The body built here has no "database" field, so the import goes to the default database.
  std::expected<CypherImportResult, Refusal> script(std::string_view cypher) {
    return run(json::value{{"cypher", cypher}});
  }
};

TEST_F(CypherImportTest, EveryStatementRunsAndCountsAreSummed) {
  auto r = script("CREATE (:Person {name: 'ann'});\nMATCH (n) RETURN n;\nCREATE (:Person {name: 'bob'");
  ASSERT_TRUE(r);
  // The total includes the failed statement: 3 = 2 executed + 1 error.
  EXPECT_EQ(r->total_statements, 3u);
  EXPECT_EQ(r->executed, 2u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].statement, "CREATE (:Person {name: 'bob'");
  // Only the prefix is compared, which leaves the reported position open.
  EXPECT_THAT(r->errors[0].error, StartsWith("syntax error at position "));
  EXPECT_EQ(r->stats.nodes_created, 1u);
  EXPECT_EQ(r->stats.labels_added, 1u);
  EXPECT_EQ(r->stats.properties_set, 1u);
  EXPECT_EQ(r->stats.relationships_created, 0u);
  EXPECT_GE(r->time_ms, 0.0);

  // The seven data counters add up over statements; failed ones add nothing.
  auto more = script(
      "CREATE (a:X)-[:R]->(b:X); MATCH (a:X)-[r:R]->() DELETE r; MATCH (n:Person {name: 'ann'}) "
      "SET n:Y REMOVE n:Person DETACH DELETE n; CREATE (:Z) RETURN 1/0");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->executed, 3u);
  // Both nodes come from the first statement. The :Z node of the last one is not counted, because
  // its 1/0 fails the statement.
  EXPECT_EQ(more->stats.nodes_created, 2u);
  EXPECT_EQ(more->stats.relationships_created, 1u);
  EXPECT_EQ(more->stats.relationships_deleted, 1u);
  EXPECT_EQ(more->stats.nodes_deleted, 1u);
  // Two X labels from the first statement plus Y set on ann by the third.
  EXPECT_EQ(more->stats.labels_added, 3u);
  EXPECT_EQ(more->stats.labels_removed, 1u);
  // Only the two X nodes remain: ann was deleted, bob's statement never parsed and :Z was undone.
  EXPECT_THAT(rows("MATCH (n) RETURN labels(n) ORDER BY labels(n)"), ElementsAre("[\"X\"]", "[\"X\"]"));
}

TEST_F(CypherImportTest, EmptyScripts) {
  // The last text is an ideographic space, white space outside ASCII.
  for (std::string_view text : {"", " ; ;;\n", "\u3000"}) {
    auto r = script(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->total_statements, 0u);
    EXPECT_EQ(r->executed, 0u);
    EXPECT_THAT(r->errors, IsEmpty());
    EXPECT_EQ(r->stats, cypher::executor::QueryStats{});
  }
  EXPECT_FALSE(db->dirty);
}

TEST_F(CypherImportTest, AFailedWriteLeavesNothingAndTheOthersStay) {
  auto r = script("CREATE (:A); CREATE (:B) WITH 1 AS x RETURN x / 0; CREATE (:C)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->executed, 2u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].statement, "CREATE (:B) WITH 1 AS x RETURN x / 0");
  // A and C; the B node created before the division failed is not in the sum.
  EXPECT_EQ(r->stats.nodes_created, 2u);
  EXPECT_THAT(rows("MATCH (n) RETURN labels(n)[0] AS l ORDER BY l"), ElementsAre("\"A\"", "\"C\""));

  // A semicolon inside a literal cuts the statement: both halves fail.
  auto cut = script("CREATE ({s: 'a;b'})");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->total_statements, 2u);
  EXPECT_EQ(cut->executed, 0u);
  EXPECT_EQ(cut->errors.size(), 2u);
}

TEST_F(CypherImportTest, TheChangedFlagFollowsThePlan) {
  const struct {
    std::string_view cypher;
    bool dirty;
  } cases[] = {
      {"MATCH (n) RETURN count(n)", false},
      {"RETURN 1; RETURN 'x'", false},
      // A committed write marks the database even when it changed nothing.
      {"MATCH (n:Nobody) SET n.x = 1", true},
      // A write word in a literal writes nothing: the plan reads.
      {"MATCH (n) WHERE n.name = 'CREATE' RETURN n", false},
      // A write without a write keyword runs as one.
      {"ANALYZE GRAPH", true},
      // A failed write does not.
      {"CREATE (n) WITH 1 AS x RETURN x / 0", false},
      {"create (:Lower)", true},
  };
  for (const auto& c : cases) {
    // The cases share one database, so a flag left true by an earlier case would hide a wrong
    // result in the next.
    db->dirty = false;
    auto r = script(c.cypher);
    // Holds for the failing case too: a statement error is reported inside the result, not as a
    // refusal.
    ASSERT_TRUE(r) << c.cypher;
    EXPECT_EQ(db->dirty.load(), c.dirty) << c.cypher;
  }
}

TEST_F(CypherImportTest, ErrorExcerptsEndOnACharacterBoundary) {
  // 'é' is two bytes: the 200th byte would split it.
  const std::string long_ascii = "RETURN " + std::string(300, 'x') + " +";
  // The opening "RETURN '" is 8 bytes, and with 191 letters that makes 199, so 'é' takes bytes 200
  // and 201. The excerpt must stop at 199. The dangling + makes the statement fail, since only
  // failures have excerpts.
  const std::string long_utf8 = "RETURN '" + std::string(191, 'a') + "é" + std::string(50, 'b') + "' +";
  auto r = script(long_ascii + ";" + long_utf8);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->errors.size(), 2u);
  EXPECT_EQ(r->errors[0].statement, long_ascii.substr(0, 200));
  EXPECT_EQ(r->errors[1].statement, long_utf8.substr(0, 199));
  // 8 + 192 = 200 bytes, exactly the limit, so the text is kept whole. The unclosed literal makes
  // it fail.
  const std::string exact = "RETURN '" + std::string(192, 'a');
  auto short_one = script(exact);
  ASSERT_TRUE(short_one);
  ASSERT_EQ(short_one->errors.size(), 1u);
  EXPECT_EQ(short_one->errors[0].statement, exact);
}

TEST_F(CypherImportTest, ErrorEntriesAreBounded) {
  std::string text;
  // Each "x" is a statement that fails, giving five more failures than the list may hold.
  for (size_t i = 0; i < kMaxStatementErrors + 5; ++i) text += "x;";
  text += "CREATE (:Last)";
  auto r = script(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total_statements, kMaxStatementErrors + 6);
  // The CREATE after all the failures still runs: a full error list stops the recording, not the
  // import.
  EXPECT_EQ(r->executed, 1u);
  EXPECT_EQ(r->errors.size(), kMaxStatementErrors);
  EXPECT_EQ(r->errors_omitted, 5u);
}

// These errors concern the request as a whole, so no result with counts comes back.
TEST_F(CypherImportTest, Refusals) {
  const struct {
    std::string_view body;
    unsigned status;
    std::string_view message;
  } cases[] = {
      {R"j([])j", 400, "missing 'cypher' field"},
      {R"j({"Cypher": "RETURN 1"})j", 400, "missing 'cypher' field"},
      {R"j({"cypher": 1})j", 400, "missing 'cypher' field"},
      {R"j({"cypher": "CREATE (:D)", "database": "other"})j", 404, "database 'other' not found"},
      // Read as every road reads a name: trimmed, lower-cased.
      {R"j({"cypher": "CREATE (:D)", "database": " Other\t"})j", 404, "database 'other' not found"},
  };
  for (const auto& c : cases) {
    auto r = run(json::parse(c.body));
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().status, c.status) << c.body;
    EXPECT_EQ(r.error().message, c.message) << c.body;
  }
  // A database that is not a string names the default one.
  // ... and one spelled in capitals, with blanks, names the database.
  for (std::string_view body :
       {R"j({"cypher": "CREATE (:D)", "database": 3})j", R"j({"cypher": "CREATE (:D)", "database": null})j",
        R"j({"cypher": "CREATE (:D)", "database": " Movies\t"})j"}) {
    auto r = run(json::parse(body));
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->executed, 1u);
  }

  // The script opens with a plain read, yet the whole import is refused.
  db->read_only = true;
  auto refused = script("RETURN 1; CREATE (:E)");
  // Reset before the assertions, since a failing ASSERT leaves the test at once.
  db->read_only = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403u);
  EXPECT_EQ(refused.error().message, "database 'movies' is read-only");
  EXPECT_THAT(rows("MATCH (n:E) RETURN count(n)"), ElementsAre("0"));
}

TEST_F(CypherImportTest, ReadsWithoutAFreeReaderSlotAreReportedAndWritesGoOn) {
  std::vector<core::tx::ReadTx> held;
  // Takes up all reader slots, so that the import's RETURN 1 cannot get one.
  for (size_t i = 0; i < core::tx::TxManager::kMaxReaders; ++i) {
    auto tx = db->tx_manager->begin_read();
    ASSERT_TRUE(tx);
    held.push_back(std::move(*tx));
  }
  auto r = script("RETURN 1; CREATE (:F)");
  // Frees the slots before the MATCH at the end, which is itself a read.
  held.clear();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->executed, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].statement, "RETURN 1");
  EXPECT_THAT(r->errors[0].error, HasSubstr("too many concurrent readers"));
  EXPECT_THAT(rows("MATCH (n:F) RETURN count(n)"), ElementsAre("1"));
}

TEST_F(CypherImportTest, EachStatementHasAFullTimeoutOfItsOwn) {
  // The first statement walks 10,000,000,000 pairs and keeps none, so it runs into the 300 ms
  // limit. Were that limit shared by the script, the CREATE after it would start with no time
  // left.
  auto r = run(
      json::value{
          {"cypher",
           "UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b WITH a WHERE a < 0 RETURN count(a); "
           "CREATE (:AfterTimeout)"}},
      std::chrono::milliseconds(300));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->executed, 1u);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_THAT(r->errors[0].error, HasSubstr("query timed out"));
  EXPECT_THAT(rows("MATCH (n:AfterTimeout) RETURN count(n)"), ElementsAre("1"));
  // The deadline does not outlive the import on this thread.
  EXPECT_FALSE(cypher::executor::query_deadline());
}

}  // namespace
}  // namespace server::import::tests::cypher_import_test
