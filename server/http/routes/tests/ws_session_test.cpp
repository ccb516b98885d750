#include "server/http/routes/ws_session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "cypher/frame/cancel_token.h"
#include "cypher/frame/memory_budget.h"
#include "server/http/json_parse.h"
#include "server/http/routes/tests/registry_fixture.h"

namespace server::http::routes::tests::ws_session_test {
namespace {

// A deliverer for answers whose replies all stay in the answer.
const WsDeliver nothing_delivered = [](std::vector<std::string>) -> cypher::QueryExpected<void> {
  ADD_FAILURE() << "a batch was delivered";
  return {};
};

// The registry fixture and the read-only database "ro".
class WsSessionTest : public RegistryFixture {
 protected:
  void SetUp() override {
    RegistryFixture::SetUp();
    ASSERT_TRUE(state_.registry->create_database("ro"));
    state_.registry->find("ro")->read_only = true;
  }

  // Every reply to `text`, as the session would send them.
  std::vector<std::string> replies(std::string_view text,
                                   std::optional<std::chrono::milliseconds> timeout = {},
                                   size_t budget = kReplyBatchBytes) {
    std::vector<std::string> out;
    const WsDeliver deliver = [&out](std::vector<std::string> batch) -> cypher::QueryExpected<void> {
      EXPECT_FALSE(batch.empty()) << "an empty batch was delivered";
      for (std::string& reply : batch) out.push_back(std::move(reply));
      return {};
    };
    const WsAnswer answer = answer_ws_message(state_, text, timeout, deliver, budget);
    if (answer.error_reply) {
      out.push_back(*answer.error_reply);
      return out;
    }
    out.insert(out.end(), answer.replies.begin(), answer.replies.end());
    out.push_back(ws_complete_reply(answer));
    return out;
  }
  // The reply when it is the only one (an error, or a result without rows).
  std::string single(std::string_view text) {
    auto all = replies(text);
    EXPECT_EQ(all.size(), 1u) << text;
    return all.empty() ? std::string() : all.front();
  }
};

TEST_F(WsSessionTest, ErrorReplies) {
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      // Not an object, or "type" not the string "query": id and type read as "".
      {"[1]", R"j({"id":"","message":"unknown message type: ''","type":"error"})j"},
      {"7", R"j({"id":"","message":"unknown message type: ''","type":"error"})j"},
      {R"j("query")j", R"j({"id":"","message":"unknown message type: ''","type":"error"})j"},
      {R"j({"id":"a","query":"RETURN 1"})j",
       R"j({"id":"a","message":"unknown message type: ''","type":"error"})j"},
      {R"j({"type":"Query","id":"a","query":"RETURN 1"})j",
       R"j({"id":"a","message":"unknown message type: 'Query'","type":"error"})j"},
      {R"j({"type":1,"id":"a"})j", R"j({"id":"a","message":"unknown message type: ''","type":"error"})j"},
      // An id that is not a string is "".
      {R"j({"type":"query","id":5})j", R"j({"id":"","message":"missing 'query'","type":"error"})j"},
      {R"j({"type":"query","id":"q","query":7})j",
       R"j({"id":"q","message":"missing 'query'","type":"error"})j"},
      {R"j({"type":"query","id":"q","query":"RETURN 1","database":""})j",
       R"j({"id":"q","message":"database '' not found","type":"error"})j"},
      // The name as every road reads it: lower-cased.
      {R"j({"type":"query","id":"q","query":"RETURN 1","database":"No\"pe"})j",
       R"j({"id":"q","message":"database 'no\"pe' not found","type":"error"})j"},
      // A write keyword on a read-only database, even inside a literal.
      {R"j({"type":"query","id":"q","query":"CREATE ()","database":"ro"})j",
       R"j({"id":"q","message":"database 'ro' is read-only","type":"error"})j"},
      {R"j({"type":"query","id":"q","query":"RETURN 'delete' AS w","database":"ro"})j",
       R"j({"id":"q","message":"database 'ro' is read-only","type":"error"})j"},
  };
  for (const Case& c : cases) EXPECT_EQ(single(c.request), c.reply) << c.request;

  // Text that is not JSON: the reader's description, and no "id".
  for (const char* text : {"{", "{\"type\":\"query\",}", "RETURN 1", ""}) {
    const std::string reply = single(text);
    EXPECT_TRUE(reply.starts_with(R"j({"message":"invalid JSON: )j")) << reply;
    EXPECT_TRUE(reply.ends_with(R"j(","type":"error"})j")) << reply;
  }
}

