// The Bolt session in the running skelvorn program, talked to with raw
// bytes: the exact keys of RUN's and PULL's answers, sign-in with and
// without users, a failure followed by RESET and reuse of the connection,
// what the debug log shows of a RUN (never a parameter's value), PULL's n
// and qid, the bookmarks a client sends, and users made by statement
// surviving a kill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/tests/temp_dir.h"
#include "server/connection/map_request.h"
#include "server/packstream/structures.h"
#include "server/tests/raw_client.h"
#include "server/tests/server_process.h"

namespace server {
namespace {

using packstream::BoltList;
using packstream::BoltMap;
using packstream::BoltValue;
using ::testing::ElementsAre;
using testing_support::RawClient;
using testing_support::ServerProcess;
using namespace std::chrono_literals;

// One response: its tag and its first field (metadata or record values).
struct Answer {
  int tag = -1;
  BoltValue field;

  [[nodiscard]] std::vector<std::string> keys() const {
    std::vector<std::string> out;
    if (const BoltMap* m = field.as_map())
      for (const auto& [k, v] : *m) out.push_back(k);
    return out;
  }
  [[nodiscard]] BoltValue get(std::string_view key) const {
    if (const BoltMap* m = field.as_map())
      for (const auto& [k, v] : *m)
        if (k == key) return v;
    return BoltValue();
  }
};

class Client {
 public:
  explicit Client(uint16_t port) : raw_(port) { EXPECT_TRUE(raw_.handshake_5_8()); }

  Answer request(uint8_t tag, std::vector<BoltValue> fields = {}) {
    EXPECT_TRUE(raw_.send_message(BoltValue::structure(tag, std::move(fields))));
    return next();
  }
  Answer next() {
    const std::optional<BoltValue> m = raw_.read_message();
    if (!m || m->as_structure() == nullptr) return {};
    const auto& s = *m->as_structure();
    return Answer{s.tag, s.fields.empty() ? BoltValue() : s.fields[0]};
  }
  Answer hello() { return request(connection::kHelloTag, {BoltMap{{"user_agent", "raw/1"}}}); }
  Answer logon(BoltMap auth) { return request(connection::kLogonTag, {std::move(auth)}); }
  Answer run(std::string query, BoltMap params = {}) {
    return request(connection::kRunTag, {std::move(query), std::move(params), BoltMap{}});
  }
  // Every record, then the closing answer.
  std::pair<std::vector<BoltValue>, Answer> pull(BoltMap extra = BoltMap{{"n", int64_t{-1}}}) {
    Answer a = request(connection::kPullTag, {std::move(extra)});
    std::vector<BoltValue> records;
    while (a.tag == packstream::kRecordTag) {
      records.push_back(a.field);
      a = next();
    }
    return {std::move(records), a};
  }

 private:
  RawClient raw_;
};

class SessionProcessTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--http-listen",
                                  "off",      "--data",      dir.file(data)};
    args.insert(args.end(), extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(ServerProcess::Options{args, env, dir.path(), "server"});
    port = server->wait_ready().value_or(0);
    ASSERT_NE(port, 0) << server->out() << server->err();
  }
  void TearDown() override {
    if (server) {
      EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
    }
  }

  core::testing_support::TempDir dir;
  // The data path, in `dir`.
  std::string data = "data";
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
};

