// The skelvorn program, started as a process on 127.0.0.1 with an ephemeral
// Bolt port and talked to with raw bytes: the handshake table, the message
// size limit, the idle timeout, the connection limit, the allowlist, start-up
// in each data mode with its banner and failures, the save at SIGINT and
// SIGTERM, a kill -9 in the middle of a save, and the HTTP API served
// beside Bolt with its relays to a stand-in online service.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/platform/sanitizers.h"
#include "core/storage/database.h"
#include "core/tests/temp_dir.h"
#include "server/auth/auth_catalog.h"
#include "server/bolt/session/map_request.h"
#include "server/outbound/tests/stub_service.h"
#include "server/tests/raw_client.h"
#include "server/tests/server_process.h"

namespace server::tests::server_process_test {
namespace {

using bolt::wire::BoltList;
using bolt::wire::BoltMap;
using bolt::wire::BoltValue;
using core::storage::Database;
using core::storage::FileSystem;
using ::testing::HasSubstr;
using testing_support::Bytes;
using testing_support::proposals;
using testing_support::RawClient;
using testing_support::ServerProcess;
using namespace std::chrono_literals;

constexpr size_t kMaxMessage = 16'777'216;

// A database file of `nodes` nodes labelled N, with `catalog` as its blob.
void write_database(const std::string& path, int nodes, std::span<const uint8_t> catalog = {}) {
  core::graph::GraphStore g;
  for (int i = 0; i < nodes; ++i) ASSERT_TRUE(g.create_node(std::vector<std::string_view>{"N"}, {}));
  ASSERT_TRUE(Database::create(FileSystem::platform(), path, g, catalog));
}

// The node count and catalog of the database file at `path`.
std::pair<uint64_t, std::vector<uint8_t>> read_database(const std::string& path) {
  auto opened = Database::read_for_load(FileSystem::platform(), path);
  EXPECT_TRUE(opened);
  if (!opened) return {};
  auto db = Database::load(FileSystem::platform(), path, std::move(opened->data), std::move(opened->files));
  EXPECT_TRUE(db);
  if (!db) return {};
  auto parts = Database::into_parts(std::move(*db));
  return {parts.store.node_count(), std::move(parts.aux_blob)};
}

// A RUN whose whole message is `size` bytes: its query text fills it.
Bytes run_message_of_size(size_t size) {
  const size_t text = size - 9;  // B3 10, D2 and 4 length bytes, two empty maps
  Bytes m{0xB3,
          0x10,
          0xD2,
          static_cast<uint8_t>(text >> 24),
          static_cast<uint8_t>(text >> 16),
          static_cast<uint8_t>(text >> 8),
          static_cast<uint8_t>(text)};
  m.resize(m.size() + text, 'x');
  m.push_back(0xA0);
  m.push_back(0xA0);
  Bytes framed;
  bolt::wire::append_chunked(framed, m);
  return framed;
}

// A RUN of exactly `size` bytes whose statement is cheap to plan (RETURN
// size($p) AS n), the text of $p filling the message; that text's length
// with it.
std::pair<Bytes, int64_t> run_with_parameter_of_size(size_t size) {
  const auto run = [](size_t text) {
    return BoltValue::structure(
        bolt::session::kRunTag,
        {BoltValue("RETURN size($p) AS n"), BoltValue(BoltMap{{"p", BoltValue(std::string(text, 'p'))}}),
         BoltValue(BoltMap{})});
  };
  Bytes encoded;
  bolt::wire::encode_value(encoded, run(0));
  // The empty text's head is one byte, that of a text of 64 KiB or more five.
  const size_t text = size - (encoded.size() - 1 + 5);
  encoded.clear();
  bolt::wire::encode_value(encoded, run(text));
  EXPECT_EQ(encoded.size(), size);
  Bytes framed;
  bolt::wire::append_chunked(framed, encoded);
  return {std::move(framed), static_cast<int64_t>(text)};
}

BoltValue hello() {
  return BoltValue::structure(bolt::session::kHelloTag,
                              {BoltValue(BoltMap{{"user_agent", BoltValue("raw/1")}})});
}

// The tag and "code" of a response.
std::pair<int, std::string> tag_and_code(const std::optional<BoltValue>& response) {
  if (!response || !response->as_structure()) return {-1, ""};
  const auto& s = *response->as_structure();
  std::string code;
  if (!s.fields.empty() && s.fields[0].as_map())
    for (const auto& [key, value] : *s.fields[0].as_map())
      if (key == "code" && value.as_string()) code = *value.as_string();
  return {s.tag, code};
}

// The text under `key` in a response's metadata ("" when absent).
std::string field_text(const std::optional<BoltValue>& response, std::string_view key) {
  if (!response || !response->as_structure()) return "";
  const auto& s = *response->as_structure();
  if (!s.fields.empty() && s.fields[0].as_map())
    for (const auto& [k, value] : *s.fields[0].as_map())
      if (k == key && value.as_string()) return *value.as_string();
  return "";
}

// A second loopback address: a client of its own address to the server.
constexpr const char* kOtherAddress = "127.0.0.2";

// HELLO and LOGON (the program runs without users here); true when both
// succeeded.
bool sign_in(RawClient& client) {
  if (!client.send_message(hello())) return false;
  if (tag_and_code(client.read_message()).first != 0x70) return false;
  if (!client.send_message(BoltValue::structure(bolt::session::kLogonTag, {BoltValue(BoltMap{})})))
    return false;
  return tag_and_code(client.read_message()).first == 0x70;
}

// RUN and PULL of RETURN 1 on a signed-in connection; true when both
// succeeded.
bool answers_a_query(RawClient& client) {
  if (!client.send_message(
          BoltValue::structure(bolt::session::kRunTag,
                               {BoltValue("RETURN 1 AS one"), BoltValue(BoltMap{}), BoltValue(BoltMap{})})))
    return false;
  if (!client.send_message(
          BoltValue::structure(bolt::session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})})))
    return false;
  if (tag_and_code(client.read_message()).first != 0x70) return false;
  if (tag_and_code(client.read_message()).first != 0x71) return false;  // the record
  return tag_and_code(client.read_message()).first == 0x70;
}

// The HTTP port the banner of `out` names.
uint16_t http_port_of(const std::string& out) {
  const size_t at = out.find("\n  HTTP       127.0.0.1:");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? 0 : static_cast<uint16_t>(std::stoi(out.substr(at + 24)));
}

// Sends `method path` (with a JSON body unless it is a GET) and returns the
// whole answer, read until the server closes.
std::string http_exchange(uint16_t port, std::string_view method, std::string_view path,
                          std::string_view body = "", std::string_view extra_headers = "") {
  std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{}", method, path, extra_headers);
  if (method != "GET")
    request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  request += "\r\n";
  request += body;
  RawClient client(port);
  EXPECT_TRUE(client.send(Bytes(request.begin(), request.end())));
  Bytes answer;
  EXPECT_EQ(client.watch(20s, &answer), RawClient::End::Closed);
  return std::string(answer.begin(), answer.end());
}

class ProcessTest : public ::testing::Test {
 protected:
  // A server on an ephemeral port with HTTP off; `extra` arguments and
  // environment entries added.
  std::unique_ptr<ServerProcess> start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
                                       std::string tag = "server") {
    std::vector<std::string> args;
    const auto unless_given = [&](const std::string& option, const std::string& value) {
      if (std::find(extra.begin(), extra.end(), option) != extra.end()) return;
      args.push_back(option);
      args.push_back(value);
    };
    unless_given("--listen", "127.0.0.1:0");
    unless_given("--http-listen", "off");
    unless_given("--data", dir.file("data"));
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<ServerProcess>(ServerProcess::Options{args, env, dir.path(), tag});
  }
  std::unique_ptr<ServerProcess> start_ready(std::vector<std::string> extra = {},
                                             std::vector<std::string> env = {}, std::string tag = "server") {
    auto p = start(std::move(extra), std::move(env), std::move(tag));
    port = p->wait_ready().value_or(0);
    EXPECT_NE(port, 0) << p->out() << p->err();
    return p;
  }

  core::testing_support::TempDir dir;
  uint16_t port = 0;
};

