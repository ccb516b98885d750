// The Bolt listener and connection loop in this process, with a stand-in
// session: requests and responses, the write per request, keep-alives,
// decoding failures, timeouts, and what a connection gives back when the
// runtime tears it down at each of its waiting points.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/storage/memory_file_system.h"
#include "server/bolt/listener/bolt_listener.h"
#include "server/bolt/session/map_request.h"
#include "server/bolt/session/record_stream.h"
#include "server/tests/log_lines.h"
#include "server/tests/raw_client.h"

namespace server::bolt::listener::tests::bolt_connection_test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing_support::Bytes;
using testing_support::LogLines;
using testing_support::RawClient;
using wire::BoltMap;
using wire::BoltValue;
using namespace std::chrono_literals;

// What stand-in sessions did, across all of them.
struct SessionLog {
  std::atomic<int> created{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> requests{0};
  std::promise<void> pull_started;
  std::shared_future<void> pull_release;
  std::atomic<int> streams_ended{0};
  // Sessions count as signed in only after a LOGON (else from the start).
  bool require_sign_in = false;
  // A LOGON takes this long, as a password's hash would, and fails when
  // its credentials are "wrong".
  std::chrono::milliseconds logon_check{0};
  std::atomic<int> logons_checked{0};
  // When set, a LOGON's check waits for it first.
  std::shared_future<void> logon_release;
};

// A streamed PULL of the stand-in session: `records` RECORDs [i, text]
// (-1: without end), then SUCCESS {"records": count}. It may hold a reader
// slot, given back when it is destroyed.
class StandInStream final : public session::PullStream {
 public:
  StandInStream(SessionLog& log, int64_t records,
                std::optional<std::chrono::steady_clock::time_point> deadline,
                std::optional<core::tx::ReadTx> read)
      : log_(log), records_(records), deadline_(deadline), read_(std::move(read)) {}
  ~StandInStream() override { ++log_.streams_ended; }

  bool fill(std::vector<uint8_t>& out) override {
    Bytes encoded;
    while (out.size() < session::STREAM_FLUSH_BYTES) {
      encoded.clear();
      if (sent_ == records_) {
        wire::encode_value(encoded, wire::response_structure(wire::BoltResponse(wire::BoltResponse::Success{
                                        BoltMap{{"records", BoltValue(sent_)}}})));
        wire::append_chunked(out, encoded);
        return true;
      }
      wire::encode_value(encoded, wire::response_structure(wire::BoltResponse(wire::BoltResponse::Record{
                                      wire::BoltList{BoltValue(sent_), BoltValue(std::string(100, 'r'))}})));
      wire::append_chunked(out, encoded);
      ++sent_;
    }
    return false;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline() const override { return deadline_; }

 private:
  SessionLog& log_;
  int64_t records_;
  int64_t sent_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<core::tx::ReadTx> read_;
};

// The stand-in session. RUN's query picks what it does:
//   "answers N"   N SUCCESS responses
//   "read"        keeps a read transaction open (a reader slot)
//   "begin"       opens a transaction: a private copy of the graph, changed
//   "big N"       one SUCCESS holding N bytes of text
//   "stream N"    the next PULL streams N records (StandInStream)
//   "stream forever MS"  it streams without end, holding a reader slot,
//                 with a deadline MS milliseconds after the PULL
// PULL answers one SUCCESS; with pull_release set it first waits for it.
// Anything else gets one SUCCESS naming the request's tag.
class StandInSession final : public session::Session {
 public:
  StandInSession(SessionLog& log, SessionContext context) : log_(log), context_(std::move(context)) {
    ++log_.created;
  }
  ~StandInSession() override { ++log_.destroyed; }

  void set_version(handshake::BoltVersion version) override { version_ = version; }
  bool signed_in() const override { return !log_.require_sign_in || logged_on_; }

  std::vector<wire::BoltResponse> handle_message(wire::BoltMessage message) override {
    ++log_.requests;
    if (const auto* logon = message.get_if<wire::BoltMessage::Logon>()) {
      ++log_.logons_checked;
      if (log_.logon_release.valid()) log_.logon_release.wait();
      std::this_thread::sleep_for(log_.logon_check);
      for (const auto& [key, value] : logon->auth)
        if (key == "credentials" && value.as_string() && *value.as_string() == "wrong")
          return {wire::BoltResponse(wire::BoltResponse::Failure{BoltMap{{"code", BoltValue("refused")}}})};
      logged_on_ = true;
    }
    std::vector<wire::BoltResponse> out;
    if (const auto* run = message.get_if<wire::BoltMessage::Run>()) {
      const std::string& q = run->query;
      if (q.starts_with("answers ")) {
        for (int i = 0, n = std::stoi(q.substr(8)); i < n; ++i) out.push_back(success("n", i));
        return out;
      }
      if (q == "read") {
        read_ = *context_.database->tx_manager->begin_read();
        return {success("read", 1)};
      }
      if (q == "begin") {
        copy_ = context_.database->tx_manager->snapshot_graph();
        (void)copy_->graph.create_node(std::vector<std::string_view>{"Uncommitted"}, {});
        return {success("begin", 1)};
      }
      if (q.starts_with("stream forever ")) {
        stream_records_ = -1;
        stream_limit_ = std::chrono::milliseconds(std::stoi(q.substr(15)));
        return {success("stream", 1)};
      }
      if (q.starts_with("stream ")) {
        stream_records_ = std::stoll(q.substr(7));
        return {success("stream", 1)};
      }
      if (q.starts_with("sleep ")) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(q.substr(6))));
        return {success("slept", 1)};
      }
      if (q.starts_with("big ")) {
        BoltMap metadata{{"text", BoltValue(std::string(std::stoul(q.substr(4)), 'x'))}};
        return {wire::BoltResponse(wire::BoltResponse::Success{std::move(metadata)})};
      }
    }
    return {success("tag", message.tag())};
  }

  std::vector<wire::BoltResponse> oversized_request() override {
    ++log_.requests;
    return {success("oversized", 1)};
  }

  std::vector<wire::BoltResponse> unaffordable_request(std::string_view) override {
    ++log_.requests;
    return {success("unaffordable", -1)};
  }

  std::vector<wire::BoltResponse> handle_pull(wire::BoltMessage::Pull) override {
    ++log_.requests;
    if (log_.pull_release.valid()) {
      log_.pull_started.set_value();
      log_.pull_release.wait();
    }
    return {success("pulled", 1)};
  }

  session::PullReply pull(wire::BoltMessage::Pull pull) override {
    if (!stream_records_) return session::Session::pull(std::move(pull));
    ++log_.requests;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<core::tx::ReadTx> read;
    if (stream_limit_) {
      deadline = std::chrono::steady_clock::now() + *stream_limit_;
      read = *context_.database->tx_manager->begin_read();
    }
    auto stream = std::make_unique<StandInStream>(log_, *stream_records_, deadline, std::move(read));
    stream_records_.reset();
    stream_limit_.reset();
    return {{}, std::move(stream)};
  }

  [[nodiscard]] handshake::BoltVersion version() const { return version_; }

 private:
  static wire::BoltResponse success(const char* key, int64_t value) {
    return wire::BoltResponse(wire::BoltResponse::Success{BoltMap{{key, BoltValue(value)}}});
  }

  SessionLog& log_;
  SessionContext context_;
  handshake::BoltVersion version_;
  std::optional<core::tx::ReadTx> read_;
  std::optional<core::tx::GraphSnapshot> copy_;
  std::optional<int64_t> stream_records_;
  std::optional<std::chrono::milliseconds> stream_limit_;
  bool logged_on_ = false;
};

Bytes message_bytes(const BoltValue& value) {
  Bytes encoded;
  wire::encode_value(encoded, value);
  Bytes framed;
  wire::append_chunked(framed, encoded);
  return framed;
}