TEST_F(SessionProcessTest, RunAndPullAnswerTheirKeysAndTheConnectionRecoversAfterAFailure) {
  start();
  Client c(port);
  EXPECT_EQ(c.hello().tag, packstream::kSuccessTag);
  EXPECT_EQ(c.logon(BoltMap{}).tag, packstream::kSuccessTag) << "open access without users";

  const Answer write = c.run("CREATE (n:P {name: $name, tags: $tags}) RETURN n.name AS name, n.tags AS tags",
                             BoltMap{{"name", "ann"}, {"tags", BoltList{"a", "b"}}});
  EXPECT_THAT(write.keys(), ElementsAre("fields", "t_first", "type", "qid", "db"));
  EXPECT_EQ(write.get("type"), BoltValue("rw"));
  auto [rows, summary] = c.pull();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].debug_string(), BoltValue(BoltList{"ann", BoltValue(BoltList{"a", "b"})}).debug_string());
  EXPECT_EQ(summary.tag, packstream::kSuccessTag);
  EXPECT_EQ(summary.get("nodes-created"), BoltValue(int64_t{1}));
  EXPECT_TRUE(summary.get("bookmark").as_string() != nullptr);

  // Parameters of every scalar kind come back as sent.
  const BoltMap params{{"n", BoltValue()},
                       {"b", true},
                       {"i", int64_t{-7}},
                       {"f", 2.5},
                       {"s", "x"},
                       {"l", BoltList{int64_t{1}, "y"}},
                       {"m", BoltMap{{"k", int64_t{1}}}},
                       {"by", packstream::BoltBytes{1, 2}}};
  const Answer read = c.run("RETURN $n, $b, $i, $f, $s, $l, $m, $by", params);
  EXPECT_EQ(read.get("type"), BoltValue("r"));
  auto [values, end] = c.pull();
  ASSERT_EQ(values.size(), 1u);
  BoltList expected;
  for (const auto& [k, v] : params) expected.push_back(v);
  // The engine has no byte arrays: bytes come back as a list of integers.
  expected.back() = BoltList{int64_t{1}, int64_t{2}};
  EXPECT_EQ(values[0].debug_string(), BoltValue(expected).debug_string());
  EXPECT_THAT(end.keys(), ::testing::IsSupersetOf({"has_more", "t_last", "type", "db"}));

  // A syntax error fails the session; RESET brings it back.
  const Answer bad = c.run("RETURN (");
  EXPECT_EQ(bad.tag, packstream::kFailureTag);
  EXPECT_EQ(bad.get("code"), BoltValue("Neo.ClientError.Statement.SyntaxError"));
  EXPECT_EQ(c.run("RETURN 1").tag, packstream::kIgnoredTag);
  EXPECT_EQ(c.request(connection::kResetTag).tag, packstream::kSuccessTag);
  EXPECT_EQ(c.run("MATCH (n:P) RETURN count(n)").tag, packstream::kSuccessTag);
  auto [counted, done] = c.pull();
  ASSERT_EQ(counted.size(), 1u);
  EXPECT_EQ(counted[0].debug_string(), BoltValue(BoltList{int64_t{1}}).debug_string());
}

TEST_F(SessionProcessTest, SignInWithUsers) {
  start({"--auth", "admin:pa55"});
  {
    Client c(port);
    c.hello();
    const Answer wrong =
        c.logon(BoltMap{{"scheme", "basic"}, {"principal", "admin"}, {"credentials", "nope"}});
    EXPECT_EQ(wrong.get("code"), BoltValue("Neo.ClientError.Security.Unauthorized"));
    EXPECT_EQ(wrong.get("message"), BoltValue("invalid principal or credentials"));
    EXPECT_EQ(c.request(connection::kResetTag).tag, packstream::kSuccessTag);
    EXPECT_EQ(c.run("RETURN 1").get("message"), BoltValue("unexpected RUN")) << "still signed out";
    EXPECT_EQ(c.logon(BoltMap{{"scheme", "basic"}, {"principal", "admin"}, {"credentials", "pa55"}}).tag,
              packstream::kSuccessTag);
    EXPECT_EQ(c.run("RETURN 1").tag, packstream::kSuccessTag);
  }
  Client anonymous(port);
  EXPECT_EQ(anonymous.logon(BoltMap{}).get("message"), BoltValue("authentication required"));
}

// A user made by statement is in the database file as soon as the
// statement answers: killed right after, the server lets it in after a
// restart. A directory start, and a new path (whose first change writes the
// file) followed by a start from that single file.
TEST_F(SessionProcessTest, UsersMadeByStatementSurviveAKillInEveryDataMode) {
  std::filesystem::create_directory(dir.file("dir"));
  for (const char* path : {"dir", "fresh"}) {
    SCOPED_TRACE(path);
    data = path;
    const auto kill_and_restart = [&] {
      ::kill(server->pid(), SIGKILL);
      ASSERT_TRUE(server->wait_exit().has_value());
      start();
    };
    const auto signs_in = [&](const std::string& user, const std::string& password) {
      Client c(port);
      c.hello();
      return c.logon(BoltMap{{"scheme", "basic"}, {"principal", user}, {"credentials", password}}).tag ==
             packstream::kSuccessTag;
    };
    start();
    {
      Client open(port);
      open.hello();
      ASSERT_EQ(open.logon(BoltMap{}).tag, packstream::kSuccessTag);
      const Answer created = open.run("CREATE USER Ann SET PASSWORD 'Pw' SET ROLE admin");
      ASSERT_EQ(created.tag, packstream::kSuccessTag) << created.get("message").debug_string();
    }
    kill_and_restart();
    EXPECT_TRUE(signs_in("ann", "Pw"));
    EXPECT_FALSE(signs_in("ann", "pw"));
    {
      Client ann(port);
      ann.hello();
      ASSERT_EQ(ann.logon(BoltMap{{"scheme", "basic"}, {"principal", "ann"}, {"credentials", "Pw"}}).tag,
                packstream::kSuccessTag);
      ASSERT_EQ(ann.run("CREATE USER bob SET PASSWORD 'b' SET ROLE reader").tag, packstream::kSuccessTag);
      ann.pull();
      ASSERT_EQ(ann.run("SHOW USERS").tag, packstream::kSuccessTag);
      auto [rows, end] = ann.pull();
      EXPECT_EQ(BoltValue(BoltList(rows.begin(), rows.end())).debug_string(),
                BoltValue(BoltList{BoltList{"ann", "ADMIN"}, BoltList{"bob", "READER"}}).debug_string());
    }
    kill_and_restart();
    EXPECT_TRUE(signs_in("bob", "b"));
    Client bob(port);
    bob.hello();
    bob.logon(BoltMap{{"scheme", "basic"}, {"principal", "bob"}, {"credentials", "b"}});
    const Answer refused = bob.run("CREATE (:Film)");
    EXPECT_EQ(refused.get("code"), BoltValue("Neo.ClientError.Security.Forbidden"));
    EXPECT_EQ(refused.get("message"), BoltValue("write privilege required"));
    EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
    server.reset();
  }
}

