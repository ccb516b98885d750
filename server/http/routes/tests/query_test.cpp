/*
 * Calls answer_query directly with parsed JSON bodies, with no HTTP server between, and checks the
 * status, headers and text of what comes back. Most tests go through ask(), or through ok() when
 * the statement must succeed; count() sends a MATCH the same way, which is how a test shows that a
 * write was kept, refused or rolled back. Statements of one test act on the same state_, so later
 * expectations depend on what earlier ones created. Some tests also hold a resource while they
 * ask, such as a memory budget, the writer or the reader slots, and must let it go before the
 * steps that need it free.
 */
#include "server/http/routes/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "cypher/frame/memory_budget.h"
#include "server/http/json_parse.h"
#include "server/http/routes/tests/registry_fixture.h"

namespace server::http::routes::tests::query_test {
namespace {

class QueryRouteTest : public RegistryFixture {
 protected:
  // A body that does not parse is reported as a failure and passed on as JSON null, so nothing
  // empty is dereferenced. The check is not an ASSERT because gtest allows those only in functions
  // returning void.
  Response ask(std::string_view body, const lib::QueryLimits& limits = {}) {
    auto json = parse_json(body);
    EXPECT_TRUE(json) << body;
    return answer_query(state_, json ? *json : boost::json::value(), limits);
  }
  // Checks for status 200 without stopping the test, then parses whatever came back. After a
  // failure the caller may hold an error object or null, and its at() calls throw.
  boost::json::value ok(std::string_view body) {
    Response r = ask(body);
    EXPECT_EQ(r.status, 200u) << body << " -> " << r.body;
    auto json = parse_json(r.body);
    EXPECT_TRUE(json) << r.body;
    return json ? *json : boost::json::value();
  }
  // A bare count(*) yields one row even when nothing matches, so the cell at row 0, column 0
  // exists and is 0 for an absent label. The pattern goes through serialize, which escapes any
  // quotes in it. The read needs a free reader slot like any other.
  int64_t count(std::string_view database, std::string_view pattern) {
    const std::string body = boost::json::serialize(boost::json::object{
        {"query", fmt::format("MATCH {} RETURN count(*)", pattern)}, {"database", database}});
    return ok(body).at("rows").at(0).at(0).as_int64();
  }
};

TEST_F(QueryRouteTest, RefusesBodiesWithoutAQueryText) {
  // The first two bodies are valid JSON but not the object that holds the field, and the last is a
  // bare string; all six get the same answer as a missing or mistyped query.
  for (const char* body :
       {"null", "[]", "{}", R"j({"query":1})j", R"j({"query":null})j", R"j("RETURN 1")j"}) {
    const Response r = ask(body);
    EXPECT_EQ(r.status, 400u) << body;
    EXPECT_EQ(r.body, R"j({"error":"missing 'query' field"})j") << body;
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
  // An empty text is not missing: it runs as a statement like any other.
  const Response empty = ask(R"j({"query":""})j");
  EXPECT_EQ(empty.body.find("missing 'query' field"), std::string::npos) << empty.body;
}

TEST_F(QueryRouteTest, ChoosesTheDatabase) {
  // Written through the name "al" and counted through "other": both names reach one database, and
  // the default one stays untouched.
  ASSERT_EQ(ask(R"j({"query":"CREATE (:InOther)","database":"al"})j").status, 200u);
  EXPECT_EQ(count("other", "(n:InOther)"), 1);
  EXPECT_EQ(count("skelvorn", "(n:InOther)"), 0);
  // Null: the default database; another type is refused, running nothing.
  ASSERT_EQ(ask(R"j({"query":"CREATE (:InDefault)","database":null})j").status, 200u);
  for (const char* database : {"7", "[\"other\"]", "{}", "true"}) {
    const Response r = ask(std::string(R"j({"query":"CREATE (:InDefault)","database":)j") + database + "}");
    EXPECT_EQ(r.status, 400u) << database;
    EXPECT_EQ(r.body, R"j({"error":"'database' must be a string"})j") << database;
  }
  // Only the null case may have created a node. Had the four refused statements run as well, the
  // count would be 5.
  EXPECT_EQ(count("skelvorn", "(n:InDefault)"), 1);

  struct Case {
    const char* body;
    const char* error;
  };
  // An empty name is looked up like any other and not found, unlike null, which selects the
  // default. The error repeats the name as it was sent.
  for (const Case& c :
       {Case{R"j({"query":"RETURN 1","database":""})j", R"j({"error":"database '' not found"})j"},
        Case{R"j({"query":"RETURN 1","database":"nope"})j", R"j({"error":"database 'nope' not found"})j"}}) {
    const Response r = ask(c.body);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, c.error);
  }
}

TEST_F(QueryRouteTest, AnswerShapeAndQueryTypes) {
  const boost::json::value read = ok(R"j({"query":"RETURN 1 AS a, 2.0 AS b"})j");
  std::vector<std::string> keys;
  for (const auto& member : read.as_object()) keys.emplace_back(member.key());
  // The keys are compared in the order the text has them, which is alphabetical.
  // AnswerTextsByteForByte relies on the same order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"columns", "execution_time_ms", "parsing_time_ms", "planning_time_ms",
                                      "query_type", "rows", "stats", "time_ms", "total_rows", "truncated"}));
  EXPECT_EQ(boost::json::serialize(read.at("columns")), R"j(["a","b"])j");
  EXPECT_EQ(
      boost::json::serialize(read.at("stats")),
      R"j({"labels_added":0,"labels_removed":0,"nodes_created":0,"nodes_deleted":0,"properties_set":0,)j"
      R"j("relationships_created":0,"relationships_deleted":0})j");
  for (const char* timing : {"execution_time_ms", "parsing_time_ms", "planning_time_ms", "time_ms"}) {
    // Fatal, since as_double() on a value that is not a double would throw instead of naming the
    // timing.
    ASSERT_TRUE(read.at(timing).is_double()) << timing;
    EXPECT_GE(read.at(timing).as_double(), 0.0) << timing;
  }
  // The float stays a float in the text.
  EXPECT_NE(ask(R"j({"query":"RETURN 1 AS a, 2.0 AS b"})j").body.find(R"j("rows":[[1,2.0]])j"),
            std::string::npos);

  struct Case {
    const char* query;
    const char* type;
    int64_t nodes_created;
  };
  // The RETURN alone turns Write into ReadWrite. CREATE INDEX counts no nodes, and EXPLAIN is
  // reported as a Read without a "plan" member.
  const Case cases[] = {
      {"RETURN 1", "Read", 0},
      {"CREATE (n)", "Write", 1},
      {"CREATE (n) RETURN n", "ReadWrite", 1},
      {"CREATE INDEX p_x FOR (n:P) ON (n.x)", "Schema", 0},
      {"EXPLAIN MATCH (n) RETURN n", "Read", 0},
  };
  for (const Case& c : cases) {
    const boost::json::value answer = ok(boost::json::serialize(boost::json::object{{"query", c.query}}));
    EXPECT_EQ(answer.at("query_type").as_string(), c.type) << c.query;
    EXPECT_EQ(answer.at("stats").at("nodes_created").as_int64(), c.nodes_created) << c.query;
    EXPECT_FALSE(answer.as_object().contains("plan")) << c.query;
  }
}