// The handshake table and the size limit, on one running program.
TEST_F(ProcessTest, HandshakesAndTheMessageSizeLimit) {
  auto server = start_ready({}, {"SKELVORN_LOG=info,skelvorn_server::connection=debug"});
  struct Case {
    std::array<uint8_t, 16> offered;
    Bytes reply;
  };
  const Bytes none{0, 0, 0, 0};
  const std::vector<Case> cases = {
      {proposals({{0, 0, 8, 5}}), {0, 0, 8, 5}},
      {proposals({{0, 7, 8, 5}}), {0, 0, 8, 5}},
      {proposals({{0, 3, 10, 5}}), {0, 0, 8, 5}},
      {proposals({{0, 0, 0, 6}, {0, 0, 4, 5}}), {0, 0, 0, 6}},
      {proposals({{0, 0, 1, 6}, {0, 0, 4, 5}}), {0, 0, 4, 5}},
      {proposals({{0, 0, 4, 5}, {0, 0, 0, 6}}), {0, 0, 4, 5}},
      {proposals({{0xFF, 0, 4, 5}}), {0, 0, 4, 5}},
      {proposals({{0, 1, 10, 5}}), none},
      {proposals({}), none},
  };
  for (const Case& c : cases) {
    RawClient client(port);
    EXPECT_EQ(client.handshake(c.offered), c.reply);
    if (c.reply == none) {
      EXPECT_EQ(client.watch(10s), RawClient::End::Closed);
    } else {
      ASSERT_TRUE(client.send_message(hello()));
      const std::optional<BoltValue> answer = client.read_message();
      EXPECT_EQ(tag_and_code(answer), std::make_pair(0x70, std::string()));
      // Drivers that check the agent's prefix and major version connect
      // over every version we speak.
      EXPECT_THAT(field_text(answer, "server"), ::testing::StartsWith("Neo4j/5."));
      EXPECT_THAT(field_text(answer, "server"), ::testing::EndsWith(" compatible; Skelvorn/0.6.7"));
    }
  }
  EXPECT_TRUE(server->wait_logged("handshake error: no supported Bolt version found"));

  {
    RawClient http(port);
    ASSERT_TRUE(http.send(Bytes{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'}));
    Bytes answer;
    EXPECT_EQ(http.watch(10s, &answer), RawClient::End::Closed);
    EXPECT_TRUE(answer.empty());
  }
  // Its line, and those of the errors before sign-in below, are held back
  // by the pace of such lines after the first (bolt_connection_test.cpp
  // has each text).
  { RawClient silent(port); }
  EXPECT_TRUE(server->wait_logged(": connection closed"));

  // Before sign-in a message past 8 KiB closes the connection unanswered,
  // at its first chunk (the rest may never be sent).
  {
    RawClient client(port);
    ASSERT_TRUE(client.handshake_5_8());
    (void)client.send(run_message_of_size(kMaxMessage));
    Bytes after;
    EXPECT_EQ(client.watch(10s, &after), RawClient::End::Closed);
    EXPECT_TRUE(after.empty());
  }
  // After it, exactly the limit is read and answered. A request past it (a
  // 20 MiB parameter, as a driver sends it) is read to its end and answered
  // with a FAILURE naming the limit; what the client pipelined behind it is
  // IGNORED, and RESET brings the connection back.
  {
    RawClient client(port);
    ASSERT_TRUE(client.handshake_5_8());
    ASSERT_TRUE(client.send_message(hello()));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    ASSERT_TRUE(client.send_message(BoltValue::structure(bolt::session::kLogonTag, {BoltValue(BoltMap{})})));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    // Read whole: the text it carries comes back whole in size. The
    // statement is short so that the time goes to the message, not to
    // parsing 16 MiB of query text.
    const auto [message, text] = run_with_parameter_of_size(kMaxMessage);
    ASSERT_TRUE(client.send(message));
    ASSERT_TRUE(client.send_message(
        BoltValue::structure(bolt::session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})})));
    EXPECT_EQ(tag_and_code(client.read_message(60s)).first, 0x70);
    const std::optional<BoltValue> record = client.read_message(60s);
    ASSERT_TRUE(record && record->as_structure() && record->as_structure()->tag == 0x71);
    const BoltList* values = record->as_structure()->fields.at(0).as_list();
    ASSERT_TRUE(values != nullptr && values->size() == 1 && values->front().as_int());
    EXPECT_EQ(*values->front().as_int(), text);
    EXPECT_EQ(tag_and_code(client.read_message(60s)).first, 0x70);
    ASSERT_TRUE(client.send_message(BoltValue::structure(bolt::session::kGoodbyeTag, {})));
    Bytes after;
    EXPECT_EQ(client.watch(10s, &after), RawClient::End::Closed);
    EXPECT_TRUE(after.empty());
  }
  {
    RawClient client(port);
    ASSERT_TRUE(client.handshake_5_8());
    ASSERT_TRUE(client.send_message(hello()));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    ASSERT_TRUE(client.send_message(BoltValue::structure(bolt::session::kLogonTag, {BoltValue(BoltMap{})})));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    const BoltValue big_run = BoltValue::structure(
        bolt::session::kRunTag,
        {BoltValue("RETURN size($p) AS n"), BoltValue(BoltMap{{"p", BoltValue(std::string(20 << 20, 'p'))}}),
         BoltValue(BoltMap{})});
    ASSERT_TRUE(client.send_message(big_run));
    ASSERT_TRUE(client.send_message(
        BoltValue::structure(bolt::session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})})));
    const std::optional<BoltValue> refused = client.read_message(60s);
    EXPECT_EQ(tag_and_code(refused), std::make_pair(0x7F, std::string("Neo.ClientError.Request.Invalid")));
    EXPECT_THAT(field_text(refused, "message"), HasSubstr("maximum size of 16777216 bytes"));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x7E) << "the PULL behind it";
    ASSERT_TRUE(client.send_message(BoltValue::structure(bolt::session::kResetTag, {})));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    ASSERT_TRUE(client.send_message(BoltValue::structure(
        bolt::session::kRunTag, {BoltValue("RETURN 1 AS one"), BoltValue(BoltMap{}), BoltValue(BoltMap{})})));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
  }
  EXPECT_TRUE(server->wait_logged("request exceeds maximum size of 16777216 bytes, refused"));
  EXPECT_TRUE(server->logged("client sent Goodbye"));
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
}

// A client can end connections with a bad message before sign-in (too
// large, not PackStream, no request) as fast as it connects: the line saying
// so is written at most once per 10 s, not once per connection, and counts
// the ones held back.
TEST_F(ProcessTest, ErrorsBeforeSignInAreLoggedAtAPace) {
  const auto framed = [](Bytes message) {
    Bytes out;
    bolt::wire::append_chunked(out, message);
    return out;
  };
  struct Case {
    const char* name;
    Bytes message;
    const char* line;  // the text of each such line
  };
  const Case cases[] = {
      {"oversized", run_message_of_size(64 << 10),
       "read error: protocol error: message before sign-in exceeds 8192 bytes"},
      {"a marker no value has", framed({0xE0}), "PackStream decode error: "},
      {"a structure no request has", framed({0xB0, 0x7F}), "message decode error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_ready();
    const auto started = std::chrono::steady_clock::now();
    constexpr int kClients = 40;
    for (int i = 0; i < kClients; ++i) {
      RawClient client(port);
      ASSERT_TRUE(client.handshake_5_8());
      (void)client.send(c.message);
      EXPECT_EQ(client.watch(10s), RawClient::End::Closed);
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(server->wait_logged(c.line));
    EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
    const std::string out = server->out();
    size_t lines = 0;
    for (size_t at = out.find(c.line); at != std::string::npos; at = out.find(c.line, at + 1)) ++lines;
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2 + static_cast<size_t>(elapsed / 10s)) << out;
  }
}

// A refused sign-in is logged with the name tried and the client's address,
// never with the password.
// A RUN of RETURN size($p) AS n whose $p is `count` lists of 15 tiny
// integers: 16 bytes each on the wire, about 650 once decoded.
Bytes run_with_small_lists(uint32_t count) {
  Bytes m{0xB3, 0x10};
  Bytes query;
  bolt::wire::encode_value(query, BoltValue("RETURN size($p) AS n"));
  m.insert(m.end(), query.begin(), query.end());
  m.insert(m.end(),
           {0xA1, 0x81, 'p', 0xD6, static_cast<uint8_t>(count >> 24), static_cast<uint8_t>(count >> 16),
            static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)});
  for (uint32_t i = 0; i < count; ++i) {
    m.push_back(0x9F);
    m.insert(m.end(), 15, 0x01);
  }
  m.push_back(0xA0);
  Bytes framed;
  bolt::wire::append_chunked(framed, m);
  return framed;
}

