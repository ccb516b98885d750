#include "server/http/routes/ws_session.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/json_parse.h"
#include "server/http/routes/tests/registry_fixture.h"

namespace server::http::routes::tests::ws_session_test {
namespace {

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
    const WsAnswer answer = answer_ws_message(state_, text, timeout);
    if (answer.error_reply) return {*answer.error_reply};
    std::vector<std::string> out;
    for (size_t next = 0; next < answer.result.rows.size();) {
      const size_t before = out.size();
      next = ws_result_replies(answer, next, budget, out);
      EXPECT_GT(out.size(), before) << "a batch made no progress";
    }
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
      {R"j({"type":"query","id":"q","query":"RETURN 1","database":"No\"pe"})j",
       R"j({"id":"q","message":"database 'No\"pe' not found","type":"error"})j"},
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

TEST_F(WsSessionTest, DatabasesParametersAndWrites) {
  // An alias runs on its database; null or a number selects the default.
  ASSERT_EQ(replies(R"j({"type":"query","query":"CREATE (:InOther)","database":"al"})j").size(), 1u);
  for (const char* database : {"null", "3"})
    replies(std::string(R"j({"type":"query","query":"CREATE (:InDefault)","database":)j") + database + "}");
  EXPECT_EQ(
      replies(R"j({"type":"query","query":"MATCH (n:InOther) RETURN count(n) AS c","database":"other"})j")[0],
      R"j({"columns":["c"],"id":"","row":[1],"type":"result"})j");
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:InDefault) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[2],"type":"result"})j");
  // A read on a read-only database runs.
  EXPECT_EQ(replies(R"j({"type":"query","query":"RETURN 1 AS one","database":"ro"})j")[0],
            R"j({"columns":["one"],"id":"","row":[1],"type":"result"})j");

  // Parameters of an object arrive; of an array or a string they are none.
  EXPECT_EQ(replies(R"j({"type":"query","query":"RETURN $p AS p","parameters":{"p":[1,"a"]}})j")[0],
            R"j({"columns":["p"],"id":"","row":[[1,"a"]],"type":"result"})j");
  for (const char* parameters : {"[1]", R"j("p")j"})
    EXPECT_EQ(replies(std::string(R"j({"type":"query","id":"x","query":"RETURN $p AS p","parameters":)j") +
                      parameters + "}")[0],
              R"j({"columns":["p"],"id":"x","row":[null],"type":"result"})j");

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
  const WsAnswer stopped = answer_ws_message(state_, slow, std::chrono::milliseconds(50));
  ASSERT_TRUE(stopped.error_reply);
  EXPECT_EQ(
      *stopped.error_reply,
      R"j({"id":"t","message":"runtime error: query timed out (exceeded SKELVORN_QUERY_TIMEOUT)","type":"error"})j");
  EXPECT_EQ(replies(R"j({"type":"query","query":"MATCH (n:Slow) RETURN count(n) AS c"})j")[0],
            R"j({"columns":["c"],"id":"","row":[0],"type":"result"})j");
}

}  // namespace
}  // namespace server::http::routes::tests::ws_session_test