TEST_F(WsSessionTest, RowsThenComplete) {
  const auto all =
      replies(R"j({"type":"query","id":"r","query":"UNWIND [1, 2.5, 'x'] AS v RETURN v, [v] AS l"})j");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0], R"j({"columns":["v","l"],"id":"r","row":[1,[1]],"type":"result"})j");
  EXPECT_EQ(all[1], R"j({"columns":["v","l"],"id":"r","row":[2.5,[2.5]],"type":"result"})j");
  EXPECT_EQ(all[2], R"j({"columns":["v","l"],"id":"r","row":["x",["x"]],"type":"result"})j");
  auto complete = parse_json(all[3]);
  ASSERT_TRUE(complete) << all[3];
  EXPECT_TRUE(all[3].starts_with(R"j({"id":"r","stats":{"rows":3,"time_ms":)j")) << all[3];
  EXPECT_TRUE(all[3].ends_with(R"j(},"type":"complete"})j")) << all[3];
  EXPECT_TRUE(complete->at("stats").at("time_ms").is_double());
  EXPECT_GE(complete->at("stats").at("time_ms").as_double(), 0.0);

  // No rows: only the complete reply. An empty query is not missing: it
  // runs, and its error is the answer.
  EXPECT_TRUE(single(R"j({"type":"query","query":"MATCH (n:None) RETURN n"})j")
                  .starts_with(R"j({"id":"","stats":{"rows":0,)j"));
  EXPECT_EQ(single(R"j({"type":"query","query":""})j").find("missing"), std::string::npos);
}