// Twelve signed-in clients send at once a request that decodes to far more
// than the memory limit: each is refused its memory as its values are
// built, its connection goes on, and so does the server. A request that
// fits is still served.
TEST_F(ProcessTest, RequestsThatDecodeLargeAreChargedAsTheyAreBuilt) {
  auto server = start_ready({"--memory-limit", "64MB"});
  const Bytes costly = run_with_small_lists(65'536);  // 1 MiB, ~42 MB decoded
  const Bytes pull = [] {
    Bytes encoded;
    bolt::wire::encode_value(
        encoded,
        BoltValue::structure(bolt::session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})}));
    Bytes framed;
    bolt::wire::append_chunked(framed, encoded);
    return framed;
  }();
  std::vector<RawClient> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back(port);
    ASSERT_TRUE(clients.back().handshake_5_8()) << i;
    ASSERT_TRUE(sign_in(clients.back())) << i;
  }
  std::vector<std::pair<int, std::string>> answers(clients.size());
  std::vector<std::thread> senders;
  for (size_t i = 0; i < clients.size(); ++i)
    senders.emplace_back([&, i] {
      RawClient& c = clients[i];
      if (!c.send(costly) || !c.send(pull)) return;
      answers[i] = tag_and_code(c.read_message(120s));
    });
  for (std::thread& t : senders) t.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(answers[i],
              std::make_pair(0x7F, std::string("Neo.TransientError.General.MemoryPoolOutOfMemoryError")))
        << i;
    EXPECT_EQ(tag_and_code(clients[i].read_message()).first, 0x7E) << i;  // the PULL, ignored
    ASSERT_TRUE(clients[i].send_message(BoltValue::structure(bolt::session::kResetTag, {})));
    EXPECT_EQ(tag_and_code(clients[i].read_message()).first, 0x70) << i;
    EXPECT_TRUE(answers_a_query(clients[i])) << i;
  }
  // 1,000 lists of 15 fit: the answer counts them.
  ASSERT_TRUE(clients[0].send(run_with_small_lists(1'000)));
  ASSERT_TRUE(clients[0].send(pull));
  EXPECT_EQ(tag_and_code(clients[0].read_message()).first, 0x70);
  const auto record = clients[0].read_message();
  ASSERT_TRUE(record && record->as_structure() && record->as_structure()->tag == 0x71);
  EXPECT_EQ(record->as_structure()->fields.at(0).as_list()->at(0), BoltValue(int64_t{1'000}));
  EXPECT_EQ(tag_and_code(clients[0].read_message()).first, 0x70);
  EXPECT_TRUE(
      server->wait_logged("bytes refused: its values need more memory: query memory budget exceeded"));
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
}

using core::platform::kSanitized;

// A figure of /proc/<pid>/status in bytes ("VmRSS", "VmHWM"); 0 if unread.
uint64_t status_bytes(pid_t pid, std::string_view key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  return 0;
}

// RUN and PULL of `query` on a signed-in connection, read to the PULL's
// summary; true when every answer was a success or a record.
bool runs_to_its_end(RawClient& client, const std::string& query) {
  if (!client.send_message(BoltValue::structure(
          bolt::session::kRunTag, {BoltValue(query), BoltValue(BoltMap{}), BoltValue(BoltMap{})})) ||
      !client.send_message(
          BoltValue::structure(bolt::session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})})))
    return false;
  if (tag_and_code(client.read_message(600s)).first != 0x70) return false;
  int tag = 0x71;
  while (tag == 0x71) tag = tag_and_code(client.read_message(600s)).first;
  return tag == 0x70;
}

// Eight clients at once each run a query that would take far more than its
// own budget (a quarter of the limit) or run far past its deadline, the
// sort that took the whole machine or ended the process: together they
// would take several times the limit, but all queries draw on one account
// as large as the limit, and an aggregation holds its groups, never its
// rows. Each ends with its memory or timeout error, the server's peak
// resident size stays within 1.5 times the limit, what the queries freed
// goes back to the system once they end, and every connection answers its
// next query.
TEST_F(ProcessTest, ConcurrentHeavyQueriesStayWithinTheMemoryLimitTogether) {
  constexpr uint64_t kLimit = uint64_t{256} << 20;
  struct Case {
    int64_t timeout_ms;  // of each query (the RUN's tx_timeout); 0: none
    std::vector<std::string> setup;
    std::vector<std::string> queries;  // client i runs the (i mod size)th
    std::string code;
  };
  const Case cases[] = {
      {0,
       {},
       {"UNWIND range(1, 2000) AS i RETURN size(collect(range(1, 100000))) AS n",
        "UNWIND range(1, 2000) AS i RETURN i % 7 AS k, collect(DISTINCT [i, range(1, 100000)]) AS n"},
       "Neo.TransientError.General.MemoryPoolOutOfMemoryError"},
      // Three hops over a complete graph of 300 nodes: 7.9 billion paths.
      {2000,
       {"UNWIND range(1, 300) AS i CREATE (:V {i: i})",
        "MATCH (a:V), (b:V) WHERE a <> b CREATE (a)-[:E]->(b)"},
       {"MATCH (a:V)-->(b)-->(c)-->(d) RETURN count(*) AS n",
        "MATCH (a:V)-->(b)-->(c)-->(d) RETURN sum(d.i) AS n"},
       "Neo.TransientError.Transaction.TransactionTimedOut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queries.front());
    // The setup runs without a deadline, however loaded the machine.
    auto server = start_ready({"--memory-limit", "256MB"});
    std::vector<RawClient> clients;
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back(port);
      ASSERT_TRUE(clients.back().handshake_5_8()) << i;
      ASSERT_TRUE(sign_in(clients.back())) << i;
    }
    for (const std::string& setup : c.setup) ASSERT_TRUE(runs_to_its_end(clients[0], setup)) << setup;
    std::vector<std::pair<int, std::string>> answers(clients.size());
    // Whether the failure answered the RUN (the PULL is then ignored) or
    // the PULL (after the RUN's success).
    std::vector<char> run_failed(clients.size(), 1);
    std::vector<std::thread> askers;
    for (size_t i = 0; i < clients.size(); ++i)
      askers.emplace_back([&, i] {
        RawClient& client = clients[i];
        BoltMap extra;
        if (c.timeout_ms > 0) extra.emplace_back("tx_timeout", BoltValue(c.timeout_ms));
        const BoltValue run = BoltValue::structure(
            bolt::session::kRunTag,
            {BoltValue(c.queries[i % c.queries.size()]), BoltValue(BoltMap{}), BoltValue(std::move(extra))});
        if (!client.send_message(run) ||
            !client.send_message(BoltValue::structure(bolt::session::kPullTag,
                                                      {BoltValue(BoltMap{{"n", BoltValue(int64_t{-1})}})})))
          return;
        answers[i] = tag_and_code(client.read_message(600s));
        if (answers[i].first != 0x70) return;
        run_failed[i] = 0;
        answers[i] = tag_and_code(client.read_message(600s));
      });
    for (std::thread& t : askers) t.join();
    const uint64_t peak = status_bytes(server->pid(), "VmHWM");
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_EQ(answers[i], std::make_pair(0x7F, c.code)) << i;
    if (!kSanitized) {
      EXPECT_LE(peak, kLimit * 3 / 2) << "peak resident " << (peak >> 20) << " MiB";
      // Freed pages go back a moment after the queries' contexts go.
      uint64_t resident = status_bytes(server->pid(), "VmRSS");
      for (int i = 0; i < 600 && resident > kLimit / 2; ++i) {
        std::this_thread::sleep_for(100ms);
        resident = status_bytes(server->pid(), "VmRSS");
      }
      EXPECT_LE(resident, kLimit / 2) << "resident " << (resident >> 20) << " MiB after the queries";
    }
    for (size_t i = 0; i < clients.size(); ++i) {
      if (run_failed[i] != 0) {
        EXPECT_EQ(tag_and_code(clients[i].read_message()).first, 0x7E) << i;  // the PULL, ignored
      }
      ASSERT_TRUE(clients[i].send_message(BoltValue::structure(bolt::session::kResetTag, {})));
      EXPECT_EQ(tag_and_code(clients[i].read_message()).first, 0x70) << i;
      EXPECT_TRUE(answers_a_query(clients[i])) << i;
    }
    EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
  }
}

TEST_F(ProcessTest, FailedSignInsAreLoggedWithoutThePassword) {
  auto server = start_ready({"--auth", "admin:right-pw"});
  const std::string password = "wr0ng-pa55word";
  for (const std::string& user : {std::string("admin"), std::string("nobody\nforged line")}) {
    RawClient client(port);
    ASSERT_TRUE(client.handshake_5_8());
    ASSERT_TRUE(client.send_message(hello()));
    EXPECT_EQ(tag_and_code(client.read_message()).first, 0x70);
    ASSERT_TRUE(client.send_message(BoltValue::structure(
        bolt::session::kLogonTag, {BoltValue(BoltMap{{"scheme", BoltValue("basic")},
                                                     {"principal", BoltValue(user)},
                                                     {"credentials", BoltValue(password)}})})));
    EXPECT_EQ(tag_and_code(client.read_message()),
              std::make_pair(0x7F, std::string("Neo.ClientError.Security.Unauthorized")));
  }
  EXPECT_TRUE(server->wait_logged("failed sign-in of user \"admin\" from 127.0.0.1:"));
  EXPECT_TRUE(server->wait_logged("failed sign-in of user \"nobody\\nforged line\" from 127.0.0.1:"));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  EXPECT_FALSE(server->logged(password));
  EXPECT_FALSE(server->logged("\nforged line"));
}

TEST_F(ProcessTest, TheIdleTimeoutBoundsTheHandshakeAndEachMessage) {
  // A NOOP every 100 ms keeps a connection for over its 1.5 s; the margin
  // is for a loaded machine, where a 100 ms sleep can take several times that.
  auto server = start_ready({}, {"SKELVORN_BOLT_IDLE_TIMEOUT_MS=1500"});
  RawClient silent(port);
  RawClient idle(port);
  ASSERT_TRUE(idle.handshake_5_8());
  RawClient kept(port);
  ASSERT_TRUE(kept.handshake_5_8());
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(kept.send(Bytes{0, 0}));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(silent.watch(5s), RawClient::End::Closed);
  EXPECT_EQ(idle.watch(5s), RawClient::End::Closed);
  ASSERT_TRUE(kept.send_message(hello()));
  EXPECT_EQ(tag_and_code(kept.read_message()).first, 0x70);
  EXPECT_TRUE(server->logged("handshake error: no handshake within 1s"));
  EXPECT_TRUE(server->logged("idle timeout (1s), closing connection"));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// 256 connections at once (all of one address, which may hold them all
// here). One that has not signed in gives its place to a newcomer of any
// address; once all have signed in, the next is refused until one of them
// ends.
TEST_F(ProcessTest, TheConnectionLimit) {
  auto server = start_ready({"--connections-per-ip", "256"});
  std::vector<RawClient> open;
  for (int i = 0; i < 255; ++i) {
    open.emplace_back(port);
    ASSERT_TRUE(open.back().handshake_5_8()) << i;
    ASSERT_TRUE(sign_in(open.back())) << i;
  }
  // Opened last, so that the 30 s given to sign in cannot end it first.
  RawClient anonymous(port);
  ASSERT_TRUE(anonymous.handshake_5_8());
  const uint16_t anonymous_port = anonymous.local_port();
  RawClient newcomer(port, kOtherAddress);
  ASSERT_TRUE(newcomer.handshake_5_8());
  EXPECT_EQ(anonymous.watch(30s), RawClient::End::Closed);
  EXPECT_TRUE(
      server->wait_logged("connection limit reached: closing 127.0.0.1:" + std::to_string(anonymous_port) +
                          ", which has not signed in, for a newcomer"));
  ASSERT_TRUE(sign_in(newcomer));
  open.push_back(std::move(newcomer));
  {
    RawClient refused(port, kOtherAddress);
    Bytes answer;
    EXPECT_EQ(refused.watch(10s, &answer), RawClient::End::Closed);
    EXPECT_TRUE(answer.empty());
  }
  EXPECT_TRUE(server->wait_logged("max connections reached (256), rejecting 127.0.0.2:"));
  for (RawClient& c : open) ASSERT_TRUE(answers_a_query(c));
  open.front().close();
  // Admitted again once that connection's task has ended.
  bool admitted = false;
  for (int attempt = 0; attempt < 200 && !admitted; ++attempt) {
    RawClient again(port);
    admitted = again.handshake_5_8();
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
}

// At its address's share a newcomer takes the place of the oldest
// connection that has not signed in (silent since it connected, past the
// handshake only, or signed off again); signed-in ones keep theirs.
TEST_F(ProcessTest, AConnectionThatHasNotSignedInYieldsItsPlace) {
  auto server = start_ready({"--connections-per-ip", "3"});
  // A newcomer that came before the server marked a connection as one that
  // may yield is refused: the next one is served.
  const auto served_newcomer = [&] {
    for (int attempt = 0; attempt < 200; ++attempt) {
      RawClient c(port);
      if (c.handshake_5_8()) return c;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no newcomer was served";
    return RawClient(port);
  };
  // Older than all, but of another address: never closed for these.
  RawClient elsewhere(port, kOtherAddress);
  ASSERT_TRUE(elsewhere.handshake_5_8());
  RawClient kept(port);
  ASSERT_TRUE(kept.handshake_5_8());
  ASSERT_TRUE(sign_in(kept));
  RawClient anonymous(port);
  ASSERT_TRUE(anonymous.handshake_5_8());
  RawClient silent(port);
  // Each of these three is closed for a newcomer, not by its own deadline.
  const std::vector<uint16_t> yielding{anonymous.local_port(), silent.local_port(), kept.local_port()};

  RawClient first = served_newcomer();
  EXPECT_EQ(anonymous.watch(30s), RawClient::End::Closed);
  ASSERT_TRUE(sign_in(first));
  RawClient second = served_newcomer();
  EXPECT_EQ(silent.watch(30s), RawClient::End::Closed);
  ASSERT_TRUE(sign_in(second));
  {
    RawClient refused(port);
    Bytes answer;
    EXPECT_EQ(refused.watch(10s, &answer), RawClient::End::Closed);
    EXPECT_TRUE(answer.empty());
  }
  EXPECT_TRUE(server->wait_logged("too many connections from one address (3), rejecting 127.0.0.1:"));
  for (RawClient* c : {&kept, &first, &second}) EXPECT_TRUE(answers_a_query(*c));

  ASSERT_TRUE(kept.send_message(BoltValue::structure(bolt::session::kLogoffTag, {})));
  EXPECT_EQ(tag_and_code(kept.read_message()).first, 0x70);
  RawClient third = served_newcomer();
  EXPECT_EQ(kept.watch(30s), RawClient::End::Closed);
  for (RawClient* c : {&first, &second}) EXPECT_TRUE(answers_a_query(*c));
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
  for (const uint16_t from : yielding)
    EXPECT_TRUE(server->logged("connection limit reached: closing 127.0.0.1:" + std::to_string(from) +
                               ", which has not signed in, for a newcomer"))
        << from;
  EXPECT_FALSE(server->logged("closing 127.0.0.2:"));
}

TEST_F(ProcessTest, TheAllowlistComesBeforeAnythingElse) {
  auto server = start_ready({"--allowed-ips", "10.0.0.0/8, ::1"});
  RawClient refused(port);
  Bytes answer;
  EXPECT_EQ(refused.watch(10s, &answer), RawClient::End::Closed);
  EXPECT_TRUE(answer.empty());
  EXPECT_TRUE(server->out().find("IP allowlist active: 2 ranges configured") != std::string::npos);
  ASSERT_TRUE(server->stop(SIGINT).has_value());
  EXPECT_THAT(server->out(), HasSubstr("rejected connection from 127.0.0.1:"));
  EXPECT_THAT(server->out(), ::testing::Not(HasSubstr("accepted connection from")));
}

// A dual-stack listener sees an IPv4 client as ::ffff:127.0.0.1; the IPv4
// entry still names it.
TEST_F(ProcessTest, TheAllowlistKnowsIpv4ClientsOfADualStackListener) {
  auto server = start_ready({"--listen", "[::ffff:127.0.0.1]:0", "--allowed-ips", "127.0.0.1"});
  RawClient admitted(port);
  EXPECT_TRUE(admitted.handshake_5_8()) << server->out();
  ASSERT_TRUE(server->stop(SIGINT).has_value());
  EXPECT_THAT(server->out(), HasSubstr("accepted connection from [::ffff:127.0.0.1]:"));
  EXPECT_THAT(server->out(), ::testing::Not(HasSubstr("rejected connection from")));
}

// The program serves the HTTP API on its own port, behind the configured
// key and the allowlist, and still shuts down cleanly with it running.
TEST_F(ProcessTest, TheProgramServesTheHttpApi) {
  auto server =
      start_ready({"--http-listen", "127.0.0.1:0", "--api-key", "skv_process", "--allowed-ips", "127.0.0.1"});
  const uint16_t http_port = http_port_of(server->out());
  ASSERT_NE(http_port, 0);

  const auto ask = [&](std::string_view key_header) {
    return http_exchange(http_port, "POST", "/api/query", R"({"query":"RETURN 1 AS one"})", key_header);
  };
  const std::string answered = ask("X-API-Key: skv_process\r\n");
  EXPECT_THAT(answered, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(answered, HasSubstr(R"("columns":["one"])"));
  EXPECT_THAT(answered, HasSubstr(R"("rows":[[1]])"));
  EXPECT_THAT(ask("X-API-Key: skv_other\r\n"), ::testing::StartsWith("HTTP/1.1 401 "));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// An HTTP answer holds only the rows it sends, and those count against the
// query's memory budget (a quarter of --memory-limit here, 64 MB): a result
// whose rows would pass it held whole still answers its first rows and its
// full count, while rows sent that pass it end with the memory error.
TEST_F(ProcessTest, HttpAnswersHoldOnlyTheRowsTheySendWithinTheBudget) {
  auto server =
      start_ready({"--http-listen", "127.0.0.1:0", "--api-key", "skv_rows", "--memory-limit", "256MB"});
  const uint16_t http_port = http_port_of(server->out());
  ASSERT_NE(http_port, 0);
  // Rows of `width` bytes each; generous time for a sanitized build on a
  // loaded machine.
  const auto ask = [&](int rows, size_t width) {
    const std::string body = fmt::format(
        R"({{"query":"UNWIND range(1, {}) AS i RETURN i, toString(i) + $pad AS s","parameters":{{"pad":"{}"}}}})",
        rows, std::string(width, 'x'));
    const std::string request = fmt::format(
        "POST /api/query HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-API-Key: skv_rows\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        body.size(), body);
    RawClient client(http_port);
    EXPECT_TRUE(client.send(Bytes(request.begin(), request.end())));
    Bytes answer;
    EXPECT_EQ(client.watch(600s, &answer), RawClient::End::Closed);
    return std::string(answer.begin(), answer.end());
  };

  // 100,000 rows of 1 KB: 100 MB held whole, 10 MB in the answer.
  const std::string many = ask(100'000, 1'000);
  EXPECT_THAT(many, ::testing::StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(many, HasSubstr(fmt::format(R"([10000,"10000{}"]],"stats")", std::string(1'000, 'x'))));
  EXPECT_THAT(many, HasSubstr(R"("total_rows":100000,"truncated":true})"));

  // 10,000 rows of 10 KB, every one of them to be sent: 100 MB.
  const std::string heavy = ask(10'000, 10'000);
  EXPECT_THAT(heavy, ::testing::StartsWith("HTTP/1.1 503 "));
  EXPECT_THAT(heavy, HasSubstr(R"({"error":"runtime error: query memory budget exceeded: using )"));

  EXPECT_THAT(ask(3, 1), HasSubstr(R"("rows":[[1,"1x"],[2,"2x"],[3,"3x"]])"));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// A query session over WebSocket streams its rows as they are made and
// holds, charged to the query's memory budget (a quarter of
// --memory-limit, 64 MB), only the replies it has not sent: a read whose
// rows would pass the budget held whole answers every row, while a write,
// whose rows wait for its commit, ends with the memory error.
TEST_F(ProcessTest, WebSocketSessionsHoldOnlyTheRepliesTheyHaveNotSentWithinTheBudget) {
  auto server =
      start_ready({"--http-listen", "127.0.0.1:0", "--api-key", "skv_rows", "--memory-limit", "256MB"});
  const uint16_t http_port = http_port_of(server->out());
  ASSERT_NE(http_port, 0);
  RawClient client(http_port);
  const std::string upgrade =
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nX-API-Key: "
      "skv_rows\r\n\r\n";
  ASSERT_TRUE(client.send(Bytes(upgrade.begin(), upgrade.end())));
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    const auto byte = client.read_exact(1, 60s);
    ASSERT_TRUE(byte) << head;
    head.push_back(static_cast<char>((*byte)[0]));
  }
  ASSERT_THAT(head, ::testing::StartsWith("HTTP/1.1 101 "));

  // Sends one masked text message.
  const auto send_text = [&](const std::string& text) {
    Bytes frame{0x81};
    if (text.size() < 126) {
      frame.push_back(static_cast<uint8_t>(0x80 | text.size()));
    } else {
      frame.push_back(0x80 | 126);
      frame.push_back(static_cast<uint8_t>(text.size() >> 8));
      frame.push_back(static_cast<uint8_t>(text.size() & 0xff));
    }
    const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
    frame.insert(frame.end(), mask, mask + 4);
    for (size_t i = 0; i < text.size(); ++i) frame.push_back(static_cast<uint8_t>(text[i]) ^ mask[i % 4]);
    return client.send(frame);
  };
  // The next message's text; empty once the stream ends. Generous time for
  // a sanitized build on a loaded machine.
  const auto next_text = [&]() -> std::string {
    const auto head = client.read_exact(2, 600s);
    if (!head) return {};
    uint64_t size = (*head)[1] & 0x7f;
    if (size >= 126) {
      const auto extended = client.read_exact(size == 126 ? 2 : 8, 600s);
      if (!extended) return {};
      size = 0;
      for (uint8_t byte : *extended) size = size << 8 | byte;
    }
    const auto payload = client.read_exact(size, 600s);
    return payload ? std::string(payload->begin(), payload->end()) : std::string();
  };
  // Asks for `rows` rows of `width` bytes each; the count of result replies
  // and the last reply.
  const auto ask = [&](std::string_view query, int rows, size_t width) {
    const std::string request = fmt::format(
        R"({{"type":"query","id":"w","query":"UNWIND range(1, {}) AS i {}","parameters":{{"pad":"{}"}}}})",
        rows, query, std::string(width, 'x'));
    EXPECT_TRUE(send_text(request));
    std::pair<int, std::string> seen{0, {}};
    for (;;) {
      std::string reply = next_text();
      if (!reply.starts_with(R"({"columns")")) {
        seen.second = std::move(reply);
        return seen;
      }
      ++seen.first;
    }
  };

  // 100,000 rows of 1 KB: 100 MB held whole.
  const auto [read_rows, read_end] = ask("RETURN i, toString(i) + $pad AS s", 100'000, 1'000);
  EXPECT_EQ(read_rows, 100'000);
  EXPECT_THAT(read_end, ::testing::StartsWith(R"({"id":"w","stats":{"rows":100000,"time_ms":)"));

  // 10,000 rows of 10 KB made by a write: 100 MB held until it commits.
  const auto [write_rows, write_end] =
      ask("CREATE (:Heavy) RETURN i, toString(i) + $pad AS s", 10'000, 10'000);
  EXPECT_EQ(write_rows, 0);
  // Under the sanitizers the process's own memory (freed blocks kept in
  // quarantine among it) may pass the limit first, which refuses the write
  // as well.
  if (kSanitized && write_end.find("graph error: memory limit exceeded: using ") != std::string::npos) {
    EXPECT_THAT(write_end,
                ::testing::StartsWith(R"({"id":"w","message":"graph error: memory limit exceeded)"));
  } else {
    EXPECT_THAT(
        write_end,
        ::testing::StartsWith(R"({"id":"w","message":"runtime error: query memory budget exceeded: using )"));
  }

  const auto [few_rows, few_end] = ask("MATCH (h:Heavy) RETURN count(h) AS s", 1, 0);
  EXPECT_EQ(few_rows, 1);
  EXPECT_THAT(few_end, ::testing::StartsWith(R"({"id":"w","stats":{"rows":1,)"));
  EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
}

// Dropping a database over HTTP is refused until the flag, the file or the
// environment allows it, and health reports the setting in force; unloading
// needs no permission.
TEST_F(ProcessTest, HttpDropsAreOffUntilAllowed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string file;  // skelvorn.toml in the working directory
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, {}, "", false},
      {{"--allow-drop-database"}, {}, "", true},
      {{}, {"SKELVORN_ALLOW_DROP_DATABASE=true"}, "", true},
      {{}, {"SKELVORN_ALLOW_DROP_DATABASE=false"}, "", false},
      {{}, {}, "allow_drop_database = true\n", true},
  };
  const std::string key_header = "X-API-Key: skv_drop\r\n";
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string toml = dir.file("skelvorn.toml");
    std::filesystem::remove(toml);
    if (!c.file.empty()) {
      std::FILE* f = std::fopen(toml.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(c.file.data(), 1, c.file.size(), f), c.file.size());
      std::fclose(f);
    }
    const std::string data = dir.file(fmt::format("drop{}", i));
    std::filesystem::create_directory(data);
    std::vector<std::string> args{"--http-listen", "127.0.0.1:0", "--api-key", "skv_drop", "--data", data};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto server = start_ready(args, c.env);
    const uint16_t http_port = http_port_of(server->out());
    ASSERT_NE(http_port, 0);
    for (const char* name : {"gone", "kept"})
      EXPECT_THAT(http_exchange(http_port, "POST", "/api/databases", fmt::format(R"({{"name":"{}"}})", name),
                                key_header),
                  ::testing::StartsWith("HTTP/1.1 200 "));
    const std::string health = http_exchange(http_port, "GET", "/api/health", "", key_header);
    EXPECT_THAT(health, HasSubstr(fmt::format(R"("allow_drop_database":{})", c.allowed))) << i;
    const std::string dropped = http_exchange(http_port, "DELETE", "/api/databases/gone", "", key_header);
    if (c.allowed) {
      EXPECT_THAT(dropped, ::testing::StartsWith("HTTP/1.1 200 ")) << i;
    } else {
      EXPECT_THAT(dropped, ::testing::StartsWith("HTTP/1.1 403 ")) << i;
      EXPECT_THAT(dropped, HasSubstr("DROP DATABASE is disabled")) << i;
    }
    EXPECT_THAT(http_exchange(http_port, "POST", "/api/databases/kept/unload", "", key_header),
                ::testing::StartsWith("HTTP/1.1 200 "))
        << i;
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
  }
  std::filesystem::remove(dir.file("skelvorn.toml"));
}

// The relays reach the service the operator names, and nothing without one.
TEST_F(ProcessTest, TheRelaysCallOnlyTheConfiguredService) {
  auto stub = outbound::testing::StubService::plain([](const outbound::testing::StubRequest&) {
    return outbound::testing::StubAnswer::with_body(201, R"({"id":"q1"})");
  });

  auto without = start_ready({"--http-listen", "127.0.0.1:0"});
  const uint16_t bare_port = http_port_of(without->out());
  ASSERT_NE(bare_port, 0);
  EXPECT_THAT(http_exchange(bare_port, "POST", "/api/share-query", R"({"query":"RETURN 1"})"),
              ::testing::AllOf(
                  ::testing::StartsWith("HTTP/1.1 502 "),
                  ::testing::EndsWith(
                      R"j({"error":"Share request failed: no online service configured (api_base)"})j")));
  EXPECT_EQ(without->stop(SIGTERM), 0) << without->err();

  auto with = start_ready({"--http-listen", "127.0.0.1:0", "--data", dir.file("data2")},
                          {"SKELVORN_API_BASE=" + stub->url("/")}, "relaying");
  const uint16_t http_port = http_port_of(with->out());
  ASSERT_NE(http_port, 0);
  const std::string answer = http_exchange(http_port, "POST", "/api/feedback", R"({"text":"hi"})",
                                           "X-Forwarded-For: 10.1.2.3, 10.0.0.1\r\n");
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 201 "));
  EXPECT_THAT(answer, ::testing::EndsWith(R"({"id":"q1"})"));
  const auto seen = stub->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/feedback");
  EXPECT_EQ(seen[0].header("x-forwarded-for"), "10.1.2.3");
  EXPECT_THAT(seen[0].body, HasSubstr(R"("appVersion": ")"));
  EXPECT_EQ(with->stop(SIGTERM), 0) << with->err();
}

// Out of descriptors, accepting fails for a while; the listener waits and
// carries on instead of ending the server. In a sanitized build this also
// catches a retry that destroys a strand while the table is full: the
// runtime's type check then finds no descriptor for its memory probe and
// stops the server on a false report.
TEST_F(ProcessTest, AFullDescriptorTableDoesNotEndTheListener) {
  auto server = start_ready();
  size_t open_fds = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd"))
    ++open_fds;
  rlimit before{};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, nullptr, &before), 0);
  // Room for a few connections; the hard limit stays, so it can go back.
  const rlimit low{open_fds + 4, before.rlim_max};
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
  std::vector<RawClient> clients;
  for (int i = 0; i < 12; ++i) clients.emplace_back(port);
  EXPECT_TRUE(server->wait_logged("accept error: Too many open files (os error 24) (retrying in "))
      << server->out();
  ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &before, nullptr), 0) << std::strerror(errno);
  // Every waiting connection is served in the end.
  for (RawClient& c : clients) EXPECT_TRUE(c.handshake_5_8()) << server->out() << server->err();
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
}

// The banner of a new path, then what the save at SIGINT left there read
// as a single file.
TEST_F(ProcessTest, ANewPathIsCreatedAtShutdownAndReadBackAsOneFile) {
  auto first = start_ready({"--memory-limit", "4GB"});
  const std::string out = first->out();
  EXPECT_THAT(out,
              HasSubstr("database path " + dir.file("data") + " does not exist, will create on shutdown"));
  EXPECT_THAT(out, HasSubstr("memory limit set to 4294967296 bytes (4GB)"));
  const std::string banner = out.substr(out.find("\n\n  "));
  const std::string expected_tail =
      "  Databases  skelvorn (0 nodes, 0 edges)\n"
      "  Auth       disabled (open access)\n"
      "\n"
      "  Config     see skelvorn.example.toml\n"
      "  Bolt       127.0.0.1:" +
      std::to_string(port) +
      " (arg)\n"
      "  Data       " +
      dir.file("data") +
      " (arg)\n"
      "  Memory     4GB (arg)\n";
  EXPECT_THAT(banner, HasSubstr(expected_tail));
  EXPECT_THAT(banner,
              HasSubstr("  Bolt       bolt://127.0.0.1:" + std::to_string(port) + "  (protocol v5.1–6.0)\n"));
  EXPECT_THAT(banner, ::testing::Not(HasSubstr("Studio")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("data")));
  EXPECT_EQ(first->stop(SIGINT), 0) << first->err();
  EXPECT_TRUE(first->logged("Ctrl+C received, shutting down gracefully"));
  ASSERT_TRUE(std::filesystem::is_regular_file(dir.file("data")));

  auto second = start_ready({}, {}, "second");
  EXPECT_THAT(second->out(), HasSubstr("opening database at " + dir.file("data")));
  EXPECT_THAT(second->out(), HasSubstr("loaded 0 nodes, 0 edges from disk (estimated "));
  EXPECT_EQ(second->stop(SIGTERM), 0) << second->err();
  EXPECT_TRUE(second->logged("SIGTERM received, shutting down gracefully"));
}

TEST_F(ProcessTest, ASingleFileIsTheDefaultDatabaseWhateverItsName) {
  write_database(dir.file("movies.skdb"), 3);
  auto server = start_ready({"--data", dir.file("movies.skdb")});
  EXPECT_THAT(server->out(), HasSubstr("  Databases  skelvorn (3 nodes, 0 edges)\n"));
  EXPECT_THAT(server->out(), HasSubstr("loaded 3 nodes, 0 edges from disk"));
  EXPECT_EQ(server->stop(SIGTERM), 0);
  // Saved at shutdown (a start-up entry is changed) with the same graph.
  EXPECT_THAT(server->out(), HasSubstr("saved database 'skelvorn': 3 nodes, 0 edges"));
  EXPECT_EQ(read_database(dir.file("movies.skdb")).first, 3u);
}

TEST_F(ProcessTest, ADirectoryListsItsDatabasesAndSavesOnlyChangedOnes) {
  std::filesystem::create_directory(dir.file("data"));
  write_database(dir.file("data/b.skdb"), 2);
  write_database(dir.file("data/a.skdb"), 1234);
  auto server = start_ready({"--data", dir.file("data")});
  EXPECT_THAT(server->out(), HasSubstr("scanning directory " + dir.file("data") + " for databases"));
  EXPECT_THAT(server->out(), HasSubstr("  Databases  a (1.2K nodes, 0 edges)\n"
                                       "             b (2 nodes, 0 edges)\n"
                                       "             skelvorn (0 nodes, 0 edges) (default)\n"));
  const auto a_before = std::filesystem::last_write_time(dir.file("data/a.skdb"));
  EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
  EXPECT_EQ(std::filesystem::last_write_time(dir.file("data/a.skdb")), a_before);
  // The new default database was written.
  EXPECT_EQ(read_database(dir.file("data/skelvorn.skdb")).first, 0u);
}

// What the server writes (databases, the catalog of password hashes inside
// the default one, the temporary files a save renames into place) only its
// owner may read, in every data mode.
TEST_F(ProcessTest, WrittenFilesAreTheOwnersAlone) {
  std::filesystem::create_directory(dir.file("dir"));
  write_database(dir.file("one.skdb"), 1);
  std::filesystem::permissions(dir.file("one.skdb"), std::filesystem::perms(0644));
  struct Case {
    std::string data;
    std::string file;
  };
  const Case cases[] = {
      {dir.file("dir"), dir.file("dir/skelvorn.skdb")},
      {dir.file("one.skdb"), dir.file("one.skdb")},
      {dir.file("fresh"), dir.file("fresh")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto server = start_ready({"--data", c.data, "--auth", "admin:pw"});
    EXPECT_EQ(server->stop(SIGTERM), 0) << server->err();
    ASSERT_TRUE(std::filesystem::is_regular_file(c.file));
    EXPECT_EQ(std::filesystem::status(c.file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_TRUE(auth::AuthCatalog::deserialize(read_database(c.file).second));
  }
}

// The seeded administrator survives restarts in every data mode: the
// catalog is read back from where it was written, which it reaches before
// the server is ready (the first run is killed), also where the default
// database had no file yet. The banner says where the users come from.
TEST_F(ProcessTest, UsersSurviveARestartInEveryDataMode) {
  std::filesystem::create_directory(dir.file("dir"));
  write_database(dir.file("one.skdb"), 1);
  for (const std::string& data :
       std::vector<std::string>{dir.file("dir"), dir.file("one.skdb"), dir.file("fresh")}) {
    SCOPED_TRACE(data);
    auto seeded = start_ready({"--data", data, "--auth", "admin:pa:ss"}, {}, "seeded");
    EXPECT_THAT(seeded->out(), HasSubstr("seeded admin user 'admin' from auth config"));
    EXPECT_THAT(seeded->out(), HasSubstr("  Auth       1 user\n"));
    EXPECT_THAT(seeded->out(), HasSubstr("  Auth       1 user (arg)\n"));
    seeded->stop(SIGKILL);
    auto again = start_ready({"--data", data}, {}, "again");
    EXPECT_THAT(again->out(), HasSubstr("loaded auth catalog with 1 users from disk"));
    EXPECT_THAT(again->out(), HasSubstr("  Auth       1 user\n"));
    EXPECT_THAT(again->out(), HasSubstr("  Auth       1 user (stored)\n"));
    EXPECT_EQ(again->stop(SIGTERM), 0) << again->err();
    auto seed_ignored = start_ready({"--data", data, "--auth", "other:pw"}, {}, "ignored");
    EXPECT_THAT(seed_ignored->out(), HasSubstr("auth catalog already has users, ignoring auth seed"));
    EXPECT_THAT(seed_ignored->out(), HasSubstr("  Auth       1 user (stored, seed from arg ignored)\n"));
    EXPECT_EQ(seed_ignored->stop(SIGTERM), 0) << seed_ignored->err();
  }
  // The password keeps everything after the first colon.
  const auto catalog = auth::AuthCatalog::deserialize(read_database(dir.file("one.skdb")).second);
  ASSERT_TRUE(catalog);
  ASSERT_NE(catalog->find("admin"), nullptr);
  EXPECT_EQ(catalog->find("admin")->role, auth::Role::ADMIN);
}

// A catalog that cannot be read does not open the server to everyone; with
// a seed configured the server starts over with the new administrator.
TEST_F(ProcessTest, AnUnreadableCatalogNeedsASeed) {
  const Bytes damaged{1, 3, 'a', 'n', 'n', 3, 'a', 'n', 'n', 1, 'h', 3};
  write_database(dir.file("db.skdb"), 1, damaged);
  auto refused = start({"--data", dir.file("db.skdb")}, {}, "refused");
  EXPECT_EQ(refused->wait_exit(), 1);
  EXPECT_THAT(refused->err(),
              HasSubstr("Error: \"failed to deserialize auth catalog: auth catalog deserialization "
                        "error: invalid value: integer `3`, expected variant index 0 <= i < 3"));
  auto seeded = start_ready({"--data", dir.file("db.skdb"), "--auth", "root:pw"}, {}, "seeded");
  EXPECT_THAT(seeded->out(),
              HasSubstr("failed to deserialize auth catalog: auth catalog deserialization error: "));
  EXPECT_THAT(seeded->out(), HasSubstr("  Auth       1 user\n"));
  EXPECT_EQ(seeded->stop(SIGINT), 0);
}

// Start-up failures: the message, the exit status, and nothing left running.
TEST_F(ProcessTest, StartUpFailures) {
  std::filesystem::create_directory(dir.file("taken"));
  auto holder = start_ready({}, {}, "holder");
  const std::string in_use = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--memory-limit", "lots"}, 1, "Error: \"invalid memory_limit: lots\""},
      {{"--auth", "nocolon"}, 1, "Error: \"auth must be in user:pass format\""},
      {{"--http-listen", "localhost:7691"},
       1,
       "Error: \"invalid http_listen: invalid socket address syntax\""},
      {{"--allowed-ips", "10.0.0.0/40"},
       1,
       "Error: \"invalid allowed_ips: prefix /40 too large for 10.0.0.0/40"},
      {{"--data", dir.file("missing.skdb")},
       1,
       "Error: \"cannot open the database file " + dir.file("missing.skdb") + ": I/O error: No such file"},
      {{"--data", dir.file("nodir/x.db")},
       1,
       "Error: \"cannot use the data path " + dir.file("nodir/x.db") + ": its folder " + dir.file("nodir") +
           " does not exist"},
      {{"--data", "/dev/null"}, 1, "Error: \"data path /dev/null is neither a file nor a directory\""},
      {{"--listen", in_use}, 1, "Error: Io(Os { code: 98, kind: AddrInUse"},
      {{"--listen", "127.0.0.1"},
       1,
       "Error: Io(Custom { kind: InvalidInput, message: \"invalid socket address\" })"},
      {{"--no-such-option"}, 2, ""},
  };
  for (const Case& c : cases) {
    auto p = start(c.args, {}, "failing");
    EXPECT_EQ(p->wait_exit(), c.status) << ::testing::PrintToString(c.args) << p->err();
    EXPECT_THAT(p->err(), HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
  auto help = start({"--help"}, {}, "help");
  EXPECT_EQ(help->wait_exit(), 0);
  EXPECT_THAT(help->out(), HasSubstr("--listen"));
  EXPECT_EQ(holder->stop(SIGINT), 0);
}

// A default database whose file is there but does not load stops the start,
// naming the file and why, and leaves the file as it was: started on an
// empty default in its place, the server was open to anyone (the file holds
// the users) and lost every write. In a directory and as a single file.
TEST_F(ProcessTest, ADefaultDatabaseThatDoesNotLoadStopsTheStart) {
  auth::AuthCatalog users;
  ASSERT_TRUE(users.create_user("admin", "pw", auth::Role::ADMIN));
  std::filesystem::create_directory(dir.file("db"));
  const std::string file = dir.file("db/skelvorn.skdb");
  write_database(dir.file("good.skdb"), 20'000, users.serialize());
  const auto contents = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string good = contents(dir.file("good.skdb"));
  const auto put_good = [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << good; };
  const auto damage = [&] {
    std::string bytes = good;
    for (size_t i = bytes.size() / 2; i < bytes.size() / 2 + 64; ++i) bytes[i] = static_cast<char>(~bytes[i]);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  };
  namespace fs = std::filesystem;
  struct Case {
    std::string what;
    std::function<void()> make;
    std::vector<std::string> args;
    std::string err;
    // Permissions taken away after the file is made, and given back.
    std::function<void()> deny = [] {};
    std::function<void()> undo = [] {};
  };
  const std::string refused = "Error: \"cannot load the default database 'skelvorn' from " + file + ": ";
  const std::string folder = dir.file("db");
  std::vector<Case> cases = {
      {"damaged", damage, {"--data", folder}, refused},
      {"damaged, as a single file",
       damage,
       {"--data", file},
       "Error: \"cannot load the database file " + file},
      {"too large for the memory limit",
       put_good,
       {"--data", folder, "--memory-limit", "1MB"},
       refused + "memory limit exceeded: "},
      // A file that cannot be read, whoever runs the test.
      {"a directory in its place",
       [&] { fs::remove(file), fs::create_directories(file + "/inside"); },
       {"--data", folder},
       refused + "it is not a regular file; it holds the users",
       [] {},
       [&] { fs::remove_all(file); }},
  };
  // Permissions deny nothing to root.
  if (::geteuid() != 0) {
    const auto mode = [](const std::string& path, fs::perms perms) { fs::permissions(path, perms); };
    const auto restore = [&] {
      mode(folder, fs::perms::owner_all);
      mode(file, fs::perms::owner_read | fs::perms::owner_write);
    };
    cases.push_back({"unreadable",
                     put_good,
                     {"--data", folder},
                     refused + "I/O error: Permission denied",
                     [&] { mode(file, fs::perms::none); },
                     restore});
    cases.push_back({"its folder read-only",
                     put_good,
                     {"--data", folder},
                     refused + "I/O error: Permission denied",
                     [&] { mode(folder, fs::perms::owner_read | fs::perms::owner_exec); },
                     restore});
    cases.push_back({"its folder unreadable",
                     put_good,
                     {"--data", folder},
                     "Error: \"cannot list the data directory " + folder + ": I/O error: Permission denied",
                     [&] { mode(folder, fs::perms::owner_exec); },
                     restore});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string before = fs::is_regular_file(file) ? contents(file) : "";
    c.deny();
    auto p = start(c.args, {}, "refused");
    EXPECT_EQ(p->wait_exit(), 1) << p->out() << p->err();
    EXPECT_THAT(p->err(), HasSubstr(c.err));
    EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("Press Ctrl+C")));
    c.undo();
    if (!before.empty()) {
      EXPECT_EQ(contents(file), before);
    }
    // Nothing else was written beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
              fs::exists(file) ? 1 : 0);
  }
  // The same file whole again: the users hold.
  put_good();
  auto again = start_ready({"--data", dir.file("db")}, {}, "again");
  EXPECT_THAT(again->out(), HasSubstr("  Auth       1 user (stored)\n"));
  EXPECT_THAT(again->out(), HasSubstr("skelvorn (20.0K nodes, 0 edges)"));
  EXPECT_EQ(again->stop(SIGTERM), 0) << again->err();
}

// An empty data path, from any source, stops the start naming the setting:
// such a start took writes and lost them all at shutdown.
TEST_F(ProcessTest, AnEmptyDataPathStopsTheStart) {
  { std::ofstream(dir.file("empty.toml")) << "data = \"\"\n"; }
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string given_by;
  };
  const Case cases[] = {
      {{"--data", ""}, {}, "--data"},
      {{}, {"SKELVORN_DATA="}, "SKELVORN_DATA"},
      {{"--config", dir.file("empty.toml")}, {}, "data in " + dir.file("empty.toml")},
  };
  const auto entries = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      names.insert(entry.path().filename().string());
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given_by);
    std::vector<std::string> args{"--listen", "127.0.0.1:0", "--http-listen", "off"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::set<std::string> before = entries();
    before.insert({"empty.out", "empty.err"});
    ServerProcess p(ServerProcess::Options{args, c.env, dir.path(), "empty"});
    EXPECT_EQ(p.wait_exit(), 1) << p.out() << p.err();
    EXPECT_THAT(p.err(), HasSubstr("Error: \"invalid data: the data path is empty (set by " + c.given_by +
                                   "); give a directory, a database file or a new path"));
    EXPECT_THAT(p.out(), ::testing::Not(HasSubstr("will create on shutdown")));
    EXPECT_EQ(entries(), before);
  }
}

// The log directory (--log-dir, else SKELVORN_LOG_DIR, else the file's
// log_dir) is made with its parents, and a WARN line says no file goes
// there; one that cannot be made ends the start with status 1 and the
// system's reason, before any log line when an option or a variable names
// it. The file's was only shown on the banner.
TEST_F(ProcessTest, TheLogDirectoryIsMadeOrTheStartEnds) {
  const auto config_naming = [&](const std::string& name, const std::string& log_dir) {
    std::ofstream(dir.file(name)) << "log_dir = \"" << log_dir << "\"\n";
    return dir.file(name);
  };
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string made;
  } made[] = {
      {{"--log-dir", dir.file("logs/a/b")}, {}, dir.file("logs/a/b")},
      {{}, {"SKELVORN_LOG_DIR=" + dir.file("env/logs")}, dir.file("env/logs")},
      {{"--log-dir", dir.file("given")}, {"SKELVORN_LOG_DIR=" + dir.file("ignored")}, dir.file("given")},
      {{"--config", config_naming("file.toml", dir.file("file/logs"))}, {}, dir.file("file/logs")},
      {{"--config", config_naming("under.toml", dir.file("ignored")), "--log-dir", dir.file("over")},
       {},
       dir.file("over")},
  };
  for (const auto& c : made) {
    SCOPED_TRACE(c.made);
    auto server = start_ready(c.args, c.env, "logdir");
    EXPECT_TRUE(std::filesystem::is_directory(c.made));
    EXPECT_TRUE(std::filesystem::is_empty(c.made));
    EXPECT_TRUE(
        server->logged("WARN skelvorn_server::startup: --log-dir ignored (file logging requires "
                       "native-alloc feature)"))
        << server->out();
    EXPECT_EQ(server->stop(SIGINT), 0) << server->err();
    EXPECT_TRUE(std::filesystem::is_empty(c.made)) << "no log file";
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("ignored")));

  // Under a regular file no directory can be made.
  { std::ofstream(dir.file("plain")) << "x"; }
  const std::string under_file = dir.file("plain/logs");
  auto failing = start({"--log-dir", under_file}, {}, "logdir-failing");
  EXPECT_EQ(failing->wait_exit(), 1);
  EXPECT_EQ(failing->err(), "Failed to create log directory `" + under_file + "`: Not a directory\n");
  EXPECT_EQ(failing->out(), "") << "nothing logged, no banner";
  auto from_file = start({"--config", config_naming("failing.toml", under_file)}, {}, "logdir-file-failing");
  EXPECT_EQ(from_file->wait_exit(), 1);
  EXPECT_THAT(from_file->err(),
              HasSubstr("Failed to create log directory `" + under_file + "`: Not a directory"));
  EXPECT_THAT(from_file->out(), ::testing::Not(HasSubstr("Press Ctrl+C"))) << "no banner";
}

// A FIFO where the configuration or a database file belongs stops the
// start with a message in bounded time (its open waited for a writer for
// ever); a configuration from a pipe that is written and closed, as
// `--config <(…)` gives, still starts the server.
TEST_F(ProcessTest, AFifoInPlaceOfAFileStopsTheStart) {
  for (const char* name : {"config.toml", "fifo.skdb", "skelvorn.toml"})
    ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0600), 0) << name;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string no_end = ": it is a FIFO and did not come to its end within 10 s";
  const std::vector<Case> cases = {
      {{"--config", dir.file("config.toml")},
       "failed to read config file " + dir.file("config.toml") + no_end},
      // The one in the working directory, read when no other is named.
      {{}, "failed to read config file skelvorn.toml" + no_end},
      {{"--data", dir.file("fifo.skdb"), "--config", "/dev/null"},
       dir.file("fifo.skdb") + " is a FIFO, not a regular file"},
  };
  for (const Case& c : cases) {
    auto p = start(c.args, {}, "fifo");
    // Bounded for the program that waited for ever.
    EXPECT_EQ(p->wait_exit(120s), 1) << ::testing::PrintToString(c.args) << p->out() << p->err();
    EXPECT_THAT(p->err(), HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
  std::filesystem::remove(dir.file("skelvorn.toml"));

  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // The server inherits the end it reads, not the one written here.
  ASSERT_EQ(::fcntl(ends[0], F_SETFD, 0), 0);
  const std::string text = "default_db = \"piped\"\n";
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  auto piped = start_ready({"--config", fmt::format("/dev/fd/{}", ends[0])}, {}, "piped");
  ::close(ends[0]);
  EXPECT_THAT(piped->out(), HasSubstr("piped (0 nodes"));
  EXPECT_EQ(piped->stop(SIGINT), 0);
}

// A database file that another process keeps locked stops the start with
// a message after a bounded wait, in both data modes, instead of hanging
// (or serving an empty database in its place).
TEST_F(ProcessTest, ADatabaseLockedByAnotherProcessStopsTheStart) {
  std::filesystem::create_directory(dir.file("data"));
  write_database(dir.file("data/skelvorn.skdb"), 1);
  write_database(dir.file("one.skdb"), 1);
  std::vector<int> held;
  for (const std::string& file : {dir.file("data/skelvorn.skdb"), dir.file("one.skdb")}) {
    const int fd = ::open(Database::lock_path(file).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    held.push_back(fd);
  }
  auto in_directory = start({"--data", dir.file("data")}, {}, "directory");
  auto single = start({"--data", dir.file("one.skdb")}, {}, "single");
  const std::string holder = fmt::format("process {} (", ::getpid());
  for (auto* p : {in_directory.get(), single.get()}) {
    EXPECT_EQ(p->wait_exit(120s), 1) << p->out() << p->err();
    EXPECT_THAT(p->err(), HasSubstr("is locked by another process; is another server using it?"));
    // Who holds it, in the error and in the line that told the wait.
    EXPECT_THAT(p->err(), HasSubstr(holder));
    EXPECT_THAT(p->out(), HasSubstr(".skdb.lock: " + holder));
    EXPECT_THAT(p->out(), ::testing::Not(HasSubstr("Press Ctrl+C")));
  }
  for (const int fd : held) ::close(fd);
  // Free again, the same files load.
  auto later = start_ready({"--data", dir.file("data")}, {}, "later");
  EXPECT_THAT(later->out(), HasSubstr("skelvorn (1 nodes"));
  EXPECT_EQ(later->stop(SIGINT), 0);
}

// A start held up by another process's lock says so while it waits, with
// the process that holds it and how long it waits at most, and goes on
// once the lock is let go.
TEST_F(ProcessTest, AStartThatWaitsForALockSaysForWhatAndWhom) {
  std::filesystem::create_directory(dir.file("data"));
  write_database(dir.file("data/skelvorn.skdb"), 2);
  const std::string lock = Database::lock_path(dir.file("data/skelvorn.skdb"));
  const int fd = ::open(lock.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto server = start({"--data", dir.file("data")});
  // Told long before the wait ends (30 s): the bound here is only a guard.
  const std::string told = fmt::format("waiting for {}: process {} (", lock, ::getpid());
  const bool waiting = server->wait_logged(told, 25s);
  ::close(fd);
  ASSERT_TRUE(waiting) << server->out() << server->err();
  EXPECT_THAT(server->out(), HasSubstr("giving up in "));
  EXPECT_TRUE(server->wait_ready()) << server->out() << server->err();
  EXPECT_THAT(server->out(), HasSubstr("skelvorn (2 nodes"));
  EXPECT_EQ(server->stop(SIGINT), 0);
}

// A save that fails is reported and ends the process with status 1.
TEST_F(ProcessTest, AFailedSaveIsReported) {
  std::filesystem::create_directory(dir.file("data"));
  auto server = start_ready({"--data", dir.file("data")});
  // The new default database's file cannot be put in place: a directory
  // with something in it holds its name.
  std::filesystem::create_directories(dir.file("data/skelvorn.skdb/inside"));
  EXPECT_EQ(server->stop(SIGTERM), 1);
  EXPECT_THAT(server->err(), HasSubstr("Error: \"failed to save database 'skelvorn': "));
}

// Killed at any moment of its shutdown save, the server leaves a file that
// loads with every committed node: the old file or the new one, whole.
TEST_F(ProcessTest, AKillDuringTheSaveLosesNothing) {
  constexpr int kNodes = 200'000;
  write_database(dir.file("big.skdb"), kNodes);
  std::mt19937 random(7);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto server = start_ready({"--data", dir.file("big.skdb")}, {}, "round" + std::to_string(round));
    ASSERT_TRUE(server->running());
    ::kill(server->pid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    ::kill(server->pid(), SIGKILL);
    ASSERT_TRUE(server->wait_exit().has_value());
    EXPECT_EQ(read_database(dir.file("big.skdb")).first, static_cast<uint64_t>(kNodes));
  }
}

}  // namespace
}  // namespace server::tests::server_process_test
