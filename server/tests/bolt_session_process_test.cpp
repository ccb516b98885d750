// The Bolt session in the running skelvorn program, talked to with raw
// bytes: the exact keys of RUN's and PULL's answers, sign-in with and
// without users, a failure followed by RESET and reuse of the connection,
// what the debug log shows of a RUN (never a parameter's value), PULL's and
// DISCARD's n and qid, the final summary and its notifications, the
// bookmarks a client sends, transactions that end without COMMIT, users
// made by statement surviving a kill, and queries stopped when their client
// goes and when the server stops.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/tests/temp_dir.h"
#include "server/bolt/session/map_request.h"
#include "server/bolt/wire/structures.h"
#include "server/tests/raw_client.h"
#include "server/tests/server_process.h"

namespace server::tests::bolt_session_process_test {
namespace {

using bolt::wire::BoltList;
using bolt::wire::BoltMap;
using bolt::wire::BoltValue;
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
  // A client of Bolt major.minor.
  Client(uint16_t port, uint8_t major, uint8_t minor) : raw_(port) {
    const auto chosen = raw_.handshake(testing_support::proposals({{0, 0, minor, major}}));
    EXPECT_EQ(chosen, (testing_support::Bytes{0, 0, minor, major}));
  }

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
  Answer hello() { return request(bolt::session::kHelloTag, {BoltMap{{"user_agent", "raw/1"}}}); }
  Answer logon(BoltMap auth) { return request(bolt::session::kLogonTag, {std::move(auth)}); }
  Answer run(std::string query, BoltMap params = {}) {
    return request(bolt::session::kRunTag, {std::move(query), std::move(params), BoltMap{}});
  }
  // Every record, then the closing answer.
  std::pair<std::vector<BoltValue>, Answer> pull(BoltMap extra = BoltMap{{"n", int64_t{-1}}}) {
    Answer a = request(bolt::session::kPullTag, {std::move(extra)});
    std::vector<BoltValue> records;
    while (a.tag == bolt::wire::kRecordTag) {
      records.push_back(a.field);
      a = next();
    }
    return {std::move(records), a};
  }

  RawClient& raw() { return raw_; }

 private:
  RawClient raw_;
};

// A memory limit that no running skelvorn process is below, sanitized or
// not: its code and the threads' stacks alone take more.
constexpr std::string_view kLimitBelowAnyProcess = "8MB";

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
  EXPECT_EQ(c.hello().tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(c.logon(BoltMap{}).tag, bolt::wire::kSuccessTag) << "open access without users";

  const Answer write = c.run("CREATE (n:P {name: $name, tags: $tags}) RETURN n.name AS name, n.tags AS tags",
                             BoltMap{{"name", "ann"}, {"tags", BoltList{"a", "b"}}});
  EXPECT_THAT(write.keys(), ElementsAre("fields", "t_first", "type", "qid", "db"));
  EXPECT_EQ(write.get("type"), BoltValue("rw"));
  auto [rows, summary] = c.pull();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].debug_string(), BoltValue(BoltList{"ann", BoltValue(BoltList{"a", "b"})}).debug_string());
  EXPECT_EQ(summary.tag, bolt::wire::kSuccessTag);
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
                       {"by", bolt::wire::BoltBytes{1, 2}}};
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
  EXPECT_EQ(bad.tag, bolt::wire::kFailureTag);
  EXPECT_EQ(bad.get("code"), BoltValue("Neo.ClientError.Statement.SyntaxError"));
  EXPECT_EQ(c.run("RETURN 1").tag, bolt::wire::kIgnoredTag);
  EXPECT_EQ(c.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(c.run("MATCH (n:P) RETURN count(n)").tag, bolt::wire::kSuccessTag);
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
    EXPECT_EQ(c.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
    EXPECT_EQ(c.run("RETURN 1").get("message"), BoltValue("unexpected RUN")) << "still signed out";
    EXPECT_EQ(c.logon(BoltMap{{"scheme", "basic"}, {"principal", "admin"}, {"credentials", "pa55"}}).tag,
              bolt::wire::kSuccessTag);
    EXPECT_EQ(c.run("RETURN 1").tag, bolt::wire::kSuccessTag);
  }
  Client anonymous(port);
  EXPECT_EQ(anonymous.logon(BoltMap{}).get("message"), BoltValue("authentication required"));
}

// Writes compare the memory the whole process uses with the limit, not
// their own database's estimate: a process already past its limit refuses
// the first write of every database, each of them nearly empty, and still
// answers reads.
TEST_F(SessionProcessTest, WritesOfEveryDatabaseAreRefusedOnceTheProcessIsPastItsLimit) {
  start({"--memory-limit", std::string(kLimitBelowAnyProcess)});
  Client c(port);
  c.hello();
  ASSERT_EQ(c.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(c.run("CREATE DATABASE second").tag, bolt::wire::kSuccessTag) << "no store write";
  c.pull();
  for (const char* database : {"skelvorn", "second"}) {
    SCOPED_TRACE(database);
    const Answer refused =
        c.request(bolt::session::kRunTag, {"CREATE (:P {n: 1})", BoltMap{}, BoltMap{{"db", database}}});
    ASSERT_EQ(refused.tag, bolt::wire::kFailureTag);
    EXPECT_EQ(refused.get("code"), BoltValue("Neo.TransientError.General.MemoryPoolOutOfMemoryError"));
    const BoltValue message_value = refused.get("message");
    const std::string* message = message_value.as_string();
    ASSERT_NE(message, nullptr);
    EXPECT_THAT(*message, ::testing::StartsWith("memory limit exceeded: using "));
    EXPECT_EQ(c.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
    const Answer read = c.request(bolt::session::kRunTag,
                                  {"MATCH (n) RETURN count(n) AS n", BoltMap{}, BoltMap{{"db", database}}});
    ASSERT_EQ(read.tag, bolt::wire::kSuccessTag);
    const auto [rows, summary] = c.pull();
    EXPECT_EQ(summary.tag, bolt::wire::kSuccessTag);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].debug_string(), BoltValue(BoltList{int64_t{0}}).debug_string());
  }
}