BoltValue run(std::string query) {
  return BoltValue::structure(session::kRunTag,
                              {BoltValue(std::move(query)), BoltValue(BoltMap{}), BoltValue(BoltMap{})});
}
BoltValue request(uint8_t tag) { return BoltValue::structure(tag, {}); }
BoltValue pull() {
  return BoltValue::structure(session::kPullTag, {BoltValue(BoltMap{{"n", BoltValue(-1)}})});
}

// The value of the first metadata entry of a SUCCESS, or none.
std::optional<int64_t> success_value(const std::optional<BoltValue>& message) {
  if (!message || !message->as_structure() || message->as_structure()->tag != 0x70) return std::nullopt;
  const BoltMap* metadata = message->as_structure()->fields.at(0).as_map();
  if (metadata == nullptr || metadata->empty() || !metadata->front().second.as_int()) return std::nullopt;
  return *metadata->front().second.as_int();
}

class BoltServer : public ::testing::Test {
 protected:
  void SetUp() override { start(session::IDLE_TIMEOUT); }
  void TearDown() override { runtime_.shutdown(); }

  void start(std::chrono::steady_clock::duration idle,
             std::chrono::steady_clock::duration sign_in = session::SIGN_IN_TIMEOUT) {
    registry_ = registry::DatabaseRegistry::register_database(fs_, "skelvorn", core::graph::GraphStore(),
                                                              "data/db.skdb", std::nullopt);
    serving_ = BoltServing{.registry = registry_,
                           .catalog = std::make_shared<auth::SharedAuthCatalog>(),
                           .catalog_path = "data/db.skdb",
                           .allowlist = std::make_shared<config::IpAllowlist>(),
                           .places = std::make_shared<lib::ConnectionPlaces>(places_, places_),
                           .sessions = [this](SessionContext c) -> std::unique_ptr<session::Session> {
                             return std::make_unique<StandInSession>(sessions_, std::move(c));
                           },
                           .io = &runtime_.io_context(),
                           .pool = &runtime_.blocking_pool(),
                           .idle_timeout = idle,
                           .sign_in_timeout = sign_in,
                           .sign_in_checks = sign_in_checks_,
                           .before_sign_in_log = pace_.get()};
    auto bound = runtime_.block_on(bind_bolt_listener("127.0.0.1:0"));
    ASSERT_TRUE(bound) << bound.error().message();
    port_ = bound->local_endpoint().port();
    auto acceptor = std::make_shared<tcp_acceptor>(std::move(*bound));
    runtime::spawn(acceptor->get_executor(),
                   [](std::shared_ptr<tcp_acceptor> acceptor, BoltServing serving) -> asio::awaitable<void> {
                     (void)co_await bolt_accept_loop(std::move(acceptor), std::move(serving));
                   }(acceptor, serving_));
  }

  RawClient client() {
    RawClient c(port_);
    EXPECT_GE(c.fd(), 0);
    return c;
  }
  RawClient ready_client() {
    RawClient c = client();
    EXPECT_TRUE(c.handshake_5_8());
    return c;
  }