TEST_F(QueryRouteTest, RowsAreCappedButCounted) {
  // Exactly 10,000 rows fit the cap and are not truncated. With 10,001 the last row is dropped, so
  // the final value sent is 10,000, while total_rows still counts what the statement produced.
  const boost::json::value at_cap = ok(R"j({"query":"UNWIND range(1, 10000) AS i RETURN i"})j");
  EXPECT_EQ(at_cap.at("rows").as_array().size(), 10'000u);
  EXPECT_EQ(at_cap.at("total_rows").as_int64(), 10'000);
  EXPECT_FALSE(at_cap.at("truncated").as_bool());
  const boost::json::value past = ok(R"j({"query":"UNWIND range(1, 10001) AS i RETURN i"})j");
  EXPECT_EQ(past.at("rows").as_array().size(), 10'000u);
  EXPECT_EQ(past.at("rows").as_array().back().at(0).as_int64(), 10'000);
  EXPECT_EQ(past.at("total_rows").as_int64(), 10'001);
  EXPECT_TRUE(past.at("truncated").as_bool());
}

// An answer's text is charged to a query's budget as it is built, by what
// each row may take as JSON, and stays charged while the answer is held: a
// text of control characters, six times its value's size once escaped, is
// refused where the same value of letters is answered; a write whose answer
// cannot be built says that its changes are committed.
TEST_F(QueryRouteTest, AnAnswersTextIsChargedAsItIsBuilt) {
  // The budget is 1 MiB, set through a free function and so not undone with the fixture. The guard
  // puts 0 back however the test ends, and as it is declared before the responses below, it runs
  // after they are destroyed.
  cypher::frame::set_query_memory_budget(uint64_t{1} << 20);
  struct Restore {
    ~Restore() { cypher::frame::set_query_memory_budget(0); }
  } restore;
  // 2^18 characters: 256 KiB as a value, 1.5 MiB as JSON when each is U+0001.
  const auto text_of = [](std::string_view c) {
    // Doubling one character 18 times gives 2^18 = 262,144 of them. U+0001 is written in JSON as
    // six characters, so the same length becomes 1,572,864 bytes, past the budget of 1,048,576.
    // The escape passed in is decoded when the body is parsed, so the query itself holds one
    // control character.
    return fmt::format("reduce(s = '{}', i IN range(1, 18) | s + s)", c);
  };
  const uint64_t before = cypher::frame::queries_memory_used();
  {
    // The inner block limits how long this response lives. While it is held, the usage includes at
    // least its text; the charge may be larger, as it goes by what a row might take.
    const Response letters = ask(fmt::format(R"j({{"query":"RETURN {} AS s"}})j", text_of("a")));
    EXPECT_EQ(letters.status, 200u) << letters.body.substr(0, 200);
    EXPECT_GT(letters.body.size(), size_t{1} << 18);
    EXPECT_GE(cypher::frame::queries_memory_used(), before + letters.body.size());
  }
  // Leaving the block destroyed the response, so its whole charge must have been given back.
  EXPECT_EQ(cypher::frame::queries_memory_used(), before);
  // Memory is transient to Bolt: 503 with retry-after; a write's answer
  // stays 400, as a retry would write again.
  const Response controls = ask(fmt::format(R"j({{"query":"RETURN {} AS s"}})j", text_of("\\u0001")));
  EXPECT_EQ(controls.status, 503u);
  EXPECT_EQ(controls.headers.get("retry-after"), "1");
  EXPECT_NE(controls.body.find("query memory budget exceeded"), std::string::npos)
      << controls.body.substr(0, 200);
  // The same oversized text, now stored in a node first. The value fits the budget and only its
  // JSON form does not, so the statement commits before its answer is refused.
  const Response write =
      ask(fmt::format(R"j({{"query":"CREATE (b:Big {{s: {}}}) RETURN b.s AS s"}})j", text_of("\\u0001")));
  EXPECT_EQ(write.status, 400u);
  EXPECT_EQ(write.body,
            R"j({"error":"the statement's changes are committed, but its answer could not be sent: runtime )j"
            R"j(error: query memory budget exceeded: using 1.5 MB, limit is 1.0 MB"})j");
  // The node is there although the client got an error, which is why the message has to say that
  // the changes are committed.
  EXPECT_EQ(count("skelvorn", "(:Big)"), 1);
  // Both refused responses are still alive here, so this shows that a failed answer leaves no
  // charge behind.
  EXPECT_EQ(cypher::frame::queries_memory_used(), before);
}

// The answer's text with its four timings written as T.
std::string without_timings(std::string body) {
  // Each key includes its opening quote, so "time_ms" does not match the tail of
  // "execution_time_ms".
  for (std::string_view key :
       {"\"execution_time_ms\":", "\"parsing_time_ms\":", "\"planning_time_ms\":", "\"time_ms\":"}) {
    const size_t at = body.find(key);
    if (at == std::string::npos) continue;
    const size_t from = at + key.size();
    // Replaces up to the next comma: "time_ms":0.12,"total_rows" becomes "time_ms":T,"total_rows".
    // This needs another member after each timing; in a real answer "truncated" comes last.
    body.replace(from, body.find(',', from) - from, "T");
  }
  return body;
}

// "[[first],[first + 1],...,[last]]".
std::string integer_rows(int first, int last) {
  // integer_rows(1, 3) gives "[[1],[2],[3]]", and a first above last gives "[]".
  std::string out = "[";
  for (int i = first; i <= last; ++i) out += fmt::format("{}[{}]", i == first ? "" : ",", i);
  return out + "]";
}

// Compared as text, so the order of the members and the absence of spaces matter as much as the
// zeros.
constexpr std::string_view kNoChanges =
    R"j({"labels_added":0,"labels_removed":0,"nodes_created":0,"nodes_deleted":0,"properties_set":0,)j"
    R"j("relationships_created":0,"relationships_deleted":0})j";

// Whole answers byte for byte, whichever way the plan runs: values of
// every shape, writes that return rows, an empty result, EXPLAIN and
// PROFILE, and results at and past the row cap from a pull tree, a write
// and a parallel scan over enough nodes.
TEST_F(QueryRouteTest, AnswerTextsByteForByte) {
  // Has to be the first write of the test: the expected texts name nodes 0 and 1 and edge 0. The
  // properties are given in another order than the answers list them, which is by name, while the
  // labels keep the order Q, P written here.
  write(
      "CREATE (a:P {name: 'a', n: 1, f: 1.5, l: [1, 'x', null], d: date('2024-03-05')})"
      "-[:R {w: 2}]->(:Q:P {name: 'b'})");
  // With 12,000 nodes an unfiltered scan passes the row cap by 2,000, and a filter on i <= 10000
  // meets it exactly.
  write("UNWIND range(1, 12000) AS i CREATE (:C {i: i})");
  struct Case {
    std::string query;
    std::string_view columns;
    std::string_view type;
    std::string rows;
    std::string_view stats;
    int total_rows;
    bool truncated;
  };
  // Shared by the four cases that fill the cap. The scans of C have no ORDER BY, so they also
  // expect rows in the order the nodes were created.
  const std::string capped = integer_rows(1, 10'000);
  // The cases run in this order on one database: the one that creates three T nodes must stay
  // ahead of those that read them. The last case creates 10,002 nodes and sends 10,000 rows, since
  // the cap cuts the answer and not the write.
  const Case cases[] = {
      {"MATCH (a:P {name: 'a'})-[r]->(b) RETURN a, r, b", R"j(["a","r","b"])j", "Read",
       R"j([[{"_type":"node","id":0,"labels":["P"],)j"
       R"j("properties":{"d":"2024-03-05","f":1.5,"l":[1,"x",null],"n":1,"name":"a"}},)j"
       R"j({"_type":"edge","id":0,"properties":{"w":2},"source":0,"target":1,"type":"R"},)j"
       R"j({"_type":"node","id":1,"labels":["Q","P"],"properties":{"name":"b"}}]])j",
       kNoChanges, 1, false},
      {"MATCH p = (:P {name: 'a'})-->() RETURN p", R"j(["p"])j", "Read",
       R"j([[{"_type":"path",)j"
       R"j("edges":[{"_type":"edge","id":0,"properties":{"w":2},"source":0,"target":1,"type":"R"}],)j"
       R"j("nodes":[{"_type":"node","id":0,"labels":["P"],)j"
       R"j("properties":{"d":"2024-03-05","f":1.5,"l":[1,"x",null],"n":1,"name":"a"}},)j"
       R"j({"_type":"node","id":1,"labels":["Q","P"],"properties":{"name":"b"}}]}]])j",
       kNoChanges, 1, false},
      {"MATCH (n:P) RETURN n.name AS name, labels(n) AS ls ORDER BY name", R"j(["name","ls"])j", "Read",
       R"j([["a",["P"]],["b",["Q","P"]]])j", kNoChanges, 2, false},
      {"RETURN {k: [1, 2.0, 'three', null, true]} AS m, null AS nothing, -0.0 AS z",
       R"j(["m","nothing","z"])j", "Read", R"j([[{"k":[1,2.0,"three",null,true]},null,-0.0]])j", kNoChanges,
       1, false},
      {"UNWIND range(1, 3) AS i CREATE (x:T {i: i}) RETURN x.i", R"j(["x.i"])j", "ReadWrite",
       R"j([[1],[2],[3]])j",
       R"j({"labels_added":3,"labels_removed":0,"nodes_created":3,"nodes_deleted":0,"properties_set":3,)j"
       R"j("relationships_created":0,"relationships_deleted":0})j",
       3, false},
      {"MATCH (n:T) RETURN count(*) AS c, collect(n.i) AS is", R"j(["c","is"])j", "Read",
       R"j([[3,[1,2,3]]])j", kNoChanges, 1, false},
      {"MATCH (n:T) WITH n.i AS i RETURN * ORDER BY i", R"j(["i"])j", "Read", R"j([[1],[2],[3]])j",
       kNoChanges, 3, false},
      {"MATCH (n:Nothing) RETURN n", R"j(["n"])j", "Read", R"j([])j", kNoChanges, 0, false},
      {"EXPLAIN MATCH (n) RETURN n", R"j([])j", "Read", R"j([])j", kNoChanges, 0, false},
      {"PROFILE MATCH (n:T) RETURN n.i ORDER BY n.i", R"j(["n.i"])j", "Read", R"j([[1],[2],[3]])j",
       kNoChanges, 3, false},
      {"MATCH (n:C) RETURN n.i AS i ORDER BY i DESC LIMIT 3", R"j(["i"])j", "Read",
       R"j([[12000],[11999],[11998]])j", kNoChanges, 3, false},
      {"UNWIND range(1, 10001) AS i RETURN i", R"j(["i"])j", "Read", capped, kNoChanges, 10'001, true},
      {"MATCH (n:C) RETURN n.i AS i", R"j(["i"])j", "Read", capped, kNoChanges, 12'000, true},
      {"MATCH (n:C) WHERE n.i <= 10000 RETURN n.i AS i", R"j(["i"])j", "Read", capped, kNoChanges, 10'000,
       false},
      {"UNWIND range(1, 10002) AS i CREATE (x:W {i: i}) RETURN x.i AS i", R"j(["i"])j", "ReadWrite", capped,
       R"j({"labels_added":10002,"labels_removed":0,"nodes_created":10002,"nodes_deleted":0,)j"
       R"j("properties_set":10002,"relationships_created":0,"relationships_deleted":0})j",
       10'002, true},
  };
  for (const Case& c : cases) {
    const Response r = ask(boost::json::serialize(boost::json::object{{"query", c.query}}));
    EXPECT_EQ(r.status, 200u) << c.query;
    // Doubled braces stand for literal ones in the format, and fmt writes a bool as true or false,
    // just as JSON does. The timings differ from run to run, so they are replaced by T before
    // comparing.
    EXPECT_EQ(
        without_timings(r.body),
        fmt::format(R"j({{"columns":{},"execution_time_ms":T,"parsing_time_ms":T,"planning_time_ms":T,)j"
                    R"j("query_type":"{}","rows":{},"stats":{},"time_ms":T,"total_rows":{},)j"
                    R"j("truncated":{}}})j",
                    c.columns, c.type, c.rows, c.stats, c.total_rows, c.truncated))
        << c.query;
  }
}

TEST_F(QueryRouteTest, AFailedWriteLeavesNoTrace) {
  auto entry = state_.registry->find("skelvorn");
  // Cleared first, so that a flag found set below can only come from the statements of this test.
  entry->dirty = false;
  // The row for 1 is good and the row for 0 divides by zero, so the statement fails with part of
  // its work valid; neither that node nor the dirty flag may remain.
  const Response r = ask(R"j({"query":"UNWIND [1, 0] AS d CREATE (:Half {v: 1 / d})"})j");
  EXPECT_EQ(r.status, 400u);
  EXPECT_NE(r.body.find("division by zero"), std::string::npos) << r.body;
  EXPECT_EQ(count("skelvorn", "(n:Half)"), 0);
  EXPECT_FALSE(entry->dirty.load());
  // The counterpart: a write that succeeds does set the flag, so the check above is not passing
  // merely because nothing ever sets it.
  ASSERT_EQ(ask(R"j({"query":"CREATE (:Whole)"})j").status, 200u);
  EXPECT_TRUE(entry->dirty.load());
}

TEST_F(QueryRouteTest, ReadOnlyDatabasesRefuseWriteKeywords) {
  state_.registry->find("other")->read_only = true;
  // The second query only reads, but its alias is a write keyword, and on a read-only database
  // that is enough for a refusal. The flag was set through "other" and the error names "al", the
  // name the request used.
  for (const char* query : {"CREATE (n)", "MATCH (n) RETURN n.x AS drop"}) {
    const Response r = ask(boost::json::serialize(boost::json::object{{"query", query}, {"database", "al"}}));
    EXPECT_EQ(r.status, 403u) << query;
    EXPECT_EQ(r.body, R"j({"error":"database 'al' is read-only"})j") << query;
  }
  EXPECT_EQ(ask(R"j({"query":"MATCH (n) RETURN count(n)","database":"other"})j").status, 200u);
}

TEST_F(QueryRouteTest, ThePlanChoosesTheTransaction) {
  // ANALYZE GRAPH writes statistics without a write keyword: it needs the
  // write transaction, and a read-only database refuses it.
  EXPECT_EQ(ask(R"j({"query":"ANALYZE GRAPH"})j").status, 200u);
  state_.registry->find("other")->read_only = true;
  const Response analyze = ask(R"j({"query":"ANALYZE GRAPH","database":"al"})j");
  EXPECT_EQ(analyze.status, 403u);
  EXPECT_EQ(analyze.body, R"j({"error":"database 'al' is read-only"})j");
  // Listings of the schema only read, also on a read-only database.
  for (const char* query : {"SHOW INDEXES", "SHOW CONSTRAINTS", "EXPLAIN ANALYZE GRAPH"})
    EXPECT_EQ(
        ask(boost::json::serialize(boost::json::object{{"query", query}, {"database", "other"}})).status,
        200u)
        << query;

  // A write keyword inside a literal writes nothing, so the statement does
  // not wait for the writer held here.
  auto entry = state_.registry->find("skelvorn");
  // Kept in an optional so that the test can end the transaction at a chosen point, before its
  // scope closes.
  std::optional<core::tx::WriteTx> writer(entry->tx_manager->begin_write());
  auto read = std::async(std::launch::async, [this] {
    // Runs on another thread, so that a read that does block leaves this one free to time it and
    // release the writer.
    return ask(R"j({"query":"MATCH (n) WHERE n.name = 'drop' RETURN count(n) AS c"})j");
  });
  const bool finished = read.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Released before read.get(). If the read were waiting for the writer, get() would otherwise
  // never return, and the test would hang instead of failing.
  writer.reset();
  EXPECT_TRUE(finished) << "the read waited for the writer";
  EXPECT_EQ(read.get().status, 200u);
}

TEST_F(QueryRouteTest, WritesRunWhileEveryReaderSlotIsTaken) {
  auto entry = state_.registry->find("skelvorn");
  // Begins read transactions until none is given. Each stays in the vector and so keeps its slot
  // until clear().
  std::vector<core::tx::ReadTx> readers;
  while (auto tx = entry->tx_manager->begin_read()) readers.push_back(std::move(*tx));
  ASSERT_EQ(readers.size(), 64u);
  // Even a statement that touches no node needs a reader slot. The two writes below are answered
  // all the same, as they do not take one.
  const Response read = ask(R"j({"query":"RETURN 1"})j");
  EXPECT_EQ(read.status, 503u);
  EXPECT_EQ(read.headers.get("retry-after"), "1");
  EXPECT_EQ(read.body, R"j({"error":"too many concurrent readers (max 64)"})j");
  EXPECT_EQ(ask(R"j({"query":"CREATE (:WhileFull)"})j").status, 200u);
  EXPECT_EQ(ask(R"j({"query":"ANALYZE GRAPH"})j").status, 200u);
  // A statement that does not parse is its own error, whatever the slots.
  EXPECT_EQ(ask(R"j({"query":"RETURN ("})j").status, 400u);
  // count() is a read itself, so it would get the 503 too if the slots were still taken.
  readers.clear();
  EXPECT_EQ(count("skelvorn", "(n:WhileFull)"), 1);
}

TEST_F(QueryRouteTest, TheTimeoutStopsAStatementAndRollsItsWritesBack) {
  // Ten million nodes, were it not stopped.
  const char* slow = R"j({"query":"UNWIND range(1, 1000) AS i UNWIND range(1, 10000) AS j CREATE (:Slow)"})j";
  // The limit is passed for this call alone. The 50 ms run out long before 1,000 times 10,000
  // nodes exist, so the statement is stopped with some of them probably made.
  const Response r = ask(slow, lib::QueryLimits{.timeout = std::chrono::milliseconds(50)});
  EXPECT_EQ(r.status, 503u);
  EXPECT_EQ(r.headers.get("retry-after"), "1");
  EXPECT_EQ(r.body, R"j({"error":"runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)"})j");
  // None of the nodes made before the stop may remain; this count runs with default limits.
  EXPECT_EQ(count("skelvorn", "(n:Slow)"), 0);
  // The worker's deadline went with the statement.
  EXPECT_EQ(ask(R"j({"query":"UNWIND range(1, 200000) AS i RETURN count(*)"})j").status, 200u);
}

TEST_F(QueryRouteTest, ParametersArriveConverted) {
  // 9223372036854775807 is 2^63 - 1, the largest signed 64-bit integer, and must come back exact.
  // A map that looks like a node in an answer stays a plain map.
  const boost::json::value answer =
      ok(R"j({"query":"RETURN $big AS big, $neg AS neg, $m AS m","parameters":{"big":9223372036854775807,)j"
         R"j("neg":-1,"m":{"_type":"node","id":1}}})j");
  EXPECT_EQ(boost::json::serialize(answer.at("rows")),
            R"j([[9223372036854775807,-1,{"_type":"node","id":1}]])j");
  // Null parameters count as none given, and a parameter the query names but nobody supplied reads
  // as null.
  EXPECT_EQ(boost::json::serialize(ok(R"j({"query":"RETURN $x AS x","parameters":null})j").at("rows")),
            "[[null]]");
  // Parameters that cannot be read as asked are refused, the statement not
  // run: another type than an object, an integer past the 64-bit range.
  struct Case {
    const char* parameters;
    const char* error;
  };
  for (
      const Case& c : {
          // The first integer refused is 2^63, one past the range. The second, 2^64 - 1, sits
          // inside a list, and the error names the parameter that holds the list, not the valid
          // one before it.
          Case{"[1]", R"j({"error":"'parameters' must be an object"})j"},
          Case{R"j("x")j", R"j({"error":"'parameters' must be an object"})j"},
          Case{
              R"j({"x":9223372036854775808})j",
              R"j({"error":"parameter 'x' holds the integer 9223372036854775808, past the 64-bit signed range"})j"},
          Case{
              R"j({"a":1,"x":[18446744073709551615]})j",
              R"j({"error":"parameter 'x' holds the integer 18446744073709551615, past the 64-bit signed range"})j"},
      }) {
    // The statement would create a node if it ran, so the single count after the loop shows that
    // none of the four did.
    const Response r =
        ask(std::string(R"j({"query":"CREATE (:Param) RETURN $x AS x","parameters":)j") + c.parameters + "}");
    EXPECT_EQ(r.status, 400u) << c.parameters;
    EXPECT_EQ(r.body, c.error) << c.parameters;
  }
  EXPECT_EQ(count("skelvorn", "(n:Param)"), 0);
}

}  // namespace
}  // namespace server::http::routes::tests::query_test