// A writer that waits its bound behind another transaction holding the
// writer is told of a lock wait that ran out (transient), not of a
// deadlock; in an auto-commit write and in a transaction's first write.
TEST_F(SessionProcessTest, AWriterThatWaitedItsBoundIsToldOfALockWait) {
  start();
  Client holder(port);
  holder.hello();
  ASSERT_EQ(holder.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(holder.request(bolt::session::kBeginTag, {BoltMap{}}).tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(holder.run("CREATE (:Held)").tag, bolt::wire::kSuccessTag);
  holder.pull();
  Client waiter(port);
  waiter.hello();
  ASSERT_EQ(waiter.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
  const BoltMap bound{{"tx_timeout", int64_t{300}}};
  for (const bool explicit_tx : {false, true}) {
    SCOPED_TRACE(explicit_tx ? "a transaction's first write" : "an auto-commit write");
    Answer refused;
    if (explicit_tx) {
      ASSERT_EQ(waiter.request(bolt::session::kBeginTag, {bound}).tag, bolt::wire::kSuccessTag);
      refused = waiter.run("CREATE (:Waited)");
    } else {
      refused = waiter.request(bolt::session::kRunTag, {"CREATE (:Waited)", BoltMap{}, bound});
    }
    EXPECT_EQ(refused.tag, bolt::wire::kFailureTag);
    EXPECT_EQ(refused.get("code"), BoltValue("Neo.TransientError.Transaction.LockAcquisitionTimeout"));
    // The transaction's wait is what is left of its time.
    const BoltValue message_value = refused.get("message");
    const std::string* message = message_value.as_string();
    ASSERT_NE(message, nullptr);
    EXPECT_THAT(*message,
                ::testing::MatchesRegex("lock wait timed out: another transaction kept the database "
                                        "for writing longer than [0-9]+ ms"));
    if (!explicit_tx) {
      EXPECT_THAT(*message, ::testing::EndsWith(" 300 ms"));
    }
    EXPECT_EQ(waiter.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
  }
  EXPECT_EQ(holder.request(bolt::session::kCommitTag).tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(waiter.run("CREATE (:Waited)").tag, bolt::wire::kSuccessTag);
}

// A fresh process names its connections skelvorn-0, skelvorn-1, ... in the
// order they come, and HELLO tells the client its name.
TEST_F(SessionProcessTest, ConnectionsAreNamedInTheOrderTheyCome) {
  start();
  Client first(port);
  Client second(port);
  EXPECT_EQ(first.hello().get("connection_id"), BoltValue("skelvorn-0"));
  EXPECT_EQ(second.hello().get("connection_id"), BoltValue("skelvorn-1"));
  Client third(port);
  EXPECT_EQ(third.hello().get("connection_id"), BoltValue("skelvorn-2"));
}

// The keys of a FAILURE in each version for the failures users meet most,
// as drivers read them: from 5.7 the GQLSTATUS of the error's class and the
// message again as "description" (without them drivers of 5.7 and on show a
// text of their own in place of ours).
TEST_F(SessionProcessTest, FailuresCarryTheKeysEachVersionsDriversRead) {
  start({"--auth", "admin:pa55"});
  {
    Client admin(port);
    admin.hello();
    admin.logon(BoltMap{{"scheme", "basic"}, {"principal", "admin"}, {"credentials", "pa55"}});
    ASSERT_EQ(admin.run("CREATE USER rita SET PASSWORD 'r1ta' SET ROLE reader").tag, bolt::wire::kSuccessTag);
    admin.pull();
  }
  const auto sign_in = [](Client& c, const char* user, const char* password) {
    c.hello();
    return c.logon(BoltMap{{"scheme", "basic"}, {"principal", user}, {"credentials", password}});
  };
  const struct {
    const char* what;
    const char* user;
    const char* password;
    const char* query;  // none: the sign-in fails
    const char* code;
    const char* gql_class;
    const char* message;  // its start
  } failures[] = {
      {"syntax error", "admin", "pa55", "RETURN (", "Neo.ClientError.Statement.SyntaxError", "42",
       "at position"},
      {"type error", "admin", "pa55", "UNWIND [true] AS b RETURN 1 + b",
       "Neo.ClientError.Statement.TypeError", "22", ""},
      {"refused privilege", "rita", "r1ta", "CREATE (:Denied)", "Neo.ClientError.Security.Forbidden", "42",
       ""},
      {"wrong password", "admin", "wrong", nullptr, "Neo.ClientError.Security.Unauthorized", "42",
       "invalid principal or credentials"},
  };
  const std::vector<std::string> part_keys = {"code", "message", "diagnostic_record"};
  const std::vector<std::string> driver_keys = {"code",       "message",    "diagnostic_record",
                                                "neo4j_code", "gql_status", "description"};
  const struct {
    uint8_t major, minor;
    const std::vector<std::string>& keys;
  } versions[] = {{5, 6, part_keys}, {5, 7, driver_keys}, {5, 8, driver_keys}, {6, 0, driver_keys}};
  for (const auto& v : versions) {
    for (const auto& f : failures) {
      SCOPED_TRACE(fmt::format("{} over {}.{}", f.what, v.major, v.minor));
      Client c(port, v.major, v.minor);
      Answer failed = sign_in(c, f.user, f.password);
      if (f.query != nullptr) {
        ASSERT_EQ(failed.tag, bolt::wire::kSuccessTag);
        failed = c.run(f.query);
        // A read fails when PULL runs it.
        if (failed.tag == bolt::wire::kSuccessTag) failed = c.pull().second;
      }
      ASSERT_EQ(failed.tag, bolt::wire::kFailureTag);
      EXPECT_EQ(failed.keys(), v.keys);
      EXPECT_EQ(failed.get("code"), BoltValue(f.code));
      const BoltValue message_value = failed.get("message");
      const std::string* message = message_value.as_string();
      ASSERT_NE(message, nullptr);
      EXPECT_FALSE(message->empty());
      EXPECT_TRUE(message->starts_with(f.message)) << *message;
      if (v.keys.size() == driver_keys.size()) {
        EXPECT_EQ(failed.get("neo4j_code"), BoltValue(f.code));
        EXPECT_EQ(failed.get("description"), BoltValue(*message));
        const BoltValue status_value = failed.get("gql_status");
        const std::string* status = status_value.as_string();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(status->size(), 5u);
        EXPECT_TRUE(status->starts_with(f.gql_class)) << *status;
      }
    }
  }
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
             bolt::wire::kSuccessTag;
    };
    start();
    {
      Client open(port);
      open.hello();
      ASSERT_EQ(open.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
      const Answer created = open.run("CREATE USER Ann SET PASSWORD 'Pw' SET ROLE admin");
      ASSERT_EQ(created.tag, bolt::wire::kSuccessTag) << created.get("message").debug_string();
    }
    kill_and_restart();
    EXPECT_TRUE(signs_in("ann", "Pw"));
    EXPECT_FALSE(signs_in("ann", "pw"));
    {
      Client ann(port);
      ann.hello();
      ASSERT_EQ(ann.logon(BoltMap{{"scheme", "basic"}, {"principal", "ann"}, {"credentials", "Pw"}}).tag,
                bolt::wire::kSuccessTag);
      ASSERT_EQ(ann.run("CREATE USER bob SET PASSWORD 'b' SET ROLE reader").tag, bolt::wire::kSuccessTag);
      ann.pull();
      ASSERT_EQ(ann.run("SHOW USERS").tag, bolt::wire::kSuccessTag);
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
// The session's lines go under the connection's target: the filter the
// documentation gives shows its debug lines and nothing below WARN of the
// other targets.
TEST_F(SessionProcessTest, TheDebugLogShowsParametersByNameAndKindOnly) {
  start({}, {"SKELVORN_LOG=warn,skelvorn_server::connection=debug"});
  Client c(port);
  c.hello();
  c.logon(BoltMap{});
  EXPECT_EQ(c.run("RETURN $secret AS s", BoltMap{{"secret", "hunter2-wombat"}}).tag, bolt::wire::kSuccessTag);
  c.pull();
  EXPECT_TRUE(server->wait_logged("parameters: [(\"secret\", String)]")) << server->out();
  EXPECT_TRUE(server->logged("DEBUG skelvorn_server::connection: received: "));
  EXPECT_TRUE(server->logged("DEBUG skelvorn_server::connection: client user_agent: raw/1"));
  EXPECT_FALSE(server->logged("hunter2-wombat"));
  EXPECT_FALSE(server->logged("accepted connection from")) << "an INFO line of another target";
}

// PULL's and DISCARD's n and qid over the wire: slices with has_more, n = 0,
// negatives and anything but an Integer as all, qid -1 or absent as the
// last RUN's; an unknown qid fails a PULL (then IGNORED until RESET) but not
// a DISCARD; both are refused outside a result and the session goes on.
TEST_F(SessionProcessTest, PullAndDiscardSlicesAndQids) {
  start();
  enum class End : uint8_t { HasMore, Summary, Discarded, Failure, InvalidQid, Unexpected, Ignored };
  constexpr uint8_t P = bolt::session::kPullTag;
  constexpr uint8_t D = bolt::session::kDiscardTag;
  struct Step {
    uint8_t request;
    BoltMap extra;
    size_t records;
    End end;
  };
  const std::string five = "UNWIND range(1, 5) AS i RETURN i";
  const std::string three = "UNWIND range(1, 3) AS i RETURN i";
  const struct {
    const char* what;
    std::vector<std::string> runs;
    std::vector<Step> steps;
  } cases[] = {
      {"n 2 over 5 rows",
       {five},
       {{P, {{"n", int64_t{2}}}, 2, End::HasMore},
        {P, {{"n", int64_t{2}}}, 2, End::HasMore},
        {P, {{"n", int64_t{2}}}, 1, End::Summary}}},
      {"n 0 with rows left", {five}, {{P, {{"n", int64_t{0}}}, 0, End::HasMore}, {P, {}, 5, End::Summary}}},
      {"n 0 on an empty result", {"UNWIND [] AS i RETURN i"}, {{P, {{"n", int64_t{0}}}, 0, End::Summary}}},
      {"n -1", {five}, {{P, {{"n", int64_t{-1}}}, 5, End::Summary}}},
      {"another negative n", {five}, {{P, {{"n", int64_t{-7}}}, 5, End::Summary}}},
      {"n not an Integer", {five}, {{P, {{"n", "2"}}, 5, End::Summary}}},
      {"the first n of two", {five}, {{P, {{"n", int64_t{1}}, {"n", int64_t{9}}}, 1, End::HasMore}}},
      {"explicit qids in any order",
       {five, three},
       {{P, {{"qid", int64_t{1}}}, 3, End::Summary}, {P, {{"qid", int64_t{0}}}, 5, End::Summary}}},
      {"qid -1 and no qid are the last RUN's",
       {five, three},
       {{P, {{"qid", int64_t{-1}}, {"n", int64_t{1}}}, 1, End::HasMore},
        {P, {}, 2, End::Summary},
        {P, {{"qid", int64_t{0}}}, 5, End::Summary}}},
      {"qid not an Integer is the last RUN's", {five, three}, {{P, {{"qid", "0"}}, 3, End::Summary}}},
      {"an unknown qid",
       {five},
       {{P, {{"qid", int64_t{7}}}, 0, End::Failure}, {P, {}, 0, End::Ignored}, {D, {}, 0, End::Ignored}}},
      {"PULL outside a result", {}, {{P, {}, 0, End::Unexpected}, {D, {}, 0, End::Unexpected}}},
      {"after the last row", {three}, {{P, {}, 3, End::Summary}, {P, {}, 0, End::Unexpected}}},
      {"DISCARD n 2 over 5 rows",
       {five},
       {{D, {{"n", int64_t{2}}}, 0, End::HasMore},
        {D, {{"n", int64_t{2}}}, 0, End::HasMore},
        {D, {{"n", int64_t{2}}}, 0, End::Discarded},
        {D, {}, 0, End::Unexpected}}},
      {"DISCARD n 0, then a negative n",
       {five},
       {{D, {{"n", int64_t{0}}}, 0, End::HasMore}, {D, {{"n", int64_t{-3}}}, 0, End::Discarded}}},
      {"PULL and DISCARD take turns",
       {five},
       {{P, {{"n", int64_t{2}}}, 2, End::HasMore},
        {D, {{"n", int64_t{1}}}, 0, End::HasMore},
        {P, {{"n", int64_t{-1}}}, 2, End::Summary}}},
      {"DISCARD by qid, then PULL of the last",
       {five, three},
       {{D, {{"qid", int64_t{0}}}, 0, End::Discarded}, {P, {}, 3, End::Summary}}},
      {"DISCARD of an unknown qid is no error",
       {five},
       {{D, {{"qid", int64_t{7}}}, 0, End::Discarded}, {P, {}, 5, End::Summary}}},
      // Neither is taken for result 0 (nor for the last RUN's).
      {"DISCARD of a qid below -1 is a protocol error",
       {five, three},
       {{D, {{"qid", int64_t{-2}}}, 0, End::InvalidQid}, {P, {}, 0, End::Ignored}}},
      {"PULL of a qid below -1 is a protocol error",
       {five},
       {{P, {{"qid", std::numeric_limits<int64_t>::min()}}, 0, End::InvalidQid}, {D, {}, 0, End::Ignored}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Client client(port);
    client.logon(BoltMap{});
    for (const std::string& query : c.runs) ASSERT_EQ(client.run(query).tag, bolt::wire::kSuccessTag);
    for (const Step& step : c.steps) {
      auto [records, last] = step.request == P
                                 ? client.pull(step.extra)
                                 : std::pair{std::vector<BoltValue>{}, client.request(D, {step.extra})};
      EXPECT_EQ(records.size(), step.records);
      switch (step.end) {
        case End::HasMore:
          EXPECT_EQ(last.tag, bolt::wire::kSuccessTag);
          EXPECT_THAT(last.keys(), ElementsAre("has_more"));
          EXPECT_EQ(last.get("has_more"), BoltValue(true));
          break;
        case End::Summary:
          EXPECT_EQ(last.tag, bolt::wire::kSuccessTag);
          EXPECT_THAT(last.keys(), ::testing::IsSupersetOf({"has_more", "t_last", "type", "db"}));
          EXPECT_EQ(last.get("has_more"), BoltValue(false));
          break;
        case End::Discarded:
          EXPECT_EQ(last.tag, bolt::wire::kSuccessTag);
          EXPECT_THAT(last.keys(), ElementsAre("has_more"));
          EXPECT_EQ(last.get("has_more"), BoltValue(false));
          break;
        case End::Failure:
          EXPECT_EQ(last.get("code"), BoltValue("Neo.ClientError.Request.Invalid"));
          EXPECT_EQ(last.get("message"), BoltValue("no pending result for qid"));
          break;
        case End::InvalidQid:
          EXPECT_EQ(last.get("code"), BoltValue("Neo.ClientError.Request.Invalid"));
          EXPECT_EQ(last.get("message"),
                    BoltValue(fmt::format("invalid qid '{}'", *step.extra.front().second.as_int())));
          break;
        case End::Unexpected:
          EXPECT_EQ(last.get("code"), BoltValue("Neo.ClientError.Request.Invalid"));
          EXPECT_EQ(last.get("message"),
                    BoltValue(step.request == P ? "unexpected PULL" : "unexpected DISCARD"));
          break;
        case End::Ignored:
          EXPECT_EQ(last.tag, bolt::wire::kIgnoredTag);
          break;
      }
    }
    // A refusal left the session as it was; a failure needs RESET.
    if (c.steps.back().end == End::Ignored) {
      EXPECT_EQ(client.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
    }
    EXPECT_EQ(client.run("RETURN 1").tag, bolt::wire::kSuccessTag);
  }
}

// The exact bytes of a slice: each RECORD, then SUCCESS {has_more: true},
// every message in one chunk and its end marker; IGNORED in FAILED.
TEST_F(SessionProcessTest, APullSliceAndIgnoredAsBytes) {
  start();
  Client client(port);
  client.logon(BoltMap{});
  ASSERT_EQ(client.run("UNWIND range(1, 5) AS i RETURN i").tag, bolt::wire::kSuccessTag);
  ASSERT_TRUE(
      client.raw().send_message(BoltValue::structure(bolt::session::kPullTag, {BoltMap{{"n", int64_t{2}}}})));
  const testing_support::Bytes slice{0x00, 0x04, 0xB1, 0x71, 0x91, 0x01, 0x00, 0x00,  // RECORD [1]
                                     0x00, 0x04, 0xB1, 0x71, 0x91, 0x02, 0x00, 0x00,  // RECORD [2]
                                     0x00, 0x0D, 0xB1, 0x70, 0xA1, 0x88, 'h',  'a',
                                     's',  '_',  'm',  'o',  'r',  'e',  0xC3,  // SUCCESS
                                     0x00, 0x00};
  EXPECT_EQ(client.raw().read_exact(slice.size()), slice);
  ASSERT_EQ(client.pull(BoltMap{{"qid", int64_t{9}}}).second.tag, bolt::wire::kFailureTag);
  ASSERT_TRUE(client.raw().send_message(BoltValue::structure(bolt::session::kPullTag, {BoltMap{}})));
  EXPECT_EQ(client.raw().read_exact(6), (testing_support::Bytes{0x00, 0x02, 0xB0, 0x7E, 0x00, 0x00}));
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
  ASSERT_EQ(c.run("UNWIND range(1, 5) AS i RETURN i").tag, bolt::wire::kSuccessTag);
  auto [first, paused] = c.pull(BoltMap{{"n", int64_t{2}}});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(paused.get("has_more"), BoltValue(true));
  EXPECT_TRUE(server->wait_logged("ran out of time between PULLs; its reader slot is released"));
  auto [none, timed_out] = c.pull(BoltMap{{"n", int64_t{2}}});
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(timed_out.get("code"), BoltValue("Neo.TransientError.Transaction.TransactionTimedOut"));
  EXPECT_EQ(c.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(c.run("UNWIND range(1, 3) AS i RETURN i").tag, bolt::wire::kSuccessTag);
  auto [rows, summary] = c.pull();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(summary.get("has_more"), BoltValue(false));
  EXPECT_TRUE(server->wait_logged("rows=3 exec_us="));
}

// How many lines of the server's output end with `text`.
size_t lines_ending_with(const ServerProcess& server, std::string_view text) {
  size_t count = 0;
  const std::string out = server.out();
  for (size_t from = 0; from < out.size();) {
    size_t end = out.find('\n', from);
    if (end == std::string::npos) end = out.size();
    if (std::string_view(out).substr(from, end - from).ends_with(text)) ++count;
    from = end + 1;
  }
  return count;
}

// Waits (bounded) until `count` lines end with `text`.
bool wait_lines(const ServerProcess& server, std::string_view text, size_t count) {
  for (int i = 0; i < 2000; ++i) {
    if (lines_ending_with(server, text) >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Bookmarks a client sends, through BEGIN and through RUN, are checked and
// logged, never refused: one COMMIT answered is validated and not ahead of
// the store, a later one is ahead, malformed and foreign ones are ignored,
// several in one list are each checked and items that are not strings
// skipped. Before the first commit nothing is ahead.
TEST_F(SessionProcessTest, BookmarksAreCheckedAndNeverRefused) {
  start({}, {"SKELVORN_LOG=info,skelvorn_server::connection=debug"});
  Client c(port);
  c.logon(BoltMap{});
  enum class Via : uint8_t { Begin, Run };
  const auto send = [&](Via via, BoltList bookmarks) {
    if (via == Via::Begin) {
      EXPECT_EQ(c.request(bolt::session::kBeginTag, {BoltMap{{"bookmarks", std::move(bookmarks)}}}).tag,
                bolt::wire::kSuccessTag);
      EXPECT_EQ(c.request(bolt::session::kRollbackTag).tag, bolt::wire::kSuccessTag);
    } else {
      EXPECT_EQ(c.request(bolt::session::kRunTag,
                          {"RETURN 1", BoltMap{}, BoltMap{{"bookmarks", std::move(bookmarks)}}})
                    .tag,
                bolt::wire::kSuccessTag);
      EXPECT_EQ(c.pull().second.tag, bolt::wire::kSuccessTag);
    }
  };
  const std::string far = "FB:99999999999999:0";
  for (const Via via : {Via::Begin, Via::Run}) {
    SCOPED_TRACE(via == Via::Begin ? "BEGIN, before any commit" : "RUN, before any commit");
    const size_t before = lines_ending_with(*server, "bookmark validated: " + far);
    send(via, BoltList{far});
    EXPECT_TRUE(wait_lines(*server, "bookmark validated: " + far, before + 1));
  }
  EXPECT_FALSE(server->logged("is ahead of store")) << "an empty store has no commit to be behind";

  ASSERT_EQ(c.request(bolt::session::kBeginTag, {BoltMap{}}).tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(c.run("CREATE (:B)").tag, bolt::wire::kSuccessTag);
  c.pull();
  const Answer committed = c.request(bolt::session::kCommitTag);
  ASSERT_EQ(committed.tag, bolt::wire::kSuccessTag);
  const BoltValue bookmark = committed.get("bookmark");
  const std::string* own = bookmark.as_string();
  ASSERT_NE(own, nullptr);
  EXPECT_THAT(committed.keys(), ElementsAre("bookmark", "db"));

  const std::string ahead = "bookmark " + far + " (ts=HybridTimestamp { physical: 99999999999999";
  const struct {
    BoltList bookmarks;
    std::vector<std::string> lines;
  } cases[] = {
      {{*own}, {"bookmark validated: " + *own}},
      {{far}, {"bookmark validated: " + far}},
      {{"FB:+99999999999998:+1"}, {"bookmark validated: FB:+99999999999998:+1"}},
      {{"FB:12"}, {"malformed bookmark ignored: FB:12"}},
      {{"FB:12:"}, {"malformed bookmark ignored: FB:12:"}},
      {{"FB:-1:0"}, {"malformed bookmark ignored: FB:-1:0"}},
      {{"FB:1:2:3"}, {"malformed bookmark ignored: FB:1:2:3"}},
      {{"FB:18446744073709551616:0"}, {"malformed bookmark ignored: FB:18446744073709551616:0"}},
      {{"other:format:42"}, {"ignoring non-skelvorn bookmark: other:format:42"}},
      {{*own, "FB:x", int64_t{5}, BoltValue(), "foreign"},
       {"bookmark validated: " + *own, "malformed bookmark ignored: FB:x",
        "ignoring non-skelvorn bookmark: foreign"}},
  };
  for (const Via via : {Via::Begin, Via::Run}) {
    for (const auto& b : cases) {
      SCOPED_TRACE(
          fmt::format("{} {}", via == Via::Begin ? "BEGIN" : "RUN", BoltValue(b.bookmarks).debug_string()));
      std::vector<size_t> before;
      for (const std::string& line : b.lines) before.push_back(lines_ending_with(*server, line));
      send(via, b.bookmarks);
      for (size_t i = 0; i < b.lines.size(); ++i) {
        EXPECT_TRUE(wait_lines(*server, b.lines[i], before[i] + 1)) << b.lines[i];
      }
      if (b.bookmarks.front() == BoltValue(far)) {
        EXPECT_TRUE(server->wait_logged(ahead));
      }
    }
  }
  EXPECT_FALSE(server->logged("bookmark " + *own + " (ts=")) << "our own bookmark is never ahead";
}

// The final SUCCESS of a result, keys in order: the three first, the
// counters that are not zero under their dashed keys and again under
// "stats", the timings, "db", the session's latest bookmark outside a
// transaction, "profile", "contains_updates".
TEST_F(SessionProcessTest, TheSummaryKeysInOrder) {
  start();
  Client c(port);
  c.logon(BoltMap{});
  const std::vector<std::string> timings{"parsing_time", "planning_time", "plan_execution_time", "db"};
  const auto keys = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), timings.begin(), timings.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const auto summary_of = [&](const std::string& query) {
    const Answer run = c.run(query);
    EXPECT_EQ(run.tag, bolt::wire::kSuccessTag) << query << ": " << run.get("message").debug_string();
    auto [rows, summary] = c.pull();
    EXPECT_EQ(summary.tag, bolt::wire::kSuccessTag) << query;
    EXPECT_EQ(summary.get("db"), run.get("db")) << query;
    return summary;
  };

  const Answer read = summary_of("RETURN 1 AS one");
  EXPECT_EQ(read.keys(), keys({"has_more", "t_last", "type"}, {})) << "a session that never committed";
  EXPECT_EQ(read.get("type"), BoltValue("r"));
  EXPECT_NE(read.get("t_last").as_int(), nullptr);
  for (const char* timing : {"parsing_time", "planning_time", "plan_execution_time"})
    EXPECT_NE(read.get(timing).as_float(), nullptr) << timing;

  const Answer wrote = summary_of("CREATE ({x: 1}), ({x: 2, y: 3})");
  EXPECT_EQ(wrote.keys(), keys({"has_more", "t_last", "type", "nodes-created", "properties-set", "stats"},
                               {"bookmark", "contains_updates"}));
  EXPECT_EQ(wrote.get("nodes-created"), BoltValue(int64_t{2}));
  EXPECT_EQ(wrote.get("properties-set"), BoltValue(int64_t{3}));
  EXPECT_EQ(wrote.get("stats"),
            BoltValue(BoltMap{{"nodes-created", int64_t{2}}, {"properties-set", int64_t{3}}}));
  EXPECT_EQ(wrote.get("contains_updates"), BoltValue(true));
  const BoltValue first_bookmark = wrote.get("bookmark");
  ASSERT_NE(first_bookmark.as_string(), nullptr);

  // Every later auto-commit summary carries the latest bookmark, reads too;
  // inside a transaction none does.
  const Answer after = summary_of("MATCH (n) RETURN count(n)");
  EXPECT_EQ(after.keys(), keys({"has_more", "t_last", "type"}, {"bookmark"}));
  EXPECT_EQ(after.get("bookmark"), first_bookmark);
  ASSERT_EQ(c.request(bolt::session::kBeginTag, {BoltMap{}}).tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(summary_of("MATCH (n) RETURN count(n)").keys(), keys({"has_more", "t_last", "type"}, {}));
  EXPECT_EQ(summary_of("CREATE ()").keys(),
            keys({"has_more", "t_last", "type", "nodes-created", "stats"}, {"contains_updates"}));
  const Answer committed = c.request(bolt::session::kCommitTag);
  ASSERT_EQ(committed.tag, bolt::wire::kSuccessTag);
  EXPECT_NE(committed.get("bookmark"), first_bookmark);
  EXPECT_EQ(summary_of("RETURN 1").get("bookmark"), committed.get("bookmark"));

  const Answer profiled = summary_of("PROFILE CREATE ({x: 5})");
  EXPECT_EQ(profiled.keys(), keys({"has_more", "t_last", "type", "nodes-created", "properties-set", "stats"},
                                  {"bookmark", "profile", "contains_updates"}));

  // A DISCARD that ends a result answers "has_more" and the counters under
  // "stats" only, for a write; for a read "has_more" alone.
  ASSERT_EQ(c.run("UNWIND range(1, 3) AS i CREATE ({i: i}) RETURN i").tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(c.pull(BoltMap{{"n", int64_t{1}}}).first.size(), 1u);
  const Answer discarded = c.request(bolt::session::kDiscardTag, {BoltMap{}});
  EXPECT_THAT(discarded.keys(), ElementsAre("has_more", "stats"));
  EXPECT_EQ(discarded.get("stats"),
            BoltValue(BoltMap{{"nodes-created", int64_t{3}}, {"properties-set", int64_t{3}}}));
  ASSERT_EQ(c.run("UNWIND range(1, 3) AS i RETURN i").tag, bolt::wire::kSuccessTag);
  EXPECT_THAT(c.request(bolt::session::kDiscardTag, {BoltMap{}}).keys(), ElementsAre("has_more"));
}

// The notifications of a RUN reach exactly one summary: the next PULL that
// finishes a result, on either road (all rows at once streamed, or in
// slices), also a result of a later RUN that raised none itself; never a
// has_more answer, never DISCARD, never a second summary.
TEST_F(SessionProcessTest, NotificationsAreDeliveredByOneSummary) {
  start();
  Client c(port);
  c.logon(BoltMap{});
  ASSERT_EQ(c.run("CREATE (), ()").tag, bolt::wire::kSuccessTag);
  c.pull();
  const std::string cartesian = "MATCH (a) MATCH (b) RETURN a";
  // What a cartesian product's warning carries besides its title and
  // description (the notification's own texts); no position.
  const BoltMap fixed{{"code", "Neo.ClientNotification.Statement.CartesianProductWarning"},
                      {"severity", "WARNING"},
                      {"category", "PERFORMANCE"},
                      {"diagnostic_record", BoltMap{{"OPERATION", ""},
                                                    {"OPERATION_CODE", "0"},
                                                    {"CURRENT_SCHEMA", "/"},
                                                    {"_status_parameters", BoltMap{}},
                                                    {"_severity", "WARNING"},
                                                    {"_classification", "PERFORMANCE"}}}};
  // The keys of a delivered list, none when there is no list.
  const auto delivered = [&](const Answer& summary) -> std::optional<std::vector<std::string>> {
    const BoltValue list = summary.get("notifications");
    if (list.as_list() == nullptr) return std::nullopt;
    std::vector<std::string> out;
    for (const BoltValue& n : *list.as_list()) {
      const BoltMap* map = n.as_map();
      if (map == nullptr) return std::vector<std::string>{"<not a map>"};
      for (const auto& [k, v] : *map) {
        out.push_back(k);
        for (const auto& [fk, fv] : fixed) {
          if (fk == k) {
            EXPECT_EQ(v, fv) << k;
          }
        }
      }
    }
    return out;
  };
  const std::vector<std::string> one_warning{"code",     "title",    "description",
                                             "severity", "category", "diagnostic_record"};

  // In slices: the has_more answers carry none, the summary all of them.
  ASSERT_EQ(c.run(cartesian).tag, bolt::wire::kSuccessTag);
  auto [first, more] = c.pull(BoltMap{{"n", int64_t{1}}});
  EXPECT_THAT(more.keys(), ElementsAre("has_more"));
  auto [rest, summary] = c.pull();
  EXPECT_EQ(first.size() + rest.size(), 4u);
  EXPECT_EQ(summary.keys().back(), "notifications");
  EXPECT_EQ(delivered(summary), one_warning);
  ASSERT_EQ(c.run("MATCH (a) RETURN a").tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(delivered(c.pull().second), std::nullopt) << "delivered once";

  // Streamed whole.
  ASSERT_EQ(c.run(cartesian).tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(delivered(c.pull().second), one_warning);
  ASSERT_EQ(c.run("RETURN 1").tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(delivered(c.pull().second), std::nullopt);

  // DISCARD leaves them for the next PULL that finishes a result: here the
  // result of a later statement the session answers itself (which raises
  // none and keeps what is pending).
  const Answer raised = c.run(cartesian);
  ASSERT_EQ(raised.tag, bolt::wire::kSuccessTag);
  ASSERT_EQ(c.run("SHOW INDEX INFO").tag, bolt::wire::kSuccessTag);
  const Answer discarded = c.request(bolt::session::kDiscardTag, {BoltMap{{"qid", raised.get("qid")}}});
  EXPECT_THAT(discarded.keys(), ElementsAre("has_more"));
  EXPECT_EQ(delivered(c.pull().second), one_warning);
  ASSERT_EQ(c.run("RETURN 1").tag, bolt::wire::kSuccessTag);
  EXPECT_EQ(delivered(c.pull().second), std::nullopt);
}

// A transaction ended without COMMIT leaves the database as it was and
// frees the writer at once: ROLLBACK, RESET, a dropped connection, and a
// timeout followed by RESET. While a transaction holds the writer, another
// write waits no longer than its own timeout.
TEST_F(SessionProcessTest, ATransactionEndedWithoutCommitChangesNothing) {
  start();
  Client other(port);
  other.logon(BoltMap{});
  const auto count = [&](const std::string& label) {
    const Answer run = other.run("MATCH (n:" + label + ") RETURN count(n)");
    EXPECT_EQ(run.tag, bolt::wire::kSuccessTag);
    auto [rows, end] = other.pull();
    return rows.size() == 1 && rows[0].as_list() != nullptr ? *rows[0].as_list()->front().as_int() : -1;
  };
  enum class How : uint8_t { Rollback, Reset, Drop, Timeout };
  for (const How how : {How::Rollback, How::Reset, How::Drop, How::Timeout}) {
    SCOPED_TRACE(static_cast<int>(how));
    auto c = std::make_unique<Client>(port);
    c->logon(BoltMap{});
    BoltMap begin;
    // Long enough for BEGIN, RUN and PULL on a loaded machine: the bound
    // counts wall time from BEGIN.
    if (how == How::Timeout) begin.emplace_back("tx_timeout", int64_t{3000});
    ASSERT_EQ(c->request(bolt::session::kBeginTag, {begin}).tag, bolt::wire::kSuccessTag);
    ASSERT_EQ(c->run("CREATE (:Gone)").tag, bolt::wire::kSuccessTag);
    ASSERT_EQ(c->pull().second.tag, bolt::wire::kSuccessTag);
    if (how == How::Rollback) {
      // The writer is held: a write of another session waits its own
      // timeout, then fails as a transient error.
      const Answer blocked = other.request(
          bolt::session::kRunTag, {"CREATE (:Blocked)", BoltMap{}, BoltMap{{"tx_timeout", int64_t{200}}}});
      EXPECT_EQ(blocked.tag, bolt::wire::kFailureTag);
      EXPECT_THAT(*blocked.get("code").as_string(), ::testing::StartsWith("Neo.TransientError."));
      EXPECT_EQ(other.request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
      EXPECT_EQ(c->request(bolt::session::kRollbackTag).tag, bolt::wire::kSuccessTag);
    } else if (how == How::Reset) {
      EXPECT_EQ(c->request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
    } else if (how == How::Drop) {
      c.reset();
    } else {
      const Answer slow = c->run("UNWIND range(1, 100000) AS a UNWIND range(1, 100000) AS b RETURN count(*)");
      const Answer failed = slow.tag == bolt::wire::kFailureTag ? slow : c->pull().second;
      EXPECT_EQ(failed.get("code"), BoltValue("Neo.TransientError.Transaction.TransactionTimedOut"))
          << failed.get("code").debug_string() << " " << failed.get("message").debug_string();
      EXPECT_EQ(c->request(bolt::session::kCommitTag).tag, bolt::wire::kIgnoredTag) << "never committed";
      EXPECT_EQ(c->request(bolt::session::kResetTag).tag, bolt::wire::kSuccessTag);
    }
    // The writer is free (a dropped connection frees it once the server
    // sees the close; the write waits for that a bounded time).
    ASSERT_EQ(other.run("CREATE (:Kept)").tag, bolt::wire::kSuccessTag);
    other.pull();
    EXPECT_EQ(count("Gone"), 0);
  }
  EXPECT_EQ(count("Kept"), 4);
  EXPECT_EQ(count("Blocked"), 0);
}

// A transaction timeout of any size is taken in BEGIN and in RUN: one too
// large for nanoseconds is bounded, not multiplied past the int64 range (the
// transaction timed out at once, or the sanitized program stopped); zero and
// negative ones are ignored.
TEST_F(SessionProcessTest, AnyTransactionTimeoutIsTakenWithoutOverflow) {
  start();
  const int64_t timeouts[] = {
      1500,
      10'000'000'000'000,  // 10^13 ms
      int64_t{1} << 62,
      std::numeric_limits<int64_t>::max(),
      0,
      -1,
      std::numeric_limits<int64_t>::min(),
  };
  Client c(port);
  c.hello();
  ASSERT_EQ(c.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
  for (const int64_t timeout : timeouts) {
    SCOPED_TRACE(timeout);
    const BoltMap extra{{"tx_timeout", timeout}};
    // An explicit transaction that reads and writes over several requests.
    ASSERT_EQ(c.request(bolt::session::kBeginTag, {extra}).tag, bolt::wire::kSuccessTag);
    ASSERT_EQ(c.run("UNWIND range(1, 3) AS i RETURN i").tag, bolt::wire::kSuccessTag);
    EXPECT_EQ(c.pull().first.size(), 3u);
    const Answer created = c.run("CREATE (:Timed {t: $t})", BoltMap{{"t", timeout}});
    EXPECT_EQ(created.tag, bolt::wire::kSuccessTag) << created.get("message").debug_string();
    c.pull();
    EXPECT_EQ(c.request(bolt::session::kCommitTag).tag, bolt::wire::kSuccessTag);
    // Auto-commit: a write at RUN, a read at PULL.
    EXPECT_EQ(c.request(bolt::session::kRunTag, {"CREATE (:Auto)", BoltMap{}, extra}).tag,
              bolt::wire::kSuccessTag);
    c.pull();
    EXPECT_EQ(
        c.request(bolt::session::kRunTag, {"MATCH (n:Auto) RETURN count(n) AS n", BoltMap{}, extra}).tag,
        bolt::wire::kSuccessTag);
    const auto [rows, summary] = c.pull();
    EXPECT_EQ(summary.tag, bolt::wire::kSuccessTag) << summary.get("message").debug_string();
    EXPECT_EQ(rows.size(), 1u);
  }
  ASSERT_EQ(c.run("MATCH (n:Timed) RETURN count(n) AS n").tag, bolt::wire::kSuccessTag);
  const auto rows = c.pull().first;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].debug_string(),
            BoltValue(BoltList{static_cast<int64_t>(std::size(timeouts))}).debug_string());
}

// A query stops when its client goes, and a query still running when the
// server is told to stop stops then, instead of holding the save. Each query
// would count for days otherwise.
TEST_F(SessionProcessTest, AQueryStopsWhenItsClientGoesAndWhenTheServerStops) {
  start();
  constexpr std::string_view kEndless =
      "UNWIND range(1, 1000000) AS a UNWIND range(1, 1000000) AS b RETURN count(*) AS n";
  const auto start_endless = [&](Client& c) {
    EXPECT_EQ(c.hello().tag, bolt::wire::kSuccessTag);
    EXPECT_EQ(c.logon(BoltMap{}).tag, bolt::wire::kSuccessTag);
    EXPECT_EQ(c.run(std::string(kEndless)).tag, bolt::wire::kSuccessTag);
    EXPECT_TRUE(
        c.raw().send_message(BoltValue::structure(bolt::session::kPullTag, {BoltMap{{"n", int64_t{-1}}}})));
  };
  {
    Client gone(port);
    start_endless(gone);
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(server->wait_logged("query stopped: its client went away")) << server->out();

  Client waiting(port);
  start_endless(waiting);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server->stop(SIGINT, 60s), 0) << server->out() << server->err();
  EXPECT_TRUE(server->logged("Ctrl+C received, shutting down gracefully")) << server->out();
  // Its client is told the server stops (transient: try again later), not
  // that the query ran out of time.
  const Answer stopped = waiting.next();
  EXPECT_EQ(stopped.tag, bolt::wire::kFailureTag);
  EXPECT_EQ(stopped.get("code"), BoltValue("Neo.TransientError.General.DatabaseUnavailable"));
  EXPECT_EQ(stopped.get("message"), BoltValue("query cancelled: the server is shutting down"));
}

}  // namespace
}  // namespace server::tests::bolt_session_process_test