TEST_F(WsSessionTest, NoRowCapAndBatchesKeepEveryRowInOrder) {
  // Past the query endpoint's cap of 10,000 rows, in batches of one row
  // (budget 1) and of the normal size.
  for (size_t budget : {size_t{1}, kReplyBatchBytes}) {
    const auto all =
        replies(R"j({"type":"query","query":"UNWIND range(1, 10001) AS i RETURN i"})j", {}, budget);
    ASSERT_EQ(all.size(), 10'002u);
    EXPECT_EQ(all[9'999], R"j({"columns":["i"],"id":"","row":[10000],"type":"result"})j");
    EXPECT_EQ(all[10'000], R"j({"columns":["i"],"id":"","row":[10001],"type":"result"})j");
    EXPECT_TRUE(all.back().starts_with(R"j({"id":"","stats":{"rows":10001,)j"));
  }
}

// The complete reply with its time written as T.
std::string without_time(std::string reply) {
  constexpr std::string_view key = "\"time_ms\":";
  if (const size_t at = reply.find(key); at != std::string::npos) {
    const size_t from = at + key.size();
    reply.replace(from, reply.find('}', from) - from, "T");
  }
  return reply;
}

// Every reply byte for byte, whichever way the plan runs: values of every
// shape, writes that return rows, an empty result, EXPLAIN and PROFILE,
// and results of many batches from a pull tree, a write and a parallel
// scan over enough nodes.
TEST_F(WsSessionTest, RepliesByteForByte) {
  write(
      "CREATE (a:P {name: 'a', n: 1, f: 1.5, l: [1, 'x', null], d: date('2024-03-05')})"
      "-[:R {w: 2}]->(:Q:P {name: 'b'})");
  write("UNWIND range(1, 12000) AS i CREATE (:C {i: i})");
  const auto row = [](std::string_view columns, std::string_view values) {
    return fmt::format(R"j({{"columns":{},"id":"q","row":{},"type":"result"}})j", columns, values);
  };
  const auto complete = [](size_t rows) {
    return fmt::format(R"j({{"id":"q","stats":{{"rows":{},"time_ms":T}},"type":"complete"}})j", rows);
  };
  const auto numbered = [&](std::string_view columns, int first, int last, std::string_view pad = {}) {
    std::vector<std::string> out;
    for (int i = first; i <= last; ++i)
      out.push_back(
          row(columns, pad.empty() ? fmt::format("[{}]", i) : fmt::format(R"j([{},"{}"])j", i, pad)));
    out.push_back(complete(out.size()));
    return out;
  };
  const std::string pad(1'000, 'p');
  struct Case {
    std::string query;
    std::vector<std::string> replies;
  };
  const Case cases[] = {
      {"MATCH (a:P {name: 'a'})-[r]->(b) RETURN a, r, b",
       {row(R"j(["a","r","b"])j",
            R"j([{"_type":"node","id":0,"labels":["P"],)j"
            R"j("properties":{"d":"2024-03-05","f":1.5,"l":[1,"x",null],"n":1,"name":"a"}},)j"
            R"j({"_type":"edge","id":0,"properties":{"w":2},"source":0,"target":1,"type":"R"},)j"
            R"j({"_type":"node","id":1,"labels":["Q","P"],"properties":{"name":"b"}}])j"),
        complete(1)}},
      {"MATCH p = (:P {name: 'a'})-->() RETURN p",
       {row(R"j(["p"])j",
            R"j([{"_type":"path",)j"
            R"j("edges":[{"_type":"edge","id":0,"properties":{"w":2},"source":0,"target":1,"type":"R"}],)j"
            R"j("nodes":[{"_type":"node","id":0,"labels":["P"],)j"
            R"j("properties":{"d":"2024-03-05","f":1.5,"l":[1,"x",null],"n":1,"name":"a"}},)j"
            R"j({"_type":"node","id":1,"labels":["Q","P"],"properties":{"name":"b"}}]}])j"),
        complete(1)}},
      {"RETURN {k: [1, 2.0, 'three', null, true]} AS m, null AS nothing, -0.0 AS z",
       {row(R"j(["m","nothing","z"])j", R"j([{"k":[1,2.0,"three",null,true]},null,-0.0])j"), complete(1)}},
      {"UNWIND range(1, 3) AS i CREATE (x:T {i: i}) RETURN x.i", numbered(R"j(["x.i"])j", 1, 3)},
      {"MATCH (n:T) RETURN count(*) AS c, collect(n.i) AS is",
       {row(R"j(["c","is"])j", "[3,[1,2,3]]"), complete(1)}},
      {"MATCH (n:Nothing) RETURN n", {complete(0)}},
      {"EXPLAIN MATCH (n) RETURN n", {complete(0)}},
      {"PROFILE MATCH (n:T) RETURN n.i ORDER BY n.i", numbered(R"j(["n.i"])j", 1, 3)},
      {"MATCH (n:C) RETURN n.i AS i", numbered(R"j(["i"])j", 1, 12'000)},
      {"UNWIND range(1, 10001) AS i RETURN i", numbered(R"j(["i"])j", 1, 10'001)},
      {"UNWIND range(1, 600) AS i RETURN i, $pad AS s", numbered(R"j(["i","s"])j", 1, 600, pad)},
      {"UNWIND range(1, 600) AS i CREATE (x:W {i: i}) RETURN x.i AS i, $pad AS s",
       numbered(R"j(["i","s"])j", 1, 600, pad)},
  };
  for (const Case& c : cases) {
    const boost::json::object request{{"type", "query"},
                                      {"id", "q"},
                                      {"query", c.query},
                                      {"parameters", boost::json::object{{"pad", pad}}}};
    std::vector<std::string> got = replies(boost::json::serialize(request));
    if (!got.empty()) got.back() = without_time(got.back());
    EXPECT_EQ(got, c.replies) << c.query;
  }
}

TEST_F(WsSessionTest, DatabasesParametersAndWrites) {
  // An alias runs on its database; null selects the default, another type
  // is refused as the query route refuses it.
  ASSERT_EQ(replies(R"j({"type":"query","query":"CREATE (:InOther)","database":"al"})j").size(), 1u);
  replies(R"j({"type":"query","query":"CREATE (:InDefault)","database":null})j");
  EXPECT_EQ(single(R"j({"type":"query","id":"d","query":"CREATE (:InDefault)","database":3})j"),
            R"j({"id":"d","message":"'database' must be a string","type":"error"})j");
  EXPECT_EQ(
      replies(R"j({"type":"query","query":"MATCH (n:InOther) RETURN count(n) AS c","database":"other"})j")[0],
      R"j({"columns":["c"],"id":"","row":[1],"type":"result"})j");
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:InDefault) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[1],"type":"result"})j");
  // A read on a read-only database runs.
  EXPECT_EQ(replies(R"j({"type":"query","query":"RETURN 1 AS one","database":"ro"})j")[0],
            R"j({"columns":["one"],"id":"","row":[1],"type":"result"})j");

  // Parameters of an object arrive; of an array or a string, or holding an
  // integer past the 64-bit range, they are refused.
  EXPECT_EQ(replies(R"j({"type":"query","query":"RETURN $p AS p","parameters":{"p":[1,"a"]}})j")[0],
            R"j({"columns":["p"],"id":"","row":[[1,"a"]],"type":"result"})j");
  for (const char* parameters : {"[1]", R"j("p")j"})
    EXPECT_EQ(single(std::string(R"j({"type":"query","id":"x","query":"RETURN $p AS p","parameters":)j") +
                     parameters + "}"),
              R"j({"id":"x","message":"'parameters' must be an object","type":"error"})j");
  EXPECT_EQ(
      single(
          R"j({"type":"query","id":"x","query":"RETURN $p AS p","parameters":{"p":9223372036854775808}})j"),
      R"j({"id":"x","message":"parameter 'p' holds the integer 9223372036854775808, past the 64-bit signed range","type":"error"})j");

  // A failed write leaves nothing behind and the database clean.
  auto entry = state_.registry->find("skelvorn");
  entry->dirty = false;
  const std::string failed =
      single(R"j({"type":"query","query":"UNWIND [1, 0] AS d CREATE (:Half {v: 1 / d})"})j");
  EXPECT_NE(failed.find("division by zero"), std::string::npos) << failed;
  EXPECT_FALSE(entry->dirty.load());
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:Half) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[0],"type":"result"})j");
  replies(R"j({"type":"query","query":"CREATE (:Whole)"})j");
  EXPECT_TRUE(entry->dirty.load());
}

TEST_F(WsSessionTest, ReaderSlotsAndTimeout) {
  auto entry = state_.registry->find("skelvorn");
  {
    std::vector<core::tx::ReadTx> readers;
    while (auto tx = entry->tx_manager->begin_read()) readers.push_back(std::move(*tx));
    EXPECT_EQ(single(R"j({"type":"query","id":"f","query":"RETURN 1"})j"),
              R"j({"id":"f","message":"too many concurrent readers (max 64)","type":"error"})j");
  }
  const char* slow =
      R"j({"type":"query","id":"t","query":"UNWIND range(1, 1000) AS i UNWIND range(1, 10000) AS j CREATE (:Slow)"})j";
  const WsAnswer stopped = answer_ws_message(state_, slow, std::chrono::milliseconds(50), nothing_delivered);
  ASSERT_TRUE(stopped.error_reply);
  EXPECT_EQ(
      *stopped.error_reply,
      R"j({"id":"t","message":"runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)","type":"error"})j");
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:Slow) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[0],"type":"result"})j");
}