// Credentials never reach the log, not even as a RUN parameter at DEBUG.
TEST_F(SessionProcessTest, TheDebugLogShowsParametersByNameAndKindOnly) {
  start({}, {"SKELVORN_LOG=info,skelvorn_server::connection=debug"});
  Client c(port);
  c.logon(BoltMap{});
  EXPECT_EQ(c.run("RETURN $secret AS s", BoltMap{{"secret", "hunter2-wombat"}}).tag, packstream::kSuccessTag);
  c.pull();
  EXPECT_TRUE(server->wait_logged("parameters: [(\"secret\", String)]"));
  EXPECT_FALSE(server->logged("hunter2-wombat"));
}

// PULL's n and qid over the wire: slices with has_more, n = 0, negatives
// and anything but an Integer as all, qid -1 or absent as the last RUN's,
// an unknown qid failing the session.
TEST_F(SessionProcessTest, PullSlicesAndQids) {
  start();
  enum class End : uint8_t { HasMore, Summary, Failure, Ignored };
  struct Pull {
    BoltMap extra;
    size_t records;
    End end;
  };
  const std::string five = "UNWIND range(1, 5) AS i RETURN i";
  const std::string three = "UNWIND range(1, 3) AS i RETURN i";
  const struct {
    const char* what;
    std::vector<std::string> runs;
    std::vector<Pull> pulls;
  } cases[] = {
      {"n 2 over 5 rows",
       {five},
       {{{{"n", int64_t{2}}}, 2, End::HasMore},
        {{{"n", int64_t{2}}}, 2, End::HasMore},
        {{{"n", int64_t{2}}}, 1, End::Summary}}},
      {"n 0 with rows left", {five}, {{{{"n", int64_t{0}}}, 0, End::HasMore}, {{}, 5, End::Summary}}},
      {"n 0 on an empty result", {"UNWIND [] AS i RETURN i"}, {{{{"n", int64_t{0}}}, 0, End::Summary}}},
      {"another negative n", {five}, {{{{"n", int64_t{-7}}}, 5, End::Summary}}},
      {"n not an Integer", {five}, {{{{"n", "2"}}, 5, End::Summary}}},
      {"explicit qids in any order",
       {five, three},
       {{{{"qid", int64_t{0}}}, 5, End::Summary}, {{{"qid", int64_t{1}}}, 3, End::Summary}}},
      {"qid -1 and no qid are the last RUN's",
       {five, three},
       {{{{"qid", int64_t{-1}}, {"n", int64_t{1}}}, 1, End::HasMore},
        {{}, 2, End::Summary},
        {{{"qid", int64_t{0}}}, 5, End::Summary}}},
      {"an unknown qid", {five}, {{{{"qid", int64_t{7}}}, 0, End::Failure}, {{}, 0, End::Ignored}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    client.logon(BoltMap{});
    for (const std::string& query : c.runs) ASSERT_EQ(client.run(query).tag, packstream::kSuccessTag);
    for (const Pull& p : c.pulls) {
      auto [records, last] = client.pull(p.extra);
      EXPECT_EQ(records.size(), p.records);
      switch (p.end) {
        case End::HasMore:
          EXPECT_THAT(last.keys(), ElementsAre("has_more"));
          EXPECT_EQ(last.get("has_more"), BoltValue(true));
          break;
        case End::Summary:
          EXPECT_EQ(last.tag, packstream::kSuccessTag);
          EXPECT_THAT(last.keys(), ::testing::IsSupersetOf({"has_more", "t_last", "type", "db"}));
          EXPECT_EQ(last.get("has_more"), BoltValue(false));
          break;
        case End::Failure:
          EXPECT_EQ(last.get("code"), BoltValue("Neo.ClientError.Request.Invalid"));
          EXPECT_EQ(last.get("message"), BoltValue("no pending result for qid"));
          break;
        case End::Ignored:
          EXPECT_EQ(last.tag, packstream::kIgnoredTag);
          break;
      }
    }
  }
}

// A read paused between PULLs holds its reader slot until the query
// timeout at most: the server gives it back while the connection waits
// (no request needed), the next PULL of it answers the timeout, and the
// connection serves on after a RESET. A PULL that finishes a result logs
// its "pull" event.
TEST_F(SessionProcessTest, APausedReadGivesItsSlotBackAtTheQueryTimeout) {
  start({"--query-timeout", "400"}, {"SKELVORN_LOG=info,skelvorn_server::connection=debug"});
  Client c(port);
  c.logon(BoltMap{});
  ASSERT_EQ(c.run("UNWIND range(1, 5) AS i RETURN i").tag, packstream::kSuccessTag);
  auto [first, paused] = c.pull(BoltMap{{"n", int64_t{2}}});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(paused.get("has_more"), BoltValue(true));
  EXPECT_TRUE(server->wait_logged("ran out of time between PULLs; its reader slot is released"));
  auto [none, timed_out] = c.pull(BoltMap{{"n", int64_t{2}}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(timed_out.get("code"), BoltValue("Neo.TransientError.Transaction.TransactionTimedOut"));
  EXPECT_EQ(c.request(connection::kResetTag).tag, packstream::kSuccessTag);
  ASSERT_EQ(c.run("UNWIND range(1, 3) AS i RETURN i").tag, packstream::kSuccessTag);
  auto [rows, summary] = c.pull();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(summary.get("has_more"), BoltValue(false));
  EXPECT_TRUE(server->wait_logged("rows=3 exec_us="));
}

// Bookmarks a client sends are checked and logged, never refused: the one
// COMMIT answered is validated and not ahead of the store, a later one is
// ahead, and malformed and foreign ones are ignored.
TEST_F(SessionProcessTest, BookmarksAreCheckedAndNeverRefused) {
  start({}, {"SKELVORN_LOG=info,skelvorn_server::connection=debug"});
  Client c(port);
  c.logon(BoltMap{});
  ASSERT_EQ(c.request(connection::kBeginTag, {BoltMap{}}).tag, packstream::kSuccessTag);
  ASSERT_EQ(c.run("CREATE (:B)").tag, packstream::kSuccessTag);
  c.pull();
  const Answer committed = c.request(connection::kCommitTag);
  ASSERT_EQ(committed.tag, packstream::kSuccessTag);
  const BoltValue bookmark = committed.get("bookmark");
  const std::string* own = bookmark.as_string();
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(committed.keys(), ElementsAre("bookmark", "db"));

  const struct {
    std::string bookmark;
    std::string line;
  } cases[] = {
      {*own, "bookmark validated: " + *own},
      {"FB:99999999999999:0", "bookmark FB:99999999999999:0 (ts=HybridTimestamp { physical: 99999999999999"},
      {"FB:+99999999999998:+1", "bookmark validated: FB:+99999999999998:+1"},
      {"FB:12:", "malformed bookmark ignored: FB:12:"},
      {"FB:1:2:3", "malformed bookmark ignored: FB:1:2:3"},
      {"other:format:42", "ignoring non-skelvorn bookmark: other:format:42"},
  };
  for (const auto& b : cases) {
    SCOPED_TRACE(b.bookmark);
    EXPECT_EQ(c.request(connection::kBeginTag, {BoltMap{{"bookmarks", BoltList{b.bookmark}}}}).tag,
              packstream::kSuccessTag);
    EXPECT_TRUE(server->wait_logged(b.line));
    EXPECT_EQ(c.request(connection::kRollbackTag).tag, packstream::kSuccessTag);
  }
  EXPECT_FALSE(server->logged("bookmark " + *own + " (ts=")) << "our own bookmark is never ahead";
}

}  // namespace
}  // namespace server