  // Waits (bounded) until `done` holds.
  template <typename Pred>
  static bool eventually(Pred done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  using tcp_acceptor = asio::ip::tcp::acceptor;

  LogLines log_{"debug"};
  // Every line of the errors before sign-in, unless a test paces them.
  std::unique_ptr<logging::LogPace> pace_ = std::make_unique<logging::LogPace>(0s);
  size_t places_ = MAX_BOLT_CONNECTIONS;
  SessionLog sessions_;
  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  BoltServing serving_;
  runtime::Runtime runtime_{runtime::Runtime::Options{
      .io_threads = 2, .max_blocking_threads = 8, .blocking_stack_size = size_t{1} << 20}};
  std::shared_ptr<lib::SignInChecks> sign_in_checks_;
  uint16_t port_ = 0;
};

TEST_F(BoltServer, RequestsAreAnsweredInOrderAndPipelinedOnesToo) {
  RawClient c = client();
  // The handshake and two requests in one write: the requests wait in the
  // reader's buffer for the loop.
  Bytes all(testing_support::kMagic.begin(), testing_support::kMagic.end());
  const auto offered = testing_support::proposals({{0, 0, 4, 5}});
  all.insert(all.end(), offered.begin(), offered.end());
  for (const BoltValue& r : {run("answers 3"), request(session::kResetTag)}) {
    const Bytes m = message_bytes(r);
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(c.send(all));
  EXPECT_EQ(c.read_exact(4), (Bytes{0, 0, 4, 5}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(success_value(c.read_message()), i);
  EXPECT_EQ(success_value(c.read_message()), wire::BoltMessage(wire::BoltMessage::Reset{}).tag());
  ASSERT_TRUE(c.send_message(pull()));
  EXPECT_EQ(success_value(c.read_message()), 1);
  EXPECT_TRUE(eventually([&] { return log_.has("Bolt 5.4 negotiated"); }));
  EXPECT_TRUE(log_.has("received: Reset"));
}

TEST_F(BoltServer, KeepAlivesAreSkippedAndGoodbyeClosesWithoutAWord) {
  RawClient c = ready_client();
  ASSERT_TRUE(c.send(Bytes{0, 0, 0, 0}));
  ASSERT_TRUE(c.send_message(request(session::kResetTag)));
  EXPECT_TRUE(success_value(c.read_message()));
  ASSERT_TRUE(c.send_message(request(session::kGoodbyeTag)));
  Bytes after;
  EXPECT_EQ(c.watch(10s, &after), RawClient::End::Closed);
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(eventually([&] { return log_.has("client sent Goodbye"); }));
  EXPECT_TRUE(eventually([&] { return sessions_.destroyed == 1; }));
  EXPECT_EQ(sessions_.requests, 1);
}

// A request whose decoded values would pass a query's memory budget is
// answered by the session in its place, and the connection goes on; what was
// charged for the requests is given back once they are answered.
TEST_F(BoltServer, ARequestTooCostlyToDecodeIsAnsweredAndTheConnectionStays) {
  cypher::frame::set_query_memory_budget(uint64_t{1} << 20);
  struct Restore {
    ~Restore() { cypher::frame::set_query_memory_budget(0); }
  } restore;
  // A list of tiny integers, about 40 bytes each once decoded.
  const auto ints = [](int64_t n) { return BoltValue(wire::BoltList(static_cast<size_t>(n), BoltValue(1))); };
  const auto run_with = [](BoltValue p) {
    return BoltValue::structure(
        session::kRunTag,
        {BoltValue("answers 1"), BoltValue(BoltMap{{"p", std::move(p)}}), BoltValue(BoltMap{})});
  };
  const auto begin_with = [](BoltValue p) {
    return BoltValue::structure(
        session::kBeginTag, {BoltValue(BoltMap{{"tx_metadata", BoltValue(BoltMap{{"p", std::move(p)}})}})});
  };
  struct Case {
    BoltValue message;
    int64_t answer;  // -1: refused
  };
  // 15,000 integers fit once but not twice: a RUN needs room for its
  // parameters' engine copy as well.
  const std::vector<Case> cases = {
      {run_with(ints(1'000)), 0},
      {run_with(ints(100'000)), -1},
      {run_with(ints(15'000)), -1},
      {begin_with(ints(15'000)), wire::BoltMessage(wire::BoltMessage::Begin{}).tag()},
      {request(session::kResetTag), wire::BoltMessage(wire::BoltMessage::Reset{}).tag()},
  };
  RawClient c = ready_client();
  // One at a time, then all in one write.
  for (const Case& k : cases) {
    ASSERT_TRUE(c.send_message(k.message));
    EXPECT_EQ(success_value(c.read_message()), k.answer) << k.message.as_structure()->tag;
  }
  Bytes all;
  for (const Case& k : cases) {
    const Bytes m = message_bytes(k.message);
    all.insert(all.end(), m.begin(), m.end());
  }
  ASSERT_TRUE(c.send(all));
  for (const Case& k : cases) EXPECT_EQ(success_value(c.read_message()), k.answer);
  const auto refusals = log_.lines_starting("WARN skelvorn_server::connection: request of ");
  ASSERT_EQ(refusals.size(), 4u);
  EXPECT_THAT(refusals[0], testing::EndsWith("bytes refused: its values need more memory: query memory "
                                             "budget exceeded: using 3.9 MB, limit is 1.0 MB"))
      << refusals[0];
  EXPECT_TRUE(eventually([] { return cypher::frame::queries_memory_used() == 0; }));
}

// A message's bytes are charged as they arrive, before the message is
// whole: a client that sent half of a large request holds that much of what
// all queries may hold together, and gives it back when it leaves. A message
// whose bytes pass the budget is read to its end, dropped and answered in
// its place, and the connection goes on.
TEST_F(BoltServer, AMessageIsChargedAsItsBytesArrive) {
  const Bytes large = message_bytes(BoltValue::structure(
      session::kRunTag,
      {BoltValue("answers 1"), BoltValue(BoltMap{{"p", BoltValue(wire::BoltBytes(4 << 20, 0x5A))}}),
       BoltValue(BoltMap{})}));
  const auto nothing_held = [] { return cypher::frame::queries_memory_used() == 0; };
  {
    RawClient c = ready_client();
    ASSERT_TRUE(c.send(Bytes(large.begin(), large.begin() + static_cast<ptrdiff_t>(large.size() / 2))));
    EXPECT_TRUE(eventually([] { return cypher::frame::queries_memory_used() >= (uint64_t{2} << 20); }))
        << cypher::frame::queries_memory_used();
    c.close();
    EXPECT_TRUE(eventually(nothing_held));
  }
  {
    RawClient c = ready_client();
    ASSERT_TRUE(c.send(large));
    EXPECT_EQ(success_value(c.read_message()), 0);
    EXPECT_TRUE(eventually(nothing_held));
  }
  cypher::frame::set_query_memory_budget(uint64_t{1} << 20);
  struct Restore {
    ~Restore() { cypher::frame::set_query_memory_budget(0); }
  } restore;
  RawClient c = ready_client();
  ASSERT_TRUE(c.send(large));
  EXPECT_EQ(success_value(c.read_message()), -1);
  ASSERT_TRUE(c.send_message(run("answers 1")));
  EXPECT_EQ(success_value(c.read_message()), 0);
  // Refused when its buffer would grow from 512 KiB to 1 MiB, both held.
  EXPECT_TRUE(
      log_.has("request refused as it came: its bytes need more memory: query memory budget exceeded: "
               "using 1.5 MB, limit is 1.0 MB"));
  EXPECT_TRUE(eventually(nothing_held));
}

// What closes a connection without an answer, and the line it leaves.
TEST_F(BoltServer, UnreadableRequestsCloseTheConnection) {
  struct Case {
    Bytes wire;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {{0, 1, 0xE0, 0, 0}, "PackStream decode error: PackStream error: unknown marker byte: 0xE0"},
      {message_bytes(request(0x55)), "message decode error: protocol error: unknown message tag: 0x55"},
      {message_bytes(BoltValue(7)),
       "message decode error: protocol error: expected structure for client message"},
      {{0, 3, 0xB1, 0x10}, "client disconnected"},  // the stream ends inside a message
  };
  for (const Case& c : cases) {
    RawClient client = ready_client();
    ASSERT_TRUE(client.send(c.wire));
    if (c.logged == "client disconnected")
      client.close();
    else {
      Bytes after;
      EXPECT_EQ(client.watch(10s, &after), RawClient::End::Closed) << c.logged;
      EXPECT_TRUE(after.empty()) << c.logged;
    }
    EXPECT_TRUE(eventually([&] { return log_.has(c.logged); })) << c.logged;
  }
  // A reset in the middle of a message is a read error.
  {
    RawClient client = ready_client();
    ASSERT_TRUE(client.send(Bytes{0, 3, 0xB1}));
    const linger reset{1, 0};
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
    client.close();
  }
  EXPECT_TRUE(
      eventually([&] { return log_.has("read error: I/O error: Connection reset by peer (os error 104)"); }));
  // And the server still serves.
  RawClient after = ready_client();
  ASSERT_TRUE(after.send_message(request(session::kResetTag)));
  EXPECT_TRUE(success_value(after.read_message()));
  EXPECT_EQ(sessions_.requests, 1);
}

TEST_F(BoltServer, HandshakeFailuresAreTheConnectionsError) {
  {
    RawClient c = client();
    ASSERT_TRUE(c.send(Bytes{'G', 'E', 'T', ' ', '/', ' '}));
    Bytes after;
    EXPECT_EQ(c.watch(10s, &after), RawClient::End::Closed);
    EXPECT_TRUE(after.empty());
  }
  EXPECT_TRUE(eventually([&] {
    return log_.has("handshake error: invalid magic preamble: [47, 45, 54, 20], expected [60, 60, B0, 17]");
  }));
  {
    RawClient c = client();
    EXPECT_EQ(c.handshake(testing_support::proposals({{0, 1, 10, 5}})), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(c.watch(10s), RawClient::End::Closed);
  }
  EXPECT_TRUE(eventually([&] { return log_.has("handshake error: no supported Bolt version found"); }));
  { RawClient c = client(); }
  EXPECT_TRUE(eventually([&] { return log_.has(": connection closed"); }));
  EXPECT_TRUE(eventually([&] { return sessions_.destroyed == 3; }));
  EXPECT_EQ(sessions_.created, 3);
}

// Handshakes fail as often as clients connect (closed at once, another
// protocol's bytes, nothing in time): their lines come at the pace of the
// other errors before sign-in, and each line counts those held back since
// the one before.
class PacedErrors : public BoltServer {
 protected:
  void SetUp() override {
    pace_ = std::make_unique<logging::LogPace>(kInterval);
    start(300ms);
  }
  static constexpr std::chrono::milliseconds kInterval{1000};
};

TEST_F(PacedErrors, FailedHandshakesAreLoggedAtThePaceOfErrorsBeforeSignIn) {
  constexpr uint64_t kEach = 10;
  const auto started = std::chrono::steady_clock::now();
  std::vector<RawClient> silent;
  for (uint64_t i = 0; i < kEach; ++i) silent.push_back(client());
  for (uint64_t i = 0; i < kEach; ++i) {
    { RawClient closed = client(); }
    RawClient other = client();
    ASSERT_TRUE(other.send(Bytes{'G', 'E', 'T', ' ', '/', ' '}));
    EXPECT_EQ(other.watch(10s), RawClient::End::Closed);
  }
  for (RawClient& c : silent) EXPECT_EQ(c.watch(10s), RawClient::End::Closed);
  ASSERT_TRUE(eventually([&] { return sessions_.destroyed == static_cast<int>(3 * kEach); }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // One more, past the interval, is told with the rest held back.
  std::this_thread::sleep_for(kInterval + 100ms);
  { RawClient last = client(); }
  const std::string_view kLine = "ERROR skelvorn_server::server: connection error from 127.0.0.1:";
  const auto told = [&] {
    uint64_t n = 0;
    for (const std::string& line : log_.lines_starting(kLine)) {
      const size_t more = line.find(" more before sign-in since the last such line)");
      if (more == std::string::npos) {
        ++n;
        continue;
      }
      const size_t open = line.rfind('(', more);
      n += 1 + std::stoull(line.substr(open + 1, more - open - 1));
    }
    return n;
  };
  EXPECT_TRUE(eventually([&] { return told() == 3 * kEach + 1; })) << told();
  const size_t lines = log_.lines_starting(kLine).size();
  EXPECT_LE(lines, 3 + static_cast<size_t>(elapsed / kInterval))
      << ::testing::PrintToString(log_.lines_starting(kLine));
}

// A sign-in flood: clients of many addresses connect, sign in (most with a
// wrong password) and leave before their answer, faster than passwords
// can be checked. A client of another address still signs in whenever it
// tries, during the flood and right after it: the checks of clients that
// left are never made, so its own comes soon, and its place is not given
// to a newcomer while its sign-in waits for its check.
class SignInFlood : public BoltServer {
 protected:
  void SetUp() override {
    sessions_.require_sign_in = true;
    sessions_.logon_check = 100ms;
    places_ = 64;
    sign_in_checks_ = std::make_shared<lib::SignInChecks>(2);
    start(session::IDLE_TIMEOUT);
  }
};

BoltValue logon(std::string password) {
  return BoltValue::structure(session::kLogonTag,
                              {BoltValue(BoltMap{{"scheme", BoltValue("basic")},
                                                 {"principal", BoltValue("admin")},
                                                 {"credentials", BoltValue(std::move(password))}})});
}

TEST_F(SignInFlood, AClientOfAnotherAddressSignsInDuringAndAfterAFlood) {
  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int i = 0; i < 8; ++i)
    flood.emplace_back([&, i] {
      const std::string from = fmt::format("127.0.0.{}", 10 + i);
      for (int round = 0; flooding; ++round) {
        RawClient c(port_, from.c_str());
        if (c.fd() < 0 || !c.handshake_5_8()) continue;
        (void)c.send_message(logon(round % 4 == 0 ? "right" : "wrong"));
        std::this_thread::sleep_for(20ms);
      }
    });
  // Signs in from an address of its own and runs a request: whether both
  // were answered.
  const auto sign_in = [&] {
    RawClient c(port_, "127.0.0.200");
    if (c.fd() < 0 || !c.handshake_5_8()) return false;
    if (!c.send_message(logon("right")) || !success_value(c.read_message(10s))) return false;
    return c.send_message(run("answers 1")) && success_value(c.read_message(10s)) == 0;
  };
  // The flood is under way.
  ASSERT_TRUE(eventually([&] { return sessions_.logons_checked >= 8; }));
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(sign_in()) << "during the flood, try " << i;
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  for (std::thread& t : flood) t.join();
  EXPECT_TRUE(sign_in()) << "after the flood";
  EXPECT_TRUE(log_.has("client disconnected before its sign-in was checked"));
}

class SignInTurn : public BoltServer {
 protected:
  void SetUp() override {
    sessions_.require_sign_in = true;
    sign_in_checks_ = std::make_shared<lib::SignInChecks>(1);
    start(session::IDLE_TIMEOUT);
  }
};

// A sign-in whose client leaves while it waits for its turn is never
// checked and holds its place no longer, also when the client sent more
// after its LOGON (a NOOP, a pipelined request): the wait looks past those
// bytes for the connection's end.
TEST_F(SignInTurn, AClientThatSentMoreAndLeftIsNotChecked) {
  std::promise<void> release;
  sessions_.logon_release = release.get_future().share();
  // Its check holds the one turn until released.
  RawClient first = ready_client();
  ASSERT_TRUE(first.send_message(logon("right")));
  ASSERT_TRUE(eventually([&] { return sessions_.logons_checked == 1; }));
  {
    RawClient left = ready_client();
    Bytes sent = message_bytes(logon("right"));
    sent.insert(sent.end(), {0, 0});  // a NOOP
    const Bytes pipelined = message_bytes(run("answers 1"));
    sent.insert(sent.end(), pipelined.begin(), pipelined.end());
    ASSERT_TRUE(left.send(sent));
    ASSERT_TRUE(eventually([&] { return sign_in_checks_->waiting() == 1; }));
    ASSERT_EQ(serving_.places->served(), 2u);
  }
  EXPECT_TRUE(eventually([&] { return log_.has("client disconnected before its sign-in was checked"); }));
  EXPECT_TRUE(eventually([&] { return serving_.places->served() == 1; }));
  EXPECT_EQ(sign_in_checks_->waiting(), 0u);
  release.set_value();
  EXPECT_TRUE(success_value(first.read_message(10s)));
  EXPECT_EQ(sessions_.logons_checked, 1);
}

// One that stays is checked in its turn, and what it sent after its LOGON
// is answered after the LOGON, in order.
TEST_F(SignInTurn, WhatCameAfterAWaitingLogonIsAnsweredAfterIt) {
  std::promise<void> release;
  sessions_.logon_release = release.get_future().share();
  RawClient first = ready_client();
  ASSERT_TRUE(first.send_message(logon("right")));
  ASSERT_TRUE(eventually([&] { return sessions_.logons_checked == 1; }));
  RawClient second = ready_client();
  Bytes sent = message_bytes(logon("right"));
  sent.insert(sent.end(), {0, 0});
  const Bytes pipelined = message_bytes(run("answers 2"));
  sent.insert(sent.end(), pipelined.begin(), pipelined.end());
  ASSERT_TRUE(second.send(sent));
  ASSERT_TRUE(eventually([&] { return sign_in_checks_->waiting() == 1; }));
  release.set_value();
  EXPECT_TRUE(success_value(first.read_message(10s)));
  EXPECT_TRUE(success_value(second.read_message(10s)));
  EXPECT_EQ(success_value(second.read_message(10s)), 0);
  EXPECT_EQ(success_value(second.read_message(10s)), 1);
  EXPECT_EQ(sessions_.logons_checked, 2);
}

class ShortIdle : public BoltServer {
 protected:
  // Long enough that a keep-alive every 100 ms holds on a loaded machine,
  // short enough that a message trickling in a byte per 100 ms outlasts it.
  void SetUp() override { start(1000ms); }
};

TEST_F(ShortIdle, TheIdleTimerGuardsTheHandshakeAndEveryWholeMessage) {
  // Silent after connecting: closed (not kept for ever).
  RawClient silent = client();
  // Keep-alives more often than the timeout keep a connection.
  RawClient kept = ready_client();
  // A message whose chunks trickle in for longer than the timeout.
  RawClient slow = ready_client();
  const Bytes one = message_bytes(run("answers 1"));
  ASSERT_GT(one.size() * 100ms, 1500ms);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(kept.send(Bytes{0, 0}));
    if (static_cast<size_t>(i) < one.size())
      (void)slow.send(std::span(one).subspan(static_cast<size_t>(i), 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(silent.watch(5s), RawClient::End::Closed);
  EXPECT_EQ(slow.watch(5s), RawClient::End::Closed);
  ASSERT_TRUE(kept.send_message(run("answers 1")));
  EXPECT_EQ(success_value(kept.read_message()), 0);
  EXPECT_EQ(kept.watch(5s), RawClient::End::Closed);
  EXPECT_TRUE(log_.has("handshake error: no handshake within 1s"));
  EXPECT_TRUE(log_.has("idle timeout (1s), closing connection"));
}

// The idle time runs between requests only: a request that runs for longer
// is answered, the idle time then counts from its answer, and a client
// silent after its answer is closed once that time is over.
TEST_F(ShortIdle, ARequestRunningPastTheIdleTimeIsAnsweredAndIdlingStartsAtItsEnd) {
  RawClient c = ready_client();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(c.send_message(run("sleep 2500"))) << i;
    EXPECT_EQ(success_value(c.read_message()), 1) << i;
  }
  ASSERT_TRUE(c.send_message(run("answers 1")));
  EXPECT_EQ(success_value(c.read_message()), 0);
  EXPECT_EQ(c.watch(10s), RawClient::End::Closed);
  EXPECT_TRUE(eventually([&] { return log_.has("idle timeout (1s), closing connection"); }));
}

class SignInLimits : public BoltServer {
 protected:
  void SetUp() override {
    sessions_.require_sign_in = true;
    start(session::IDLE_TIMEOUT, 1000ms);
  }
};

// A RUN request whose message is exactly `size` bytes.
Bytes run_of_size(size_t size) {
  for (size_t text = size; text > 0; --text) {
    Bytes encoded;
    wire::encode_value(encoded, run(std::string(text, 'q')));
    if (encoded.size() == size) return message_bytes(run(std::string(text, 'q')));
    if (encoded.size() < size) break;
  }
  ADD_FAILURE() << "no RUN of " << size << " bytes";
  return {};
}

// Before sign-in a message may have kMaxMessageBeforeSignIn bytes; one
// more closes the connection unanswered, at once rather than after the
// rest of it. After a LOGON the usual limit holds.
TEST_F(SignInLimits, AMessageBeforeSignInIsSmall) {
  constexpr size_t kLimit = session::kMaxMessageBeforeSignIn;
  struct Case {
    bool logon;
    size_t size;
    bool answered;
  };
  const Case cases[] = {
      {false, kLimit, true},
      {false, kLimit + 1, false},
      {true, kLimit + 1, true},
      {true, 64 * kLimit, true},
  };
  for (const Case& c : cases) {
    RawClient client = ready_client();
    if (c.logon) {
      ASSERT_TRUE(client.send_message(BoltValue::structure(session::kLogonTag, {BoltValue(BoltMap{})})));
      ASSERT_TRUE(success_value(client.read_message()));
    }
    // Only the head of a refused message goes out: the connection ends
    // before the rest is sent.
    const Bytes message = run_of_size(c.size);
    ASSERT_TRUE(client.send(c.answered ? std::span(message) : std::span(message).first(kLimit + 16)));
    if (c.answered) {
      EXPECT_TRUE(success_value(client.read_message())) << c.size;
    } else {
      Bytes after;
      EXPECT_EQ(client.watch(10s, &after), RawClient::End::Closed) << c.size;
      EXPECT_TRUE(after.empty());
    }
  }
  EXPECT_TRUE(eventually([&] { return log_.has("message before sign-in exceeds 8192 bytes"); }));
}

// Keep-alives do not stretch the time to sign in; once signed in, the idle
// timeout (two minutes here) is the only bound.
TEST_F(SignInLimits, KeepAlivesDoNotExtendTheTimeToSignIn) {
  RawClient anonymous = ready_client();
  RawClient signed_in = ready_client();
  ASSERT_TRUE(signed_in.send_message(BoltValue::structure(session::kLogonTag, {BoltValue(BoltMap{})})));
  ASSERT_TRUE(success_value(signed_in.read_message()));
  for (int i = 0; i < 20; ++i) {
    (void)anonymous.send(Bytes{0, 0});
    ASSERT_TRUE(signed_in.send(Bytes{0, 0}));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(anonymous.watch(5s), RawClient::End::Closed);
  ASSERT_TRUE(signed_in.send_message(run("answers 1")));
  EXPECT_EQ(success_value(signed_in.read_message()), 0);
  EXPECT_TRUE(log_.has("no sign-in within 1s, closing connection"));
}

// The runtime going away tears every connection down where it waits: each
// gives back its place, its reader slot and its session (an open
// transaction is discarded, never committed), and nothing more is sent.
TEST_F(BoltServer, TeardownAtEveryWaitingPointGivesEverythingBack) {
  std::promise<void> release;
  sessions_.pull_release = release.get_future().share();
  auto pull_started = sessions_.pull_started.get_future();

  RawClient handshaking = client();
  ASSERT_TRUE(handshaking.send(Bytes{0x60, 0x60}));
  RawClient waiting = ready_client();
  ASSERT_TRUE(waiting.send_message(run("read")));
  ASSERT_TRUE(success_value(waiting.read_message()));
  ASSERT_TRUE(waiting.send(Bytes{0, 10, 0xB1}));  // part of the next request
  RawClient in_tx = ready_client();
  ASSERT_TRUE(in_tx.send_message(run("begin")));
  ASSERT_TRUE(success_value(in_tx.read_message()));
  // A response far larger than the socket buffers while the client reads
  // nothing: the loop waits in the middle of its write.
  RawClient writing = ready_client();
  ASSERT_TRUE(writing.send_message(run("read")));
  ASSERT_TRUE(success_value(writing.read_message()));
  ASSERT_TRUE(writing.send_message(run("big 40000000")));
  // A PULL still running on the blocking pool when shutdown begins.
  RawClient pulling = ready_client();
  ASSERT_TRUE(pulling.send_message(run("read")));
  ASSERT_TRUE(success_value(pulling.read_message()));
  ASSERT_TRUE(pulling.send_message(pull()));
  pull_started.wait();
  ASSERT_TRUE(eventually([&] { return sessions_.created == 5; }));
  EXPECT_EQ(registry_->default_database()->tx_manager->active_readers(), 3u);
  EXPECT_EQ(serving_.places->served(), 5u);

  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    release.set_value();
  });
  runtime_.shutdown();
  releaser.join();

  EXPECT_EQ(sessions_.destroyed, 5);
  EXPECT_EQ(serving_.places->served(), 0u);
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  EXPECT_EQ(db.active_readers(), 0u);
  EXPECT_EQ(db.graph_version(), 0u);
  EXPECT_EQ(db.begin_read()->node_count(), 0u);
  for (RawClient* c : {&handshaking, &waiting, &in_tx, &pulling}) {
    Bytes after;
    EXPECT_EQ(c->watch(5s, &after), RawClient::End::Closed);
    EXPECT_TRUE(after.empty());
  }
  // Of the big response, what had left before the teardown and no more.
  Bytes partial;
  EXPECT_EQ(writing.watch(5s, &partial), RawClient::End::Closed);
  EXPECT_LT(partial.size(), 40000000u);
}

TEST(BoltListener, AddressLiteralsAndHostNames) {
  runtime::Runtime rt(runtime::Runtime::Options{
      .io_threads = 1, .max_blocking_threads = 2, .blocking_stack_size = size_t{1} << 20});
  // A host name is resolved (on the blocking pool); the listener is bound
  // to the address it gave.
  auto named = rt.block_on(bind_bolt_listener("localhost:0"));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_TRUE(named->local_endpoint().address().is_loopback());
  auto literal = rt.block_on(bind_bolt_listener("127.0.0.1:0"));
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->local_endpoint().address().to_string(), "127.0.0.1");
  const std::string taken = "127.0.0.1:" + std::to_string(literal->local_endpoint().port());
  struct Case {
    std::string listen;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "I/O error: invalid socket address"},
      {"127.0.0.1:99999", "I/O error: invalid socket address"},
      {"", "I/O error: invalid socket address"},
      {taken, "I/O error: Address already in use (os error 98)"},
  };
  for (const Case& c : cases) {
    auto bound = rt.block_on(bind_bolt_listener(c.listen));
    ASSERT_FALSE(bound) << c.listen;
    EXPECT_EQ(bound.error().message(), c.error) << c.listen;
  }
  EXPECT_EQ(parse_socket_address("[::1]:7690"), asio::ip::tcp::endpoint(asio::ip::make_address("::1"), 7690));
  EXPECT_EQ(parse_socket_address("localhost:7690"), std::nullopt);
  EXPECT_EQ(parse_socket_address("::1:7690"), std::nullopt);
}

// A host name that does not resolve in time fails the bind once the
// patience is spent, whatever the resolver does after; an address literal
// never asks the resolver.
TEST(BoltListener, AResolutionThatDoesNotEndIsGivenUp) {
  runtime::Runtime rt(runtime::Runtime::Options{
      .io_threads = 1, .max_blocking_threads = 1, .blocking_stack_size = size_t{1} << 20});
  // A stand-in for a name server that never answers: it answers only once
  // the test has its result, so nothing is left running after the test.
  struct Silence {
    std::mutex mutex;
    std::condition_variable cv;
    bool over = false;
    std::atomic<int> asked = 0;
    std::string host;
    uint16_t port = 0;
  };
  auto silence = std::make_shared<Silence>();
  const HostResolver never = [silence](const std::string& host, uint16_t port)
      -> std::expected<std::vector<asio::ip::tcp::endpoint>, boost::system::error_code> {
    std::unique_lock lock(silence->mutex);
    silence->host = host;
    silence->port = port;
    ++silence->asked;
    silence->cv.notify_all();
    silence->cv.wait(lock, [&] { return silence->over; });
    return std::vector<asio::ip::tcp::endpoint>{};
  };
  auto given_up = rt.block_on(bind_bolt_listener("db.example:7690", never, 50ms));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().message(), "I/O error: could not resolve db.example within 0.05 s");
  // While the resolver is still silent, the runtime's blocking pool (one
  // thread) is free: the resolver does not hold it.
  EXPECT_EQ(rt.block_on(runtime::run_blocking(rt.blocking_pool(), [] { return 7; })), 7);
  {
    // Its thread may start late on a loaded machine: the bound is a guard.
    std::unique_lock lock(silence->mutex);
    EXPECT_TRUE(silence->cv.wait_for(lock, 60s, [&] { return silence->asked > 0; }));
    EXPECT_EQ(silence->host, "db.example");
    EXPECT_EQ(silence->port, 7690);
    silence->over = true;
  }
  silence->cv.notify_all();

  const HostResolver failing =
      [](const std::string&,
         uint16_t) -> std::expected<std::vector<asio::ip::tcp::endpoint>, boost::system::error_code> {
    return std::unexpected(asio::error::host_not_found);
  };
  auto unknown = rt.block_on(bind_bolt_listener("db.example:7690", failing, 60s));
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("Host not found"));

  const HostResolver loopback =
      [](const std::string&,
         uint16_t port) -> std::expected<std::vector<asio::ip::tcp::endpoint>, boost::system::error_code> {
    return std::vector{asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port)};
  };
  auto named = rt.block_on(bind_bolt_listener("db.example:0", loopback, 60s));
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->local_endpoint().address().to_string(), "127.0.0.1");

  auto literal = rt.block_on(bind_bolt_listener("127.0.0.1:0", never, 60s));
  ASSERT_TRUE(literal) << literal.error().message();
  EXPECT_EQ(silence->asked, 1);
}

// A streamed PULL: the records arrive in order, written as the buffer
// fills, then the final answer; the connection serves on and the stream is
// gone before the next request.
TEST_F(BoltServer, AStreamedPullSendsEveryRecordThenItsAnswer) {
  RawClient c = ready_client();
  ASSERT_TRUE(c.send_message(run("stream 20000")));
  ASSERT_TRUE(success_value(c.read_message()));
  ASSERT_TRUE(c.send_message(pull()));
  for (int64_t i = 0; i < 20000; ++i) {
    const auto record = c.read_message();
    ASSERT_TRUE(record && record->as_structure() && record->as_structure()->tag == 0x71) << i;
    const wire::BoltList* fields = record->as_structure()->fields.at(0).as_list();
    ASSERT_TRUE(fields != nullptr && !fields->empty() && fields->front().as_int());
    ASSERT_EQ(*fields->front().as_int(), i);
  }
  EXPECT_EQ(success_value(c.read_message()), 20000);
  EXPECT_EQ(sessions_.streams_ended, 1);
  ASSERT_TRUE(c.send_message(request(session::kResetTag)));
  EXPECT_TRUE(success_value(c.read_message()));
  // A stream without records is its answer alone.
  ASSERT_TRUE(c.send_message(run("stream 0")));
  ASSERT_TRUE(success_value(c.read_message()));
  ASSERT_TRUE(c.send_message(pull()));
  EXPECT_EQ(success_value(c.read_message()), 0);
}

// A client that stops reading in the middle of a stream holds its reader
// slot no longer than the stream's deadline: the connection is closed and
// the slot given back, while other connections are served meanwhile.
TEST_F(BoltServer, AClientThatStopsReadingIsCutOffAtTheStreamsDeadline) {
  RawClient stalled = ready_client();
  ASSERT_TRUE(stalled.send_message(run("stream forever 300")));
  ASSERT_TRUE(success_value(stalled.read_message()));
  ASSERT_TRUE(stalled.send_message(pull()));
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  ASSERT_TRUE(eventually([&] { return db.active_readers() == 1; }));
  RawClient other = ready_client();
  ASSERT_TRUE(other.send_message(run("answers 1")));
  EXPECT_EQ(success_value(other.read_message()), 0);

  EXPECT_TRUE(eventually([&] {
    for (const std::string& line : log_.lines())
      if (line.find("the client took no results for ") != std::string::npos &&
          line.ends_with("ms, closing connection"))
        return true;
    return false;
  }));
  EXPECT_TRUE(eventually([&] { return db.active_readers() == 0; }));
  EXPECT_TRUE(eventually([&] { return sessions_.streams_ended == 1; }));
  EXPECT_EQ(stalled.watch(10s), RawClient::End::Closed);
}

// A stream that counts the writes asked of it.
template <typename Inner>
struct CountingStream {
  using executor_type = typename Inner::executor_type;
  Inner inner;
  std::shared_ptr<std::atomic<int>> writes;

  executor_type get_executor() { return inner.get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner.async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++*writes;
    return inner.async_write_some(buffers, std::forward<Token>(token));
  }
};

// How a stream's pool-thread sender takes what it is given.
enum class Takes : uint8_t { All, Half, Nothing };

// What the senders of one connection share with the test.
struct SenderLog {
  Takes takes = Takes::All;
  std::atomic<int> sends{0};
  // While set, a send holds its thread until it is released (a pool thread
  // that lost its processor right after sending).
  std::shared_future<void> hold;
  std::atomic<int> held{0};
  // Rests the strand wrote.
  std::atomic<int> rests{0};
};

// A counting stream over a local socket whose answers a pool thread may
// send itself.
struct SendingStream {
  using Local = asio::local::stream_protocol::socket;
  using executor_type = Local::executor_type;
  std::shared_ptr<Local> inner;
  std::shared_ptr<std::atomic<int>> writes;
  std::shared_ptr<SenderLog> log;

  executor_type get_executor() { return inner->get_executor(); }
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    ++*writes;
    return inner->async_write_some(buffers, std::forward<Token>(token));
  }

  struct Sender {
    std::shared_ptr<Local> socket;
    std::shared_ptr<SenderLog> log;
    size_t send_now(std::span<const uint8_t> bytes) const {
      ++log->sends;
      size_t size = bytes.size();
      if (log->takes == Takes::Nothing) return 0;
      if (log->takes == Takes::Half) size = std::max<size_t>(1, size / 2);
      // Counted before the client can have the bytes.
      if (log->hold.valid()) ++log->held;
      const ssize_t sent = ::send(socket->native_handle(), bytes.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (log->hold.valid()) log->hold.wait();
      return sent > 0 ? static_cast<size_t>(sent) : 0;
    }
    template <typename Handler>
    void async_write(std::span<const uint8_t> bytes, Handler done) const {
      ++log->rests;
      asio::async_write(*socket, asio::buffer(bytes.data(), bytes.size()), std::move(done));
    }
    void cancel() const {
      boost::system::error_code ignored;
      socket->cancel(ignored);
    }
  };
  Sender sender() const { return Sender{inner, log}; }
};

// Groups of requests, each sent at once, and their answers (each message
// encoded again).
struct Exchange {
  std::vector<Bytes> answers;
  // The loop's own writes after each group's answers came.
  std::vector<int> writes;
};

template <typename Stream>
Stream make_stream(asio::local::stream_protocol::socket socket, std::shared_ptr<std::atomic<int>> writes,
                   const std::shared_ptr<SenderLog>& log) {
  if constexpr (std::is_same_v<Stream, SendingStream>)
    return Stream{std::make_shared<SendingStream::Local>(std::move(socket)), std::move(writes), log};
  else
    return Stream{std::move(socket), std::move(writes)};
}

// A connection loop over `Stream` on one end of a local socket pair, a
// StandInSession behind it, and a raw client on the other end.
template <typename Stream>
struct LoopOverPair {
  using Local = asio::local::stream_protocol::socket;

  LoopOverPair(unsigned io_threads, const std::shared_ptr<SenderLog>& log, session::LoopSettings settings)
      : rt(runtime::Runtime::Options{
            .io_threads = io_threads, .max_blocking_threads = 2, .blocking_stack_size = size_t{1} << 20}),
        server_end(rt.io_context()),
        client(paired_client(server_end)) {
    auto done = std::make_shared<std::promise<ServerResult<void>>>();
    ended = done->get_future();
    settings.pool = &rt.blocking_pool();
    runtime::spawn(rt.io_context(),
                   [](Stream stream, session::LoopSettings settings, SessionLog& log,
                      std::shared_ptr<std::promise<ServerResult<void>>> done) -> asio::awaitable<void> {
                     auto session = std::make_unique<StandInSession>(log, SessionContext{});
                     done->set_value(co_await session::bolt_connection_loop(std::move(stream),
                                                                            std::move(session), settings));
                   }(make_stream<Stream>(std::move(server_end), writes, log), settings, sessions, done));
  }

  // A client on the other end of a pair with `server_end`.
  static RawClient paired_client(Local& server_end) {
    Local client_end(server_end.get_executor());
    asio::local::connect_pair(server_end, client_end);
    return RawClient::adopt(client_end.release());
  }

  runtime::Runtime rt;
  SessionLog sessions;
  Local server_end;  // handed to the loop
  RawClient client;
  std::shared_ptr<std::atomic<int>> writes = std::make_shared<std::atomic<int>>(0);
  std::future<ServerResult<void>> ended;
};

// Runs `groups` through a connection loop over `Stream` (a local socket
// pair), reading `messages[i]` messages of answer to group i; with
// `pipelined`, every group is sent before any answer is read.
template <typename Stream>
Exchange exchange(const std::vector<Bytes>& groups, const std::vector<int>& messages, bool pipelined,
                  const std::shared_ptr<SenderLog>& log) {
  LoopOverPair<Stream> loop(2, log, {});
  RawClient& c = loop.client;
  const std::shared_ptr<std::atomic<int>>& writes = loop.writes;
  Exchange out;
  EXPECT_TRUE(c.handshake_5_8());
  out.writes.push_back(writes->load());
  if (pipelined) {
    for (size_t i = 0; i < groups.size(); ++i) {
      EXPECT_TRUE(c.send(groups[i])) << i;
    }
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (!pipelined) {
      EXPECT_TRUE(c.send(groups[i])) << i;
    }
    Bytes answer;
    for (int m = 0; m < messages[i]; ++m) {
      const std::optional<BoltValue> message = c.read_message();
      EXPECT_TRUE(message) << i << " " << m;
      if (!message) break;
      Bytes encoded;
      wire::encode_value(encoded, *message);
      wire::append_chunked(answer, encoded);
    }
    out.answers.push_back(std::move(answer));
    out.writes.push_back(writes->load());
  }
  c.close();
  EXPECT_EQ(loop.ended.wait_for(20s), std::future_status::ready);
  return out;
}

Bytes together(std::initializer_list<BoltValue> requests) {
  Bytes all;
  for (const BoltValue& r : requests) {
    const Bytes m = message_bytes(r);
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

// Answers that a pool thread sends itself reach the client as the loop's
// own writes would give them, in order, whatever the connection takes at
// once (all, half of each send, nothing) and whether the client reads each
// answer before it sends again or sends everything first; those it sends
// whole take no write of the loop's.
TEST(BoltConnectionLoop, APoolThreadSendsTheAnswersTheLoopWouldWrite) {
  struct Group {
    Bytes requests;
    int messages;
    // Answered whole by the pool thread: the loop writes nothing.
    bool quiet;
  };
  const std::vector<Group> groups = {
      {together({run("answers 2"), pull()}), 3, true},
      {together({run("stream 3"), pull(), run("answers 1")}), 6, true},
      {together({run("big 60000"), pull()}), 2, true},
      {together({run("stream 3000"), pull()}), 3002, false},
      {together({run("answers 20000")}), 20000, false},
      // Past what the connection takes at once: the strand writes the rest.
      {together({run("big 3000000")}), 1, true},
      {together({request(session::kResetTag), run("answers 1")}), 2, true},
      {together({run("big 50000"), run("big 50000"), run("big 50000")}), 3, false},
      {together({run("answers 1")}), 1, true},
  };
  std::vector<Bytes> requests;
  std::vector<int> messages;
  for (const Group& g : groups) {
    requests.push_back(g.requests);
    messages.push_back(g.messages);
  }
  using Local = asio::local::stream_protocol::socket;
  for (const bool pipelined : {false, true}) {
    const Exchange general = exchange<CountingStream<Local>>(requests, messages, pipelined, nullptr);
    ASSERT_EQ(general.answers.size(), groups.size());
    for (const Takes takes : {Takes::All, Takes::Half, Takes::Nothing}) {
      const std::string what = fmt::format("pipelined {} takes {}", pipelined, static_cast<int>(takes));
      auto log = std::make_shared<SenderLog>();
      log->takes = takes;
      const Exchange sending = exchange<SendingStream>(requests, messages, pipelined, log);
      ASSERT_EQ(sending.answers.size(), groups.size()) << what;
      EXPECT_GT(log->sends, 0) << what;
      if (takes != Takes::All) {
        EXPECT_GT(log->rests, 0) << what;
      }
      for (size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(sending.answers[i], general.answers[i]) << what << " group " << i;
        if (!pipelined && takes == Takes::All) {
          EXPECT_GT(general.writes[i + 1], general.writes[i]) << what << " group " << i;
          EXPECT_EQ(sending.writes[i + 1] == sending.writes[i], groups[i].quiet) << what << " group " << i;
        }
      }
    }
  }
}

// A trip is done before its answer is sent: while the pool thread that
// sent an answer has not come back from its send, the client that read it
// is served again (its next request runs), and that answer follows the
// first once the send is over.
TEST(BoltConnectionLoop, AClientThatHasItsAnswerIsServedWhileItsSenderIsHeld) {
  auto log = std::make_shared<SenderLog>();
  std::promise<void> release;
  log->hold = release.get_future().share();
  LoopOverPair<SendingStream> loop(1, log, {});
  RawClient& c = loop.client;
  const SessionLog& sessions = loop.sessions;
  ASSERT_TRUE(c.handshake_5_8());
  ASSERT_TRUE(c.send_message(run("answers 1")));
  EXPECT_EQ(success_value(c.read_message()), 0);
  EXPECT_EQ(log->held, 1);
  ASSERT_TRUE(c.send_message(run("answers 2")));
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (sessions.requests < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(sessions.requests, 2);
  release.set_value();
  EXPECT_EQ(success_value(c.read_message()), 0);
  EXPECT_EQ(success_value(c.read_message()), 1);
  c.close();
  ASSERT_EQ(loop.ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(loop.ended.get());
}

// A connection that ends while the rest of a pool thread's send waits
// for a client that takes nothing is closed: the rest is dropped, not
// written to a connection nobody serves.
TEST(BoltConnectionLoop, AnAnswerNobodyTakesDoesNotHoldTheConnectionOpen) {
  auto log = std::make_shared<SenderLog>();
  LoopOverPair<SendingStream> loop(1, log, session::LoopSettings{.idle_timeout = 300ms});
  RawClient& c = loop.client;
  ASSERT_TRUE(c.handshake_5_8());
  constexpr size_t kAnswer = 3'000'000;
  ASSERT_TRUE(c.send_message(run(fmt::format("big {}", kAnswer))));
  ASSERT_EQ(loop.ended.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(loop.ended.get());
  EXPECT_EQ(log->rests, 1);
  Bytes received;
  EXPECT_EQ(c.watch(20s, &received), RawClient::End::Closed);
  EXPECT_GT(received.size(), 0U);
  EXPECT_LT(received.size(), kAnswer);
}

TEST(BoltConnectionLoop, AllResponsesOfARequestLeaveInOneWrite) {
  runtime::Runtime rt(runtime::Runtime::Options{
      .io_threads = 1, .max_blocking_threads = 2, .blocking_stack_size = size_t{1} << 20});
  SessionLog sessions;
  asio::local::stream_protocol::socket server_end(rt.io_context()), client_end(rt.io_context());
  asio::local::connect_pair(server_end, client_end);
  RawClient c = RawClient::adopt(client_end.release());
  auto writes = std::make_shared<std::atomic<int>>(0);
  using Stream = CountingStream<asio::local::stream_protocol::socket>;
  std::promise<ServerResult<void>> ended;
  runtime::spawn(rt.io_context(),
                 [](Stream stream, runtime::BlockingPool* pool, SessionLog& log,
                    std::promise<ServerResult<void>>& ended) -> asio::awaitable<void> {
                   auto session = std::make_unique<StandInSession>(log, SessionContext{});
                   // Named: g++ 12 destroys a temporary of a co_await's operands twice.
                   session::LoopSettings settings{.pool = pool};
                   ended.set_value(co_await session::bolt_connection_loop(
                       std::move(stream), std::move(session), std::move(settings)));
                 }(Stream{std::move(server_end), writes}, &rt.blocking_pool(), sessions, ended));
  ASSERT_TRUE(c.handshake_5_8());
  EXPECT_EQ(*writes, 1);
  ASSERT_TRUE(c.send_message(run("answers 50")));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(success_value(c.read_message()), i);
  EXPECT_EQ(*writes, 2);
  // Past the 64 KiB buffer the responses go out as it fills.
  ASSERT_TRUE(c.send_message(run("answers 20000")));
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(success_value(c.read_message()), i);
  EXPECT_GT(*writes, 3);
  EXPECT_LT(*writes, 10);
  c.close();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// Requests a client sends together are answered together: in order, in
// one write, a streamed answer's records in their place (a stream longer
// than a buffer goes out as it fills, and the requests behind it wait for
// its end); a request behind them that ends the connection ends it once
// they are answered.
TEST(BoltConnectionLoop, RequestsSentTogetherAreAnsweredInOrderInOneWrite) {
  runtime::Runtime rt(runtime::Runtime::Options{
      .io_threads = 2, .max_blocking_threads = 2, .blocking_stack_size = size_t{1} << 20});
  SessionLog sessions;
  using Stream = CountingStream<asio::local::stream_protocol::socket>;
  struct Connection {
    RawClient client;
    std::shared_ptr<std::atomic<int>> writes;
    std::shared_ptr<std::promise<ServerResult<void>>> ended;
  };
  auto connect = [&] {
    asio::local::stream_protocol::socket server_end(rt.io_context()), client_end(rt.io_context());
    asio::local::connect_pair(server_end, client_end);
    Connection c{RawClient::adopt(client_end.release()), std::make_shared<std::atomic<int>>(0),
                 std::make_shared<std::promise<ServerResult<void>>>()};
    runtime::spawn(rt.io_context(),
                   [](Stream stream, runtime::BlockingPool* pool, SessionLog& log,
                      std::shared_ptr<std::promise<ServerResult<void>>> ended) -> asio::awaitable<void> {
                     auto session = std::make_unique<StandInSession>(log, SessionContext{});
                     session::LoopSettings settings{.pool = pool};
                     ended->set_value(co_await session::bolt_connection_loop(
                         std::move(stream), std::move(session), std::move(settings)));
                   }(Stream{std::move(server_end), c.writes}, &rt.blocking_pool(), sessions, c.ended));
    EXPECT_TRUE(c.client.handshake_5_8());
    return c;
  };
  auto together = [](std::initializer_list<BoltValue> requests) {
    Bytes all;
    for (const BoltValue& r : requests) {
      const Bytes m = message_bytes(r);
      all.insert(all.end(), m.begin(), m.end());
    }
    return all;
  };
  // The records 0 to end - 1 of a stand-in stream, then its answer.
  auto read_stream = [](RawClient& c, int64_t end) {
    for (int64_t i = 0; i < end; ++i) {
      const auto record = c.read_message();
      ASSERT_TRUE(record && record->as_structure() && record->as_structure()->tag == 0x71) << i;
      const wire::BoltList* fields = record->as_structure()->fields.at(0).as_list();
      ASSERT_TRUE(fields != nullptr && !fields->empty() && fields->front().as_int()) << i;
      ASSERT_EQ(*fields->front().as_int(), i);
    }
    EXPECT_EQ(success_value(c.read_message()), end);
  };

  Connection c = connect();
  ASSERT_EQ(*c.writes, 1);
  ASSERT_TRUE(c.client.send(together({run("answers 2"), pull(), run("stream 3"), pull(), run("answers 1")})));
  EXPECT_EQ(success_value(c.client.read_message()), 0);
  EXPECT_EQ(success_value(c.client.read_message()), 1);
  EXPECT_EQ(success_value(c.client.read_message()), 1);  // the PULL of "answers 2"
  EXPECT_EQ(success_value(c.client.read_message()), 1);  // RUN "stream 3"
  read_stream(c.client, 3);
  EXPECT_EQ(success_value(c.client.read_message()), 0);
  EXPECT_EQ(*c.writes, 2);
  EXPECT_EQ(sessions.streams_ended, 1);

  ASSERT_TRUE(c.client.send(together({run("stream 3000"), pull(), run("answers 1"), pull()})));
  EXPECT_EQ(success_value(c.client.read_message()), 1);
  read_stream(c.client, 3000);
  EXPECT_EQ(success_value(c.client.read_message()), 0);
  EXPECT_EQ(success_value(c.client.read_message()), 1);
  EXPECT_GT(*c.writes, 3);
  EXPECT_EQ(sessions.streams_ended, 2);

  struct Case {
    Bytes behind;
    std::string what;
  };
  const std::vector<Case> ends = {
      {message_bytes(request(session::kGoodbyeTag)), "GOODBYE"},
      {{0, 1, 0xE0, 0, 0}, "an unreadable request"},
      {message_bytes(request(0x55)), "an unknown request"},
  };
  for (const Case& end : ends) {
    Connection e = connect();
    Bytes all = together({run("answers 2"), request(session::kResetTag)});
    all.insert(all.end(), end.behind.begin(), end.behind.end());
    const Bytes unanswered = message_bytes(run("answers 1"));
    all.insert(all.end(), unanswered.begin(), unanswered.end());
    ASSERT_TRUE(e.client.send(all)) << end.what;
    EXPECT_EQ(success_value(e.client.read_message()), 0) << end.what;
    EXPECT_EQ(success_value(e.client.read_message()), 1) << end.what;
    EXPECT_TRUE(success_value(e.client.read_message())) << end.what;  // RESET
    Bytes after;
    EXPECT_EQ(e.client.watch(10s, &after), RawClient::End::Closed) << end.what;
    EXPECT_TRUE(after.empty()) << end.what;
    auto result = e.ended->get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << end.what;
    EXPECT_TRUE(result.get()) << end.what;
  }
  c.client.close();
  auto result = c.ended->get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace server::bolt::listener::tests::bolt_connection_test