// A read hands its replies over in batches as they fill, in order, and
// only what is left of its last batch stays in the answer; a write's all
// stay until it has committed. When the connection no longer takes them,
// the query stops as one whose client went away.
TEST_F(WsSessionTest, AReadDeliversBatchesAsTheyFill) {
  std::vector<size_t> batches;
  const WsDeliver counting = [&batches](std::vector<std::string> batch) -> cypher::QueryExpected<void> {
    batches.push_back(batch.size());
    return {};
  };
  // 20 replies of about 1 KB in batches of 5 KB: 5 per batch.
  const std::string read =
      R"j({"type":"query","id":"b","query":"UNWIND range(1, 22) AS i RETURN i, $p AS p",)j"
      R"j("parameters":{"p":")j" +
      std::string(1'000, 'x') + R"j("}})j";
  WsAnswer answer = answer_ws_message(state_, read, {}, counting, 5'000);
  ASSERT_FALSE(answer.error_reply) << *answer.error_reply;
  EXPECT_EQ(batches, (std::vector<size_t>{5, 5, 5, 5}));
  EXPECT_EQ(answer.replies.size(), 2u);
  EXPECT_EQ(answer.rows, 22u);
  EXPECT_TRUE(answer.replies.back().starts_with(R"j({"columns":["i","p"],"id":"b","row":[22,")j"));

  batches.clear();
  std::string write = read;
  write.replace(write.find("RETURN"), 6, "CREATE (:Made) RETURN");
  answer = answer_ws_message(state_, write, {}, counting, 5'000);
  ASSERT_FALSE(answer.error_reply) << *answer.error_reply;
  EXPECT_TRUE(batches.empty());
  EXPECT_EQ(answer.replies.size(), 22u);

  // The connection refuses the second batch.
  batches.clear();
  const WsDeliver refusing = [&batches](std::vector<std::string> batch) -> cypher::QueryExpected<void> {
    batches.push_back(batch.size());
    if (batches.size() < 2) return {};
    return std::unexpected(cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone));
  };
  answer = answer_ws_message(state_, read, {}, refusing, 5'000);
  EXPECT_EQ(batches, (std::vector<size_t>{5, 5}));
  ASSERT_TRUE(answer.error_reply);
  EXPECT_EQ(*answer.error_reply,
            R"j({"id":"b","message":")j" +
                cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone).message() +
                R"j(","type":"error"})j");
}

