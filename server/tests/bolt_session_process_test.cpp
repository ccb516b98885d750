// The Bolt session in the running skelvorn program, talked to with raw
// bytes: the exact keys of RUN's and PULL's answers, sign-in with and
// without users, a failure followed by RESET and reuse of the connection,
// and what the debug log shows of a RUN (never a parameter's value).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
  std::pair<std::vector<BoltValue>, Answer> pull() {
    Answer a = request(connection::kPullTag, {BoltMap{{"n", int64_t{-1}}}});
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
                                  "off",      "--data",      dir.file("data")};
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

}  // namespace
}  // namespace server