// The replies a query holds count against its memory budget: a write's
// held until it commits, and a read's one batch, end with the memory error
// when they pass it (and the write leaves nothing); a read of many batches
// holds one at a time and answers.
TEST_F(WsSessionTest, HeldRepliesCountAgainstTheBudget) {
  write("UNWIND range(1, 2000) AS i CREATE (:Row {i: i})");
  cypher::frame::set_query_memory_budget(8 << 20);
  const auto ask = [&](std::string_view query, size_t batch_bytes) {
    const std::string text =
        fmt::format(R"j({{"type":"query","id":"m","query":"MATCH (n:Row) {}","parameters":{{"p":"{}"}}}})j",
                    query, std::string(10'000, 'x'));
    const WsDeliver deliver = [](std::vector<std::string>) -> cypher::QueryExpected<void> { return {}; };
    return answer_ws_message(state_, text, {}, deliver, batch_bytes);
  };
  // 2,000 replies of 10 KB: 20 MB.
  const WsAnswer write = ask("CREATE (:Heavy) RETURN n.i, $p AS p", kReplyBatchBytes);
  const WsAnswer read = ask("RETURN n.i, $p AS p", kReplyBatchBytes);
  const WsAnswer one_batch = ask("RETURN n.i, $p AS p", size_t{1} << 30);
  cypher::frame::set_query_memory_budget(0);
  for (const WsAnswer* failed : {&write, &one_batch}) {
    ASSERT_TRUE(failed->error_reply);
    EXPECT_TRUE(failed->error_reply->starts_with(
        R"j({"id":"m","message":"runtime error: query memory budget exceeded: using )j"))
        << *failed->error_reply;
  }
  ASSERT_FALSE(read.error_reply) << *read.error_reply;
  EXPECT_EQ(read.rows, 2'000u);
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:Heavy) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[0],"type":"result"})j");
}

}  // namespace
}  // namespace server::http::routes::tests::ws_session_test
