#include "server/bolt/session/bolt_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/memory_accounting.h"
#include "core/storage/database.h"
#include "core/storage/memory_file_system.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/procedure/procedure_registry.h"
#include "server/bolt/wire/decode.h"
#include "server/bolt/wire/message_reader.h"
#include "server/bolt/wire/structures.h"
#include "server/logging/tests/log_capture.h"
#include "server/statement/status_codes.h"

namespace server::bolt::session::tests::bolt_session_test {
namespace {

using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;
using State = BoltSessionState;

// The value of `key` in a SUCCESS's or FAILURE's metadata.
const BoltValue* meta(const wire::BoltResponse& r, std::string_view key) {
  const BoltMap* map = nullptr;
  if (const auto* s = std::get_if<wire::BoltResponse::Success>(&r.payload())) map = &s->metadata;
  if (const auto* f = std::get_if<wire::BoltResponse::Failure>(&r.payload())) map = &f->metadata;
  if (map == nullptr) return nullptr;
  for (const auto& [k, v] : *map)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::string> keys(const wire::BoltResponse& r) {
  std::vector<std::string> out;
  if (const auto* s = std::get_if<wire::BoltResponse::Success>(&r.payload()))
    for (const auto& [k, v] : s->metadata) out.push_back(k);
  return out;
}

bool is_success(const wire::BoltResponse& r) {
  return std::holds_alternative<wire::BoltResponse::Success>(r.payload());
}
bool is_failure(const wire::BoltResponse& r) {
  return std::holds_alternative<wire::BoltResponse::Failure>(r.payload());
}
bool is_ignored(const wire::BoltResponse& r) {
  return std::holds_alternative<wire::BoltResponse::Ignored>(r.payload());
}

std::string text(const wire::BoltResponse& r, std::string_view key) {
  const BoltValue* v = meta(r, key);
  return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string("<none>");
}
int64_t integer(const wire::BoltResponse& r, std::string_view key) {
  const BoltValue* v = meta(r, key);
  return v != nullptr && v->as_int() != nullptr ? *v->as_int() : -999;
}

wire::BoltMessage run(std::string query, BoltMap params = {}, BoltMap extra = {}) {
  return wire::BoltMessage::Run{std::move(query), std::move(params), std::move(extra)};
}
wire::BoltMessage pull(int64_t n = -1, int64_t qid = -1) {
  return wire::BoltMessage::Pull{BoltMap{{"n", n}, {"qid", qid}}};
}
wire::BoltMessage discard(int64_t n = -1, int64_t qid = -1) {
  return wire::BoltMessage::Discard{BoltMap{{"n", n}, {"qid", qid}}};
}
wire::BoltMessage logon_basic(std::string user, std::string password) {
  return wire::BoltMessage::Logon{
      BoltMap{{"scheme", "basic"}, {"principal", user}, {"credentials", password}}};
}

class BoltSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_ = registry::DatabaseRegistry::register_database(fs_, "skelvorn", core::graph::GraphStore(),
                                                              "data/db.skdb", std::nullopt);
    catalog_ = std::make_shared<auth::SharedAuthCatalog>();
  }

  std::unique_ptr<BoltSession> session(
      uint8_t minor = 8, std::optional<std::chrono::milliseconds> query_timeout = std::nullopt,
      std::optional<std::chrono::milliseconds> idle_transaction_timeout = std::nullopt) {
    auto s =
        std::make_unique<BoltSession>(SessionSettings{.database_name = "skelvorn",
                                                      .connection_id = "skelvorn-7",
                                                      .advertised_address = "127.0.0.1:7687",
                                                      .auth_catalog_path = catalog_path_,
                                                      .query_timeout = query_timeout,
                                                      .idle_transaction_timeout = idle_transaction_timeout},
                                      registry_, registry_->default_database(), catalog_);
    s->set_version(handshake::BoltVersion{5, minor});
    return s;
  }

  // The one response to a request other than PULL.
  static wire::BoltResponse send(BoltSession& s, wire::BoltMessage m) {
    std::vector<wire::BoltResponse> r = s.handle_message(std::move(m));
    EXPECT_EQ(r.size(), 1u);
    return std::move(r.front());
  }

  // Every record of a PULL and its final response.
  struct Pulled {
    std::vector<BoltList> records;
    wire::BoltResponse last = wire::BoltResponse::Ignored{};
  };
  static Pulled pull_all(BoltSession& s, int64_t n = -1, int64_t qid = -1) {
    Pulled out;
    for (wire::BoltResponse& r : s.handle_message(pull(n, qid))) {
      if (auto* rec = std::get_if<wire::BoltResponse::Record>(&r.payload()))
        out.records.push_back(std::move(rec->fields));
      else
        out.last = std::move(r);
    }
    return out;
  }

  // A PULL as the connection takes it (BoltSession::pull): its responses,
  // then what its stream writes, decoded back.
  static Pulled pull_streamed(BoltSession& s, int64_t n = -1, int64_t qid = -1) {
    Pulled out;
    auto take = [&](wire::BoltResponse r) {
      if (auto* rec = std::get_if<wire::BoltResponse::Record>(&r.payload()))
        out.records.push_back(std::move(rec->fields));
      else
        out.last = std::move(r);
    };
    PullReply reply = s.pull(wire::BoltMessage::Pull{BoltMap{{"n", n}, {"qid", qid}}});
    for (wire::BoltResponse& r : reply.responses) take(std::move(r));
    if (!reply.stream) return out;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> buffer;
    bool done = false;
    for (int fills = 0; !done && fills < 100'000; ++fills) {
      buffer.clear();
      done = reply.stream->fill(buffer);
      bytes.insert(bytes.end(), buffer.begin(), buffer.end());
    }
    EXPECT_TRUE(done);
    wire::MessageReader reader;
    for (size_t at = 0; at < bytes.size();) {
      auto taken = reader.feed(std::span<const uint8_t>(bytes).subspan(at));
      if (!taken) {
        ADD_FAILURE() << taken.error().message();
        return out;
      }
      at += *taken;
      if (!reader.has_message()) continue;
      const std::vector<uint8_t> message = reader.take_message();
      size_t position = 0;
      auto value = wire::decode_value(message, position);
      const wire::BoltStructure* structure = value ? value->as_structure() : nullptr;
      if (structure == nullptr || structure->fields.size() != 1) {
        ADD_FAILURE() << "not a response";
        return out;
      }
      const BoltValue& field = structure->fields[0];
      if (structure->tag == wire::kRecordTag)
        take(wire::BoltResponse::Record{*field.as_list()});
      else if (structure->tag == wire::kSuccessTag)
        take(wire::BoltResponse::Success{*field.as_map()});
      else
        take(wire::BoltResponse::Failure{*field.as_map()});
    }
    return out;
  }

  [[nodiscard]] size_t readers() const { return registry_->default_database()->tx_manager->active_readers(); }

  // A session that is logged on (open access) and ran `query` to its end.
  static void run_to_end(BoltSession& s, std::string query) {
    const wire::BoltResponse r = send(s, run(query));
    ASSERT_TRUE(is_success(r)) << query << ": " << text(r, "message");
    const Pulled p = pull_all(s);
    ASSERT_TRUE(is_success(p.last)) << query << ": " << text(p.last, "message");
  }

  // Sends what `request` makes in one transaction until it is refused its
  // memory (at most 20 times, at least one kept), then resets.
  template <typename Request>
  static void keep_until_refused(BoltSession& s, Request request) {
    ASSERT_TRUE(is_success(send(s, wire::BoltMessage::Begin{})));
    int kept = 0;
    wire::BoltResponse r = wire::BoltResponse::Ignored{};
    for (; kept < 20; ++kept) {
      r = send(s, request());
      if (!is_success(r)) break;
    }
    EXPECT_GE(kept, 1);
    EXPECT_LT(kept, 20);
    EXPECT_EQ(text(r, "code"), statement::status_codes::kMemoryPoolOutOfMemory) << text(r, "message");
    ASSERT_TRUE(is_success(send(s, wire::BoltMessage::Reset{})));
  }

  // A session in `state`, reached as a client would (TX_* through an
  // adopted transaction on a store of its own).
  std::unique_ptr<BoltSession> in_state(State state) {
    auto s = session();
    if (state == State::CONNECTED) return s;
    EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{}})));
    if (state == State::TX_READY || state == State::TX_STREAMING)
      s->adopt_transaction(OpenTransaction{
          core::tx::ExplicitTx::begin(registry_->default_database()->tx_manager, std::chrono::seconds(1))
              .value(),
          registry_->default_database()});
    if (state == State::STREAMING || state == State::TX_STREAMING) {
      EXPECT_TRUE(is_success(send(*s, run("RETURN 1 AS x"))));
    }
    if (state == State::FAILED) {
      EXPECT_TRUE(is_failure(send(*s, run("RETURN"))));
    }
    EXPECT_EQ(s->state(), state);
    return s;
  }

  // A statement of a table and its answer: a change (no code) answers "s"
  // with no fields and no rows; a refusal its code and message.
  struct Step {
    std::string query;
    std::string code;  // empty: succeeds
    std::string message;
  };
  // Runs the steps in turn in `s` (READY), checking each answer; a refusal
  // enters FAILED and is reset.
  static void run_steps(BoltSession& s, std::span<const Step> steps) {
    for (const Step& step : steps) {
      SCOPED_TRACE(step.query);
      const wire::BoltResponse r = send(s, run(step.query));
      if (step.code.empty()) {
        ASSERT_TRUE(is_success(r)) << text(r, "message");
        EXPECT_EQ(text(r, "type"), "s");
        EXPECT_EQ(*meta(r, "fields"), BoltValue(BoltList{}));
        // Staged: t_first 0, and the session's database whatever database
        // the statement names.
        EXPECT_EQ(integer(r, "t_first"), 0);
        EXPECT_EQ(text(r, "db"), s.database_name());
        EXPECT_EQ(s.state(), State::STREAMING);
        const Pulled p = pull_all(s);
        EXPECT_TRUE(p.records.empty());
        EXPECT_TRUE(is_success(p.last));
      } else {
        EXPECT_EQ(text(r, "code"), step.code);
        EXPECT_EQ(text(r, "message"), step.message);
        EXPECT_EQ(s.state(), State::FAILED);
        ASSERT_TRUE(is_success(send(s, wire::BoltMessage::Reset{})));
      }
    }
  }

  core::storage::MemoryFileSystem fs_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  std::shared_ptr<auth::SharedAuthCatalog> catalog_;
  // Given to new sessions: where they write user changes (none: memory only).
  std::optional<std::string> catalog_path_;
};

// Every cell of the state × request table: the answer's kind, the refusal's
// text, and the state after.
TEST_F(BoltSessionTest, StateTable) {
  enum Kind { Ok, Refused, Ignored, Failed };
  struct Request {
    const char* name;
    wire::BoltMessage (*make)();
  };
  const Request requests[] = {
      {"HELLO", [] { return wire::BoltMessage(wire::BoltMessage::Hello{}); }},
      {"LOGON", [] { return wire::BoltMessage(wire::BoltMessage::Logon{}); }},
      {"LOGOFF", [] { return wire::BoltMessage(wire::BoltMessage::Logoff{}); }},
      {"RUN", [] { return run("RETURN 2 AS y"); }},
      {"PULL", [] { return pull(); }},
      {"DISCARD", [] { return discard(); }},
      {"BEGIN", [] { return wire::BoltMessage(wire::BoltMessage::Begin{}); }},
      {"COMMIT", [] { return wire::BoltMessage(wire::BoltMessage::Commit{}); }},
      {"ROLLBACK", [] { return wire::BoltMessage(wire::BoltMessage::Rollback{}); }},
      {"RESET", [] { return wire::BoltMessage(wire::BoltMessage::Reset{}); }},
      {"ROUTE", [] { return wire::BoltMessage(wire::BoltMessage::Route{}); }},
      {"TELEMETRY", [] { return wire::BoltMessage(wire::BoltMessage::Telemetry{1}); }},
  };
  const State states[] = {State::CONNECTED, State::READY,        State::STREAMING,
                          State::TX_READY,  State::TX_STREAMING, State::FAILED};
  struct Cell {
    Kind kind;
    State after;
  };
  using S = State;
  // Rows: requests in the order above; columns: the states above.
  const Cell table[12][6] = {
      /* HELLO */ {{Ok, S::CONNECTED},
                   {Refused, S::READY},
                   {Refused, S::STREAMING},
                   {Refused, S::TX_READY},
                   {Refused, S::TX_STREAMING},
                   {Ignored, S::FAILED}},
      /* LOGON */
      {{Ok, S::READY},
       {Refused, S::READY},
       {Refused, S::STREAMING},
       {Refused, S::TX_READY},
       {Refused, S::TX_STREAMING},
       {Ignored, S::FAILED}},
      /* LOGOFF */
      {{Ok, S::CONNECTED},
       {Ok, S::CONNECTED},
       {Ok, S::CONNECTED},
       {Ok, S::CONNECTED},
       {Ok, S::CONNECTED},
       {Ignored, S::FAILED}},
      /* RUN */
      {{Refused, S::CONNECTED},
       {Ok, S::STREAMING},
       {Ok, S::STREAMING},
       {Ok, S::TX_STREAMING},
       {Ok, S::TX_STREAMING},
       {Ignored, S::FAILED}},
      /* PULL */
      {{Refused, S::CONNECTED},
       {Refused, S::READY},
       {Ok, S::READY},
       {Refused, S::TX_READY},
       {Ok, S::TX_READY},
       {Ignored, S::FAILED}},
      /* DISCARD */
      {{Refused, S::CONNECTED},
       {Refused, S::READY},
       {Ok, S::READY},
       {Refused, S::TX_READY},
       {Ok, S::TX_READY},
       {Ignored, S::FAILED}},
      /* BEGIN */
      {{Refused, S::CONNECTED},
       {Ok, S::TX_READY},
       {Refused, S::STREAMING},
       {Refused, S::TX_READY},
       {Refused, S::TX_STREAMING},
       {Ignored, S::FAILED}},
      /* COMMIT */
      {{Refused, S::CONNECTED},
       {Refused, S::READY},
       {Refused, S::STREAMING},
       {Ok, S::READY},
       {Ok, S::READY},
       {Ignored, S::FAILED}},
      /* ROLLBACK */
      {{Refused, S::CONNECTED},
       {Refused, S::READY},
       {Refused, S::STREAMING},
       {Ok, S::READY},
       {Ok, S::READY},
       {Ignored, S::FAILED}},
      /* RESET */
      {{Ok, S::CONNECTED}, {Ok, S::READY}, {Ok, S::READY}, {Ok, S::READY}, {Ok, S::READY}, {Ok, S::READY}},
      /* ROUTE */
      {{Ok, S::CONNECTED},
       {Ok, S::READY},
       {Ok, S::STREAMING},
       {Ok, S::TX_READY},
       {Ok, S::TX_STREAMING},
       {Ignored, S::FAILED}},
      /* TELEMETRY */
      {{Ok, S::CONNECTED},
       {Ok, S::READY},
       {Ok, S::STREAMING},
       {Ok, S::TX_READY},
       {Ok, S::TX_STREAMING},
       {Ignored, S::FAILED}},
  };
  for (size_t r = 0; r < std::size(requests); ++r) {
    for (size_t c = 0; c < std::size(states); ++c) {
      SCOPED_TRACE(fmt::format("{} in state {}", requests[r].name, static_cast<int>(states[c])));
      auto s = in_state(states[c]);
      const size_t pending = s->pending_results().size();
      std::vector<wire::BoltResponse> answers = s->handle_message(requests[r].make());
      ASSERT_FALSE(answers.empty());
      const wire::BoltResponse& last = answers.back();
      const Cell cell = table[r][c];
      switch (cell.kind) {
        case Ok:
          EXPECT_TRUE(is_success(last)) << text(last, "message");
          break;
        case Refused:
          EXPECT_TRUE(is_failure(last));
          EXPECT_EQ(text(last, "code"), statement::status_codes::kRequestInvalid);
          EXPECT_EQ(text(last, "message"), fmt::format("unexpected {}", requests[r].name));
          EXPECT_EQ(s->pending_results().size(), pending) << "a refusal leaves the results";
          break;
        case Ignored:
          EXPECT_TRUE(is_ignored(last));
          EXPECT_EQ(answers.size(), 1u);
          break;
        case Failed:
          EXPECT_TRUE(is_failure(last));
          break;
      }
      EXPECT_EQ(s->state(), cell.after);
    }
  }
}

TEST_F(BoltSessionTest, HelloAnswersTheSameMetadataAndSetsTheFilters) {
  auto s = session();
  const wire::BoltResponse first =
      send(*s, wire::BoltMessage::Hello{BoltMap{
                   {"user_agent", "test/1"},
                   {"notifications_minimum_severity", "information"},
                   {"notifications_disabled_categories", BoltList{"hint", "Unrecognized", int64_t{3}}},
                   {"patch_bolt", BoltList{"utc"}},
                   {"routing", BoltMap{}},
               }});
  EXPECT_THAT(keys(first), ::testing::ElementsAre("server", "connection_id", "hints", "patch_bolt"));
  EXPECT_EQ(text(first, "server"), "Neo4j/5.26.0 compatible; Skelvorn/0.6.7");
  EXPECT_EQ(text(first, "connection_id"), "skelvorn-7");
  EXPECT_EQ(*meta(first, "hints"), BoltValue(BoltMap{{"connection.recv_timeout_seconds", int64_t{120}}}));
  EXPECT_EQ(*meta(first, "patch_bolt"), BoltValue(BoltList{})) << "whatever the client asks for";
  EXPECT_EQ(s->min_severity(), kSeverityInformation);
  EXPECT_THAT(s->disabled_categories(), ::testing::ElementsAre("HINT", "UNRECOGNIZED"));

  const struct {
    const char* sent;
    uint8_t stored;
  } severities[] = {{"off", kSeverityOff},
                    {"OFF", kSeverityOff},
                    {"WARNING", kSeverityWarning},
                    {"Information", kSeverityInformation},
                    {"loud", kSeverityWarning}};
  for (const auto& c : severities) {
    EXPECT_TRUE(
        is_success(send(*s, wire::BoltMessage::Hello{BoltMap{{"notifications_minimum_severity", c.sent}}})));
    EXPECT_EQ(s->session_min_severity(), c.stored) << c.sent;
  }
  EXPECT_EQ(s->state(), State::CONNECTED) << "HELLO may come again before LOGON";
}

TEST_F(BoltSessionTest, LogonWithUsers) {
  catalog_->catalog.insert_record(
      "ann", auth::UserRecord{"ann", auth::bcrypt_hash("s3cret", 4).value(), auth::Role::EDITOR});
  const struct {
    BoltMap auth;
    const char* message;  // nullptr: signed in
  } cases[] = {
      {BoltMap{{"scheme", "basic"}, {"principal", "ann"}, {"credentials", "s3cret"}}, nullptr},
      {BoltMap{{"scheme", "basic"}, {"principal", "ann"}, {"credentials", "wrong"}},
       "invalid principal or credentials"},
      {BoltMap{{"scheme", "basic"}, {"principal", "ann"}}, "invalid principal or credentials"},
      {BoltMap{{"scheme", "basic"}, {"principal", "bob"}, {"credentials", "s3cret"}},
       "invalid principal or credentials"},
      {BoltMap{}, "authentication required"},
      {BoltMap{{"scheme", int64_t{1}}}, "authentication required"},
      {BoltMap{{"scheme", "Basic"}, {"principal", "ann"}, {"credentials", "s3cret"}},
       "unsupported auth scheme: Basic"},
      {BoltMap{{"scheme", "kerberos"}}, "unsupported auth scheme: kerberos"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(BoltValue(c.auth).debug_string());
    auto s = session();
    const wire::BoltResponse r = send(*s, wire::BoltMessage::Logon{c.auth});
    if (c.message == nullptr) {
      EXPECT_TRUE(is_success(r));
      EXPECT_EQ(s->state(), State::READY);
      EXPECT_EQ(s->user_name(), "ann");
      EXPECT_EQ(s->role(), static_cast<uint8_t>(auth::Role::EDITOR));
      EXPECT_EQ(text(send(*s, logon_basic("ann", "s3cret")), "message"), "unexpected LOGON");
      EXPECT_EQ(s->user_name(), "ann") << "the first user stays";
      EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Logoff{})));
      EXPECT_EQ(s->state(), State::CONNECTED);
      EXPECT_EQ(s->user_name(), std::nullopt);
      EXPECT_EQ(s->role(), kNoRole);
    } else {
      EXPECT_EQ(text(r, "code"), statement::status_codes::kUnauthorized);
      EXPECT_EQ(text(r, "message"), c.message);
      EXPECT_EQ(s->state(), State::FAILED);
      EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
      EXPECT_EQ(s->state(), State::CONNECTED) << "RESET after a failed LOGON";
      EXPECT_EQ(s->user_name(), std::nullopt);
    }
  }
}

TEST_F(BoltSessionTest, OpenAccessWithoutUsersReadsNoAuthMap) {
  auto s = session();
  EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{{"scheme", "kerberos"}}})));
  EXPECT_EQ(s->state(), State::READY);
  EXPECT_EQ(s->user_name(), std::nullopt);
  EXPECT_EQ(s->role(), kNoRole);
}

TEST_F(BoltSessionTest, ResetDropsResultsAndStartsQidsAgain) {
  auto s = in_state(State::READY);
  EXPECT_EQ(integer(send(*s, run("RETURN 1")), "qid"), 0);
  EXPECT_EQ(integer(send(*s, run("RETURN 2")), "qid"), 1);
  EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_TRUE(s->pending_results().empty());
  EXPECT_EQ(integer(send(*s, run("RETURN 3")), "qid"), 0);
  // RESET after a failed RUN goes back to READY.
  EXPECT_TRUE(is_failure(send(*s, run("RETURN nope"))));
  EXPECT_EQ(s->state_before_failure(), State::STREAMING);
  EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(s->state(), State::READY);
}

TEST_F(BoltSessionTest, PullAndDiscardServeResultsByQid) {
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 5) AS x RETURN x"))));
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 3) AS x RETURN x * 10 AS y"))));
  Pulled first = pull_all(*s, 2, 0);
  ASSERT_EQ(first.records.size(), 2u);
  EXPECT_EQ(first.records[0], BoltList{BoltValue(int64_t{1})});
  EXPECT_EQ(*meta(first.last, "has_more"), BoltValue(true));
  // n = 0 discards nothing while rows remain.
  EXPECT_EQ(*meta(send(*s, discard(0, 0)), "has_more"), BoltValue(true));
  Pulled rest = pull_all(*s, -1, 0);
  ASSERT_EQ(rest.records.size(), 3u);
  EXPECT_EQ(rest.records[0], BoltList{BoltValue(int64_t{3})});
  EXPECT_EQ(*meta(rest.last, "has_more"), BoltValue(false));
  EXPECT_EQ(text(rest.last, "type"), "r");
  EXPECT_EQ(s->state(), State::STREAMING) << "qid 1 is still pending";
  // qid -1 means the last RUN's result; discarding the last one ends streaming.
  const wire::BoltResponse d = send(*s, discard());
  EXPECT_THAT(keys(d), ::testing::ElementsAre("has_more"));
  EXPECT_EQ(s->state(), State::READY);
  // A qid without a result: PULL fails, DISCARD does not.
  ASSERT_TRUE(is_success(send(*s, run("RETURN 1"))));
  EXPECT_TRUE(is_success(send(*s, discard(-1, 42))));
  ASSERT_TRUE(is_success(send(*s, run("RETURN 1"))));
  const Pulled unknown = pull_all(*s, -1, 42);
  EXPECT_EQ(text(unknown.last, "message"), "no pending result for qid");
  EXPECT_EQ(s->state(), State::FAILED);
  // A qid below -1 names nothing: a protocol error for both, which leaves
  // result 0 alone.
  for (const bool pulls : {false, true}) {
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
    ASSERT_TRUE(is_success(send(*s, run("RETURN 1"))));
    const wire::BoltResponse refused = pulls ? pull_all(*s, -1, -2).last : send(*s, discard(-1, -2));
    EXPECT_EQ(text(refused, "code"), "Neo.ClientError.Request.Invalid");
    EXPECT_EQ(text(refused, "message"), "invalid qid '-2'");
    EXPECT_EQ(s->state(), State::FAILED);
    EXPECT_EQ(s->state_before_failure(), State::STREAMING);
  }
}

// A deferred read streams: a PULL of n sends n records and pauses with
// has_more, the read holding its reader slot (and nothing else) until the
// next PULL goes on from there; a PULL that reaches the last row exactly ends
// with the summary; DISCARD passes over rows of a paused read or drops it.
TEST_F(BoltSessionTest, AStreamedReadPausesBetweenPulls) {
  auto s = in_state(State::READY);
  auto ints = [](std::initializer_list<int64_t> values) {
    std::vector<BoltList> rows;
    for (int64_t v : values) rows.push_back(BoltList{BoltValue(v)});
    return rows;
  };
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 5) AS x RETURN x"))));
  Pulled p = pull_streamed(*s, 2);
  EXPECT_EQ(p.records, ints({1, 2}));
  EXPECT_THAT(keys(p.last), ::testing::ElementsAre("has_more"));
  EXPECT_EQ(readers(), 1u);
  EXPECT_EQ(s->state(), State::STREAMING);
  p = pull_streamed(*s, 2);
  EXPECT_EQ(p.records, ints({3, 4}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(true));
  p = pull_streamed(*s, 2);
  EXPECT_EQ(p.records, ints({5}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(text(p.last, "type"), "r");
  EXPECT_EQ(readers(), 0u);
  EXPECT_EQ(s->state(), State::READY);

  // The last row exactly: the summary, not has_more.
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 4) AS x RETURN x"))));
  p = pull_streamed(*s, 4);
  EXPECT_EQ(p.records, ints({1, 2, 3, 4}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(readers(), 0u);

  // n = 0 sends nothing; DISCARD of 2 passes over two rows; the rest.
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 5) AS x RETURN x"))));
  p = pull_streamed(*s, 0);
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(true));
  EXPECT_EQ(*meta(send(*s, discard(2)), "has_more"), BoltValue(true));
  p = pull_streamed(*s, -1);
  EXPECT_EQ(p.records, ints({3, 4, 5}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));

  // DISCARD of the rest drops a paused read and its reader slot.
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 5) AS x RETURN x"))));
  EXPECT_EQ(pull_streamed(*s, 1).records, ints({1}));
  EXPECT_EQ(readers(), 1u);
  EXPECT_EQ(*meta(send(*s, discard()), "has_more"), BoltValue(false));
  EXPECT_EQ(readers(), 0u);
  EXPECT_EQ(s->state(), State::READY);

  // A PULL that takes the materialising road finishes a paused read too.
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 3) AS x RETURN x"))));
  EXPECT_EQ(pull_streamed(*s, 1).records, ints({1}));
  p = pull_all(*s);
  EXPECT_EQ(p.records, ints({2, 3}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(readers(), 0u);

  // Two paused reads at once, read in any order.
  const int64_t low = integer(send(*s, run("UNWIND range(1, 3) AS x RETURN x")), "qid");
  const int64_t high = integer(send(*s, run("UNWIND range(11, 13) AS x RETURN x")), "qid");
  EXPECT_EQ(pull_streamed(*s, 1, low).records, ints({1}));
  EXPECT_EQ(pull_streamed(*s, 1, high).records, ints({11}));
  EXPECT_EQ(readers(), 2u);
  EXPECT_EQ(pull_streamed(*s, -1, high).records, ints({12, 13}));
  EXPECT_EQ(pull_streamed(*s, -1, low).records, ints({2, 3}));
  EXPECT_EQ(readers(), 0u);
  EXPECT_EQ(s->state(), State::READY);
}

// Sets the process's memory limit while it lives.
struct MemoryLimitScope {
  explicit MemoryLimitScope(uint64_t limit) : before(core::memory_limit()) { core::set_memory_limit(limit); }
  ~MemoryLimitScope() { core::set_memory_limit(before); }
  MemoryLimitScope(const MemoryLimitScope&) = delete;
  MemoryLimitScope& operator=(const MemoryLimitScope&) = delete;
  uint64_t before;
};

// Parameters a result keeps for a later PULL are charged while it keeps
// them, prepared and then in a paused stream, and given back when it ends or
// is reset; small ones go uncharged. A transaction that piles up such
// results is refused its memory once what all queries share is spent,
// instead of holding them all.
TEST_F(BoltSessionTest, ParametersKeptForALaterPullAreCharged) {
  const auto list = [](size_t n) { return BoltValue(BoltList(n, BoltValue(int64_t{1}))); };
  const auto used = [] { return cypher::frame::queries_memory_used(); };
  const uint64_t before = used();
  const uint64_t kept = 100'000 * sizeof(cypher::CypherValue);
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, run("UNWIND $p AS x RETURN x", {{"p", list(100'000)}}))));
  EXPECT_GE(used(), before + kept);
  EXPECT_EQ(pull_streamed(*s, 1).records.size(), 1u);
  EXPECT_GE(used(), before + kept);
  EXPECT_EQ(pull_streamed(*s, -1).records.size(), 99'999u);
  EXPECT_EQ(used(), before);
  ASSERT_TRUE(is_success(send(*s, run("UNWIND $p AS x RETURN x", {{"p", list(100'000)}}))));
  EXPECT_GE(used(), before + kept);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(used(), before);
  ASSERT_TRUE(is_success(send(*s, run("RETURN size($p) AS n", {{"p", list(1'000)}}))));
  EXPECT_EQ(used(), before);
  EXPECT_EQ(pull_all(*s).records, std::vector<BoltList>{BoltList{BoltValue(int64_t{1'000})}});

  const MemoryLimitScope limit(uint64_t{64} << 20);
  keep_until_refused(*s, [&] { return run("UNWIND $p AS x RETURN x", {{"p", list(400'000)}}); });
  EXPECT_EQ(used(), before);
}

// The rows of a write, made in RUN, are charged while they wait for PULL:
// kept results of a transaction end with the memory error at the limit,
// and a write whose rows cannot be kept fails whole.
TEST_F(BoltSessionTest, RowsKeptForALaterPullAreCharged) {
  const auto used = [] { return cypher::frame::queries_memory_used(); };
  const uint64_t before = used();
  const BoltValue ten_kb(std::string(10'000, 'x'));
  // 1,000 rows of 10 KB.
  const auto write = [&](std::string_view label) {
    return run(fmt::format("UNWIND range(1, 1000) AS i CREATE (:{}) RETURN i, $t AS t", label),
               {{"t", ten_kb}});
  };
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, write("Kept"))));
  EXPECT_GE(used(), before + 1'000 * 10'000);
  EXPECT_EQ(pull_all(*s).records.size(), 1'000u);
  EXPECT_EQ(used(), before);

  const MemoryLimitScope limit(uint64_t{64} << 20);
  keep_until_refused(*s, [&] { return write("InTx"); });
  EXPECT_EQ(used(), before);

  // Auto-commit writes whose rows other sessions keep: the first that
  // finds no room fails whole.
  std::vector<std::unique_ptr<BoltSession>> others;
  wire::BoltResponse r = wire::BoltResponse::Ignored{};
  while (others.size() < 20) {
    auto other = in_state(State::READY);
    r = send(*other, write("Other"));
    if (!is_success(r)) break;
    others.push_back(std::move(other));
  }
  EXPECT_GE(others.size(), 1u);
  EXPECT_LT(others.size(), 20u);
  EXPECT_EQ(text(r, "code"), statement::status_codes::kMemoryPoolOutOfMemory) << text(r, "message");
  const auto written = static_cast<int64_t>(others.size()) * 1'000;
  others.clear();
  EXPECT_EQ(used(), before);
  ASSERT_TRUE(is_success(send(*s, run("MATCH (n:Other) RETURN count(n) AS c"))));
  EXPECT_EQ(pull_all(*s).records, std::vector<BoltList>{BoltList{BoltValue(written)}});
}

// A statement whose text alone is too large for the query's budget (a
// long list literal) is refused with the memory error while it is read,
// before its literals become parameters; what reading it held is given
// back and the session goes on.
TEST_F(BoltSessionTest, AStatementTooLargeForTheBudgetIsRefusedAsItIsRead) {
  cypher::frame::set_query_memory_budget(uint64_t{16} << 20);
  struct Restore {
    ~Restore() { cypher::frame::set_query_memory_budget(0); }
  } restore;
  const auto list_of = [](int n) {
    std::string out = "[0";
    for (int i = 1; i < n; ++i) out += fmt::format(",{}", i);
    return out + "]";
  };
  const uint64_t before = cypher::frame::queries_memory_used();
  auto s = in_state(State::READY);
  const wire::BoltResponse r = send(*s, run("RETURN size(" + list_of(150'000) + ") AS n"));
  EXPECT_EQ(text(r, "code"), statement::status_codes::kMemoryPoolOutOfMemory) << text(r, "message");
  EXPECT_EQ(cypher::frame::queries_memory_used(), before);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  ASSERT_TRUE(is_success(send(*s, run("RETURN size(" + list_of(1'000) + ") AS n"))));
  EXPECT_EQ(pull_all(*s).records, std::vector<BoltList>{BoltList{BoltValue(int64_t{1'000})}});
}

// A paused read holds its reader slot only until the query's deadline:
// then the session gives it back (the connection asks when it passes, with
// or without a request), and the next PULL answers the timeout. A PULL
// that comes after the deadline before that is refused the same way.
TEST_F(BoltSessionTest, APausedReadRunsOutOfTime) {
  for (const bool expired_by_the_loop : {true, false}) {
    SCOPED_TRACE(expired_by_the_loop ? "expired between requests" : "the next PULL comes late");
    // A read still running at its deadline never pauses: a machine too
    // busy to plan and run the first slice within the timeout is given a
    // longer one, so that the test waits on the pause, not on the speed.
    std::unique_ptr<BoltSession> s;
    std::chrono::steady_clock::time_point before;
    std::chrono::seconds timeout{1};
    for (; timeout <= std::chrono::seconds(64); timeout *= 4) {
      s = session(8, timeout);
      ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{}})));
      before = std::chrono::steady_clock::now();
      if (!is_success(send(*s, run("UNWIND range(1, 5) AS x RETURN x")))) continue;
      if (pull_streamed(*s, 1).records.size() == 1u) break;
    }
    ASSERT_LE(timeout, std::chrono::seconds(64)) << "no first slice within any timeout";
    const auto hold = s->hold_deadline();
    ASSERT_TRUE(hold.has_value());
    EXPECT_LE(*hold, before + timeout + std::chrono::seconds(5));
    EXPECT_EQ(readers(), 1u);
    s->expire_held();  // too early: nothing happens
    EXPECT_EQ(readers(), 1u);
    std::this_thread::sleep_until(*hold + std::chrono::milliseconds(5));
    if (expired_by_the_loop) {
      s->expire_held();
      EXPECT_EQ(readers(), 0u);
      EXPECT_FALSE(s->hold_deadline().has_value());
    }
    const Pulled late = pull_streamed(*s, 1);
    EXPECT_TRUE(late.records.empty());
    EXPECT_EQ(text(late.last, "code"), statement::status_codes::kTransactionTimedOut);
    EXPECT_EQ(s->state(), State::FAILED);
    EXPECT_EQ(readers(), 0u);
  }
}

// A request past the size limit answers a FAILURE naming the limit, or
// IGNORED when the session has failed already; RESET brings it back.
TEST_F(BoltSessionTest, ARequestPastTheSizeLimitFails) {
  auto s = in_state(State::READY);
  std::vector<wire::BoltResponse> r = s->oversized_request();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(text(r[0], "code"), statement::status_codes::kRequestInvalid);
  EXPECT_EQ(text(r[0], "message"), "message exceeds maximum size of 16777216 bytes");
  EXPECT_EQ(s->state(), State::FAILED);
  r = s->oversized_request();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::BoltResponse::Ignored>(r[0].payload()));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(s->state(), State::READY);
}

// A query that fails after records were sent ends the stream with a
// FAILURE; the rows before it were made and sent as they came, not after
// the whole result.
TEST_F(BoltSessionTest, AFailureAfterRecordsEndsTheStreamWithAFailure) {
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 20000) AS i RETURN 1 / (i - 15000) AS x"))));
  const Pulled p = pull_streamed(*s);
  EXPECT_GT(p.records.size(), 0u);
  EXPECT_LT(p.records.size(), 15000u);
  EXPECT_TRUE(is_failure(p.last));
  EXPECT_EQ(s->state(), State::FAILED);
  EXPECT_EQ(readers(), 0u);
}

// Rows the session answers itself are staged as a result like any other:
// RUN answers at once (t_first 0, the session's database, the fields even
// without rows) and leaves them under the next qid, one counter with the
// queries' qids, in STREAMING (TX_STREAMING inside a transaction); PULL
// serves them in slices of n and DISCARD drops them.
TEST_F(BoltSessionTest, StagedResults) {
  auto s = in_state(State::READY);
  const BoltValue index_fields(
      BoltList{BoltValue("index type"), BoltValue("label"), BoltValue("property"), BoltValue("count")});
  // The first qid of a session is 0, for a staged result too.
  wire::BoltResponse r = send(*s, run("SHOW INDEX INFO"));
  EXPECT_THAT(keys(r), ::testing::ElementsAre("fields", "t_first", "type", "qid", "db"));
  EXPECT_EQ(integer(r, "qid"), 0);
  EXPECT_EQ(integer(r, "t_first"), 0);
  EXPECT_EQ(text(r, "type"), "r");
  EXPECT_EQ(text(r, "db"), "skelvorn");
  EXPECT_EQ(*meta(r, "fields"), index_fields);
  EXPECT_EQ(s->state(), State::STREAMING);
  // No rows: the summary.
  Pulled p = pull_all(*s);
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(text(p.last, "type"), "r");
  EXPECT_EQ(s->state(), State::READY);

  for (const char* label : {"A", "B", "C", "D", "E"})  // qids 1 to 5
    run_to_end(*s, fmt::format("CREATE INDEX ON :{}(x)", label));
  r = send(*s, run("SHOW INDEX INFO"));
  EXPECT_EQ(integer(r, "qid"), 6);
  EXPECT_EQ(*meta(r, "fields"), index_fields);
  // A second one while STREAMING: the next qid, the state stays; PULL
  // without a qid reads it.
  r = send(*s, run("SHOW CONSTRAINT INFO"));
  EXPECT_EQ(integer(r, "qid"), 7);
  EXPECT_EQ(s->state(), State::STREAMING);
  p = pull_all(*s);
  EXPECT_TRUE(p.records.empty());
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(s->state(), State::STREAMING) << "qid 6 is still pending";
  // Slices of 2 over 5 indexes: 2, 2, 1.
  for (const size_t slice : {2u, 2u, 1u}) {
    p = pull_all(*s, 2, 6);
    EXPECT_EQ(p.records.size(), slice);
    EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(slice == 2));
  }
  EXPECT_EQ(s->state(), State::READY);
  // Staged and query results share the counter; DISCARD drops either.
  EXPECT_EQ(integer(send(*s, run("RETURN 1 AS x")), "qid"), 8);
  EXPECT_EQ(integer(send(*s, run("SHOW INDEX INFO")), "qid"), 9);
  EXPECT_TRUE(is_success(send(*s, discard(-1, 9))));
  EXPECT_TRUE(is_success(send(*s, discard(-1, 8))));
  EXPECT_EQ(s->state(), State::READY);

  // Inside a transaction: TX_STREAMING, and back to TX_READY.
  auto t = in_state(State::TX_READY);
  r = send(*t, run("SHOW CONSTRAINT INFO"));
  EXPECT_EQ(integer(r, "qid"), 0);
  EXPECT_EQ(t->state(), State::TX_STREAMING);
  p = pull_all(*t);
  EXPECT_TRUE(is_success(p.last));
  EXPECT_EQ(meta(p.last, "bookmark"), nullptr);
  EXPECT_EQ(t->state(), State::TX_READY);
}

TEST_F(BoltSessionTest, DiscardOfADeferredReadRunsIt) {
  auto s = in_state(State::READY);
  // Planned fine; fails only when it runs.
  ASSERT_TRUE(is_success(send(*s, run("UNWIND [1, 0] AS x RETURN 1 / x"))));
  const wire::BoltResponse r = send(*s, discard());
  EXPECT_TRUE(is_failure(r));
  EXPECT_EQ(s->state(), State::FAILED);
}

TEST_F(BoltSessionTest, RouteAndTelemetry) {
  auto s = session();
  const wire::BoltResponse r =
      send(*s, wire::BoltMessage::Route{BoltMap{{"address", "x:1"}}, {"b"}, std::string()});
  EXPECT_THAT(keys(r), ::testing::ElementsAre("ttl", "db", "servers", "rt"));
  EXPECT_EQ(integer(r, "ttl"), 300);
  EXPECT_EQ(text(r, "db"), "skelvorn") << "an empty db reports the session's database";
  const BoltList servers = *meta(r, "servers")->as_list();
  ASSERT_EQ(servers.size(), 3u);
  EXPECT_EQ(servers[1], BoltValue(BoltMap{{"role", "READ"}, {"addresses", BoltList{"127.0.0.1:7687"}}}));
  EXPECT_EQ(*meta(r, "rt"),
            BoltValue(BoltMap{{"ttl", int64_t{300}}, {"db", "skelvorn"}, {"servers", servers}}));

  const wire::BoltResponse unknown =
      send(*s, wire::BoltMessage::Route{BoltMap{}, {}, std::string("nowhere")});
  EXPECT_EQ(text(unknown, "code"), statement::status_codes::kDatabaseNotFound);
  EXPECT_EQ(text(unknown, "message"), "database 'nowhere' not found");
  EXPECT_EQ(s->state(), State::CONNECTED) << "an unknown database leaves the state";
  EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Telemetry{2})));
}

TEST_F(BoltSessionTest, RunExtras) {
  struct Case {
    BoltMap extra;
    bool read_mode;
    std::optional<std::chrono::nanoseconds> timeout;
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {BoltMap{{"mode", "r"}}, true, std::nullopt},
      {BoltMap{{"mode", "R"}}, false, std::nullopt},
      {BoltMap{{"mode", "read"}}, false, std::nullopt},
      {BoltMap{{"mode", int64_t{1}}}, false, std::nullopt},
      {BoltMap{{"tx_timeout", int64_t{1500}}}, false, nanoseconds(1'500'000'000)},
      {BoltMap{{"tx_timeout", int64_t{0}}}, false, std::nullopt},
      {BoltMap{{"tx_timeout", int64_t{-5}}}, false, std::nullopt},
      {BoltMap{{"tx_timeout", "1500"}}, false, std::nullopt},
      {BoltMap{{"whatever", int64_t{1}},
               {"bookmarks", BoltList{"FB:x", "other", "FB:99999999999999:1"}},
               {"tx_metadata", BoltMap{{"a", int64_t{1}}}}},
       false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(BoltValue(c.extra).debug_string());
    auto s = in_state(State::READY);
    EXPECT_TRUE(is_success(send(*s, run("RETURN 1", {}, c.extra))));
    EXPECT_EQ(s->read_access_mode(), c.read_mode);
    EXPECT_EQ(s->transaction_timeout(), c.timeout);
    // Outside READY the mode and the timeout are not taken.
    EXPECT_TRUE(
        is_success(send(*s, run("RETURN 1", {}, BoltMap{{"mode", "w"}, {"tx_timeout", int64_t{9}}}))));
    EXPECT_EQ(s->read_access_mode(), c.read_mode);
    EXPECT_EQ(s->transaction_timeout(), c.timeout);
  }
  // An auto-commit RUN's timeout is its own: the connection's next RUN
  // without one runs without it.
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, run("RETURN 1", {}, BoltMap{{"tx_timeout", int64_t{1500}}}))));
  EXPECT_TRUE(is_success(pull_all(*s).last));
  ASSERT_EQ(s->state(), State::READY);
  EXPECT_TRUE(is_success(send(*s, run("RETURN 1", {}))));
  EXPECT_EQ(s->transaction_timeout(), std::nullopt);
}

TEST_F(BoltSessionTest, NotificationOverridesHoldForOneRun) {
  auto s = in_state(State::READY);
  EXPECT_TRUE(is_success(send(*s, run("RETURN 1", {},
                                      BoltMap{{"notifications_minimum_severity", "off"},
                                              {"notifications_disabled_categories", BoltList{"hint"}}}))));
  EXPECT_EQ(s->min_severity(), kSeverityWarning);
  EXPECT_TRUE(s->disabled_categories().empty());
}

TEST_F(BoltSessionTest, AccessChecksRefuseWrites) {
  {
    auto s = in_state(State::READY);
    // SET in a string literal counts: write detection reads the text alone.
    const wire::BoltResponse r = send(*s, run("MATCH (n) RETURN 'set'", {}, BoltMap{{"mode", "r"}}));
    EXPECT_EQ(text(r, "code"), statement::status_codes::kAccessMode);
    EXPECT_EQ(text(r, "message"), "writing in read access mode not allowed");
    EXPECT_EQ(s->state(), State::FAILED);
  }
  registry_->default_database()->read_only = true;
  auto s = in_state(State::READY);
  const wire::BoltResponse r = send(*s, run("CREATE ()"));
  EXPECT_EQ(text(r, "message"), "database 'skelvorn' is read-only");
  EXPECT_EQ(registry_->default_database()->tx_manager->begin_read().value().node_count(), 0u);
}

TEST_F(BoltSessionTest, ParametersThatDoNotConvertFail) {
  auto s = in_state(State::READY);
  const wire::BoltResponse r =
      send(*s, run("RETURN $p", BoltMap{{"p", BoltValue::structure(0x44, {"not a day"})}}));
  EXPECT_EQ(text(r, "code"), statement::status_codes::kTypeError);
  EXPECT_EQ(s->state(), State::FAILED);
  EXPECT_EQ(s->next_qid(), 0u) << "a failure uses no qid";
}

// A text naming a parameter like a generated one is not normalised, so the
// client's value is never replaced by a literal of the query.
TEST_F(BoltSessionTest, AClientParameterNamedLikeAGeneratedOneKeepsItsValue) {
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, run("RETURN 5 AS a, $__sp0 AS b", BoltMap{{"__sp0", "client"}}))));
  Pulled deferred = pull_all(*s);
  ASSERT_EQ(deferred.records.size(), 1u);
  EXPECT_EQ(deferred.records[0], (BoltList{BoltValue(int64_t{5}), BoltValue("client")}));
  // Immediate road: a write runs the text as sent with the client's values.
  ASSERT_TRUE(is_success(
      send(*s, run("CREATE (n {v: 5}) RETURN n.v AS a, $__sp0 AS b", BoltMap{{"__sp0", "client"}}))));
  Pulled immediate = pull_all(*s);
  ASSERT_EQ(immediate.records.size(), 1u);
  EXPECT_EQ(immediate.records[0], (BoltList{BoltValue(int64_t{5}), BoltValue("client")}));
}

// Columns named after their expression show the literals as written, also
// when the plan came from the cache under another literal.
TEST_F(BoltSessionTest, ColumnsShowTheLiteralsAsSent) {
  auto s = in_state(State::READY);
  const struct {
    const char* query;
    std::vector<std::string> fields;
  } cases[] = {
      {"RETURN 1, 'a' + \"b\", 2.50 AS x", {"1", "'a' + \"b\"", "x"}},
      {"RETURN 7, 'z' + \"b\", 9.0 AS x", {"7", "'z' + \"b\"", "x"}},
      {"RETURN 1 + 1, [1, 2][0]", {"1 + 1", "[1, 2][0]"}},
      {"RETURN $p", {"$p"}},
  };
  for (const auto& c : cases) {
    const wire::BoltResponse r = send(*s, run(c.query, BoltMap{{"p", int64_t{1}}}));
    BoltList expected;
    for (const std::string& f : c.fields) expected.emplace_back(f);
    EXPECT_EQ(*meta(r, "fields"), BoltValue(expected)) << c.query;
  }
}

TEST_F(BoltSessionTest, ExplainAndProfile) {
  auto s = in_state(State::READY);
  const wire::BoltResponse explain = send(*s, run("EXPLAIN MATCH (n) RETURN n"));
  EXPECT_NE(meta(explain, "plan"), nullptr);
  const Pulled explained = pull_all(*s);
  EXPECT_TRUE(explained.records.empty());
  const wire::BoltResponse profile = send(*s, run("PROFILE MATCH (n) RETURN n"));
  EXPECT_TRUE(is_success(profile));
  EXPECT_EQ(meta(profile, "plan"), nullptr) << "a deferred PROFILE tells its plan after it ran";
  EXPECT_NE(meta(pull_all(*s).last, "profile"), nullptr);
}

TEST_F(BoltSessionTest, AutoCommitWrites) {
  auto s = in_state(State::READY);
  EXPECT_EQ(s->last_bookmark(), std::nullopt);
  const wire::BoltResponse r = send(*s, run("CREATE (:P {n: 1}), (:P {n: 2})"));
  EXPECT_EQ(text(r, "type"), "w");
  EXPECT_GE(integer(r, "t_first"), 0);
  ASSERT_TRUE(s->last_bookmark());
  EXPECT_TRUE(s->last_bookmark()->starts_with("FB:"));
  EXPECT_TRUE(registry_->default_database()->dirty.load());
  const Pulled done = pull_all(*s);
  EXPECT_EQ(integer(done.last, "nodes-created"), 2);
  EXPECT_EQ(text(done.last, "bookmark"), *s->last_bookmark());
  // A failed write changes nothing and keeps the bookmark.
  const std::string before = *s->last_bookmark();
  EXPECT_TRUE(is_failure(send(*s, run("CREATE (:P {n: 3}) WITH 1 AS one RETURN 1 / 0"))));
  EXPECT_EQ(s->last_bookmark(), before);
  EXPECT_EQ(registry_->default_database()->tx_manager->snapshot_graph().graph.node_count(), 2u);
  EXPECT_EQ(s->write_count(), 1u);
}

// Every 1000th auto-commit write of a session collects the versions no
// reader needs any more; the 999th does not, and reads do not count.
TEST_F(BoltSessionTest, EveryThousandthAutoCommitWriteCollectsVersions) {
  auto s = in_state(State::READY);
  const logging::testing_support::LogCapture capture("skelvorn_server::connection=debug");
  const auto collections = [&] {
    return std::ranges::count_if(capture.events(), [](const std::string& event) {
      return event.find("versions collected after") != std::string::npos;
    });
  };
  for (int i = 1; i < 1000; ++i) {
    run_to_end(*s, "CREATE (:W)");
    run_to_end(*s, "MATCH (w:W) RETURN count(w) AS n");
  }
  EXPECT_EQ(s->write_count(), 999u);
  EXPECT_EQ(collections(), 0);
  run_to_end(*s, "CREATE (:W)");
  EXPECT_EQ(collections(), 1);
  EXPECT_THAT(
      capture.events(),
      ::testing::Contains("DEBUG skelvorn_server::connection: versions collected after 1000 auto-commit "
                          "writes of this session"));
}

// Two sessions that plan the same new text at once leave one entry in the
// database's plan cache, and each runs its own plan.
TEST_F(BoltSessionTest, TwoSessionsPlanningOneNewTextAtOnceStoreOneEntry) {
  auto first = in_state(State::READY);
  auto second = in_state(State::READY);
  const registry::SharedQueryCache& cache = *registry_->default_database()->plan_cache;
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    const std::string query = fmt::format("UNWIND range(1, 3) AS i RETURN i AS r{}", round);
    std::vector<std::string> failures;
    std::mutex failed;
    const auto run_it = [&](BoltSession& s) {
      const wire::BoltResponse r = send(s, run(query));
      const Pulled p = pull_all(s);
      if (!is_success(r) || !is_success(p.last) || p.records.size() != 3) {
        const std::scoped_lock lock(failed);
        failures.push_back(text(r, "message") + text(p.last, "message"));
      }
    };
    std::thread other([&] { run_it(*second); });
    run_it(*first);
    other.join();
    EXPECT_THAT(failures, ::testing::IsEmpty()) << query;
  }
  std::vector<std::string> order = cache.cache.order();
  EXPECT_EQ(order.size(), size_t{kRounds});
  EXPECT_EQ(cache.cache.size(), size_t{kRounds});
  std::ranges::sort(order);
  EXPECT_EQ(std::ranges::adjacent_find(order), order.end()) << "a key is kept once";
}

// ANALYZE GRAPH holds no write keyword, yet it changes the store: its plan,
// not its words, sends it the write's road (a read transaction at PULL
// refused it), and the write refusals hold for it.
TEST_F(BoltSessionTest, AStatementWhosePlanWritesRunsAsAWrite) {
  run_to_end(*in_state(State::READY), "CREATE (:A), (:A)-[:R]->(:B)");
  auto s = in_state(State::READY);
  const std::string before = s->last_bookmark().value_or("");
  for (int round = 0; round < 2; ++round) {  // the second plan comes from the cache
    SCOPED_TRACE(round);
    const wire::BoltResponse r = send(*s, run("ANALYZE GRAPH"));
    ASSERT_TRUE(is_success(r)) << text(r, "message");
    ASSERT_TRUE(s->last_bookmark()) << "it committed in RUN";
    EXPECT_NE(*s->last_bookmark(), before);
    const Pulled done = pull_all(*s);
    EXPECT_TRUE(is_success(done.last)) << text(done.last, "message");
    EXPECT_EQ(s->state(), State::READY);
  }
  // EXPLAIN only describes it.
  const wire::BoltResponse explained = send(*s, run("EXPLAIN ANALYZE GRAPH"));
  EXPECT_NE(meta(explained, "plan"), nullptr);
  EXPECT_TRUE(is_success(pull_all(*s).last));
  // Inside a transaction it runs on the transaction, which commits.
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  run_to_end(*s, "ANALYZE GRAPH");
  EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Commit{})));

  const struct {
    BoltMap extra;
    bool read_only_database;
    const char* message;
  } refusals[] = {
      {BoltMap{{"mode", "r"}}, false, "writing in read access mode not allowed"},
      {BoltMap{}, true, "database 'skelvorn' is read-only"},
  };
  for (const auto& c : refusals) {
    registry_->default_database()->read_only = c.read_only_database;
    auto t = in_state(State::READY);
    const wire::BoltResponse r = send(*t, run("ANALYZE GRAPH", {}, c.extra));
    EXPECT_EQ(text(r, "code"), statement::status_codes::kAccessMode);
    EXPECT_EQ(text(r, "message"), c.message);
    EXPECT_EQ(t->state(), State::FAILED);
  }
}

TEST_F(BoltSessionTest, ADeferredReadRunsOnTheDatabaseItWasRunAgainst) {
  ASSERT_TRUE(registry_->create_database("other"));
  auto s = in_state(State::READY);
  run_to_end(*s, "CREATE (:Here)");
  const int64_t qid = integer(send(*s, run("MATCH (n) RETURN count(n) AS c")), "qid");
  // A later RUN switches the session to another, empty database.
  const wire::BoltResponse switched = send(*s, run("RETURN 1", {}, BoltMap{{"db", "other"}}));
  EXPECT_EQ(text(switched, "db"), "other");
  EXPECT_EQ(s->database_name(), "other");
  const Pulled first = pull_all(*s, -1, qid);
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0], BoltList{BoltValue(int64_t{1})}) << "counted where it was RUN";
  EXPECT_EQ(text(first.last, "db"), "skelvorn");

  const wire::BoltResponse missing = send(*s, run("RETURN 1", {}, BoltMap{{"db", "nowhere"}}));
  EXPECT_EQ(text(missing, "code"), statement::status_codes::kDatabaseNotFound);
  EXPECT_EQ(text(missing, "message"), "database 'nowhere' not found");
}

TEST_F(BoltSessionTest, NoDatabaseSwitchInsideATransaction) {
  ASSERT_TRUE(registry_->create_database("other"));
  auto s = in_state(State::TX_READY);
  const wire::BoltResponse r = send(*s, run("RETURN 1", {}, BoltMap{{"db", "other"}}));
  EXPECT_EQ(text(r, "code"), statement::status_codes::kForbiddenDueToTransactionType);
  EXPECT_EQ(text(r, "message"), "cannot switch databases within an open transaction");
  EXPECT_EQ(s->state(), State::FAILED);
}

TEST_F(BoltSessionTest, PlanCache) {
  auto s = in_state(State::READY);
  registry::SharedQueryCache& shared = *registry_->default_database()->plan_cache;
  run_to_end(*s, "MATCH (n) WHERE n.v = 1 RETURN n");
  EXPECT_EQ(shared.cache.size(), 1u);
  // The same text with another literal is a hit: no parse, no planning.
  ASSERT_TRUE(is_success(send(*s, run("MATCH (n) WHERE n.v = 2 RETURN n"))));
  const PendingResult& hit = s->pending_results().at(s->next_qid() - 1);
  EXPECT_EQ(hit.parsing_time.count(), 0);
  EXPECT_EQ(hit.planning_time.count(), 0);
  EXPECT_TRUE(is_success(pull_all(*s).last));
  EXPECT_EQ(shared.cache.size(), 1u);
  // CALL statements never use it; with blanks before them they do. (The
  // engine's procedures are per thread; this one lives for the test.)
  cypher::procedure::registry().add(cypher::procedure::ProcedureSignature{
      .name = "test.rows", .args = {}, .outputs = {{"x", 0}}, .rows = {}});
  run_to_end(*s, "CALL test.rows()");
  EXPECT_EQ(shared.cache.size(), 1u);
  run_to_end(*s, " CALL test.rows()");
  EXPECT_EQ(shared.cache.size(), 2u);
  cypher::procedure::registry().remove("test.rows");
  // Index changes from any road empty it or make its entries stale.
  run_to_end(*s, "CREATE INDEX by_v FOR (n:P) ON (n.v)");
  EXPECT_EQ(shared.cache.size(), 0u);
  run_to_end(*s, "MATCH (n) WHERE n.v = 3 RETURN n");
  {
    core::tx::WriteTx tx = registry_->default_database()->tx_manager->begin_write();
    ASSERT_TRUE(tx.drop_index("by_v"));
    (void)tx.commit();
  }
  ASSERT_TRUE(is_success(send(*s, run("MATCH (n) WHERE n.v = 4 RETURN n"))));
  EXPECT_GT(s->pending_results().at(s->next_qid() - 1).planning_time.count(), 0) << "a stale entry misses";
}

TEST_F(BoltSessionTest, AStagedPlanOutlivesItsCacheEntry) {
  auto s = in_state(State::READY);
  run_to_end(*s, "CREATE (:P {v: 1})-[:R]->(:P {v: 2})");
  const std::string query =
      "MATCH (a:P) WHERE EXISTS { (a)-[:R]->(:P) } RETURN a.v AS v, COUNT { (a)--() } AS c, "
      "[(a)-->(b) | b.v] AS bs";
  run_to_end(*s, query);
  ASSERT_TRUE(is_success(send(*s, run(query))));  // a hit, staged from the cache
  {
    // Evicted and the rest cleared while the copy waits.
    const uint64_t stamp = registry_->default_database()->tx_manager->unregistered_view().index_version();
    const std::unique_lock lock(registry_->default_database()->plan_cache->mutex);
    registry::QueryCache& cache = registry_->default_database()->plan_cache->cache;
    ASSERT_EQ(cache.size(), 2u);  // the write's plan and the read's
    const registry::CachedPlan filler = *cache.lookup(cache.order().front(), stamp);
    for (size_t i = 0; i < registry::QUERY_CACHE_CAPACITY; ++i)
      cache.insert(fmt::format("k{}", i), filler, stamp);
    EXPECT_EQ(cache.lookup(cache.order().front(), stamp)->field_names, filler.field_names);
    cache.clear();
  }
  const Pulled p = pull_all(*s);
  ASSERT_EQ(p.records.size(), 1u);
  EXPECT_EQ(p.records[0],
            (BoltList{BoltValue(int64_t{1}), BoltValue(int64_t{1}), BoltList{BoltValue(int64_t{2})}}));
}

TEST_F(BoltSessionTest, InATransactionWritesAndProfilesRunAtOnceOnItsGraph) {
  auto s = in_state(State::TX_READY);
  const wire::BoltResponse r = send(*s, run("CREATE (:T) RETURN 1 AS one"));
  EXPECT_TRUE(is_success(r));
  EXPECT_EQ(s->state(), State::TX_STREAMING);
  EXPECT_EQ(s->last_bookmark(), std::nullopt) << "nothing committed";
  EXPECT_EQ(registry_->default_database()->tx_manager->begin_read().value().node_count(), 0u);
  const wire::BoltResponse profile = send(*s, run("PROFILE MATCH (n) RETURN n"));
  EXPECT_NE(meta(profile, "plan"), nullptr) << "inside a transaction PROFILE ran in RUN";
  // The transaction's timeout counts the time of all its queries, a read's
  // pulls included: the read fails in RUN or in its PULL, as the timeout.
  auto t = in_state(State::READY);
  t->adopt_transaction(OpenTransaction{core::tx::ExplicitTx::begin(registry_->default_database()->tx_manager,
                                                                   std::chrono::seconds(1))
                                           .value(),
                                       registry_->default_database()},
                       std::chrono::milliseconds(1));
  wire::BoltResponse slow = send(*t, run("UNWIND range(1, 3000000) AS x RETURN count(x)"));
  if (is_success(slow)) slow = pull_streamed(*t).last;
  EXPECT_EQ(text(slow, "code"), statement::status_codes::kTransactionTimedOut);
  EXPECT_THAT(text(slow, "message"),
              ::testing::MatchesRegex("transaction timed out after [0-9]+ms \\(limit: 1ms\\)"));
  EXPECT_EQ(t->state(), State::FAILED);
}

// A read inside an explicit transaction streams as an auto-commit read
// does, from the transaction's graph: the snapshot of BEGIN plus the
// transaction's own writes, through the transaction's one reader slot.
// Several results stay open at once and are read in any order; a write
// first runs the open reads to their end, so each result shows the graph
// as it was at its RUN.
TEST_F(BoltSessionTest, ReadsInATransactionStreamFromItsGraph) {
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  const auto nodes = [&] { return db.begin_read().value().node_count(); };
  auto ints = [](std::initializer_list<int64_t> values) {
    std::vector<BoltList> rows;
    for (int64_t v : values) rows.push_back(BoltList{BoltValue(v)});
    return rows;
  };
  auto other = in_state(State::READY);
  run_to_end(*other, "UNWIND range(1, 3) AS v CREATE (:T {v: v})");
  auto s = in_state(State::READY);

  // The snapshot of the transaction's first statement: a commit after it is
  // not seen. The stream pauses between PULLs on the transaction's slot.
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  ASSERT_TRUE(is_success(send(*s, run("MATCH (t:T) RETURN t.v AS v ORDER BY v"))));
  run_to_end(*other, "CREATE (:T {v: 4})");
  Pulled p = pull_streamed(*s, 2);
  EXPECT_EQ(p.records, ints({1, 2}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(true));
  EXPECT_EQ(s->state(), State::TX_STREAMING);
  EXPECT_EQ(readers(), 1u);
  p = pull_streamed(*s, 2);
  EXPECT_EQ(p.records, ints({3}));
  EXPECT_EQ(*meta(p.last, "has_more"), BoltValue(false));
  EXPECT_EQ(text(p.last, "type"), "r");
  EXPECT_EQ(meta(p.last, "bookmark"), nullptr) << "no bookmark inside a transaction";
  EXPECT_EQ(s->state(), State::TX_READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Commit{})));
  EXPECT_EQ(readers(), 0u);

  // Own writes are seen; two reads open across a write show the graph of
  // their RUN, a read after it the write; they are read in any order.
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  run_to_end(*s, "CREATE (:T {v: 5})");
  const int64_t listed = integer(send(*s, run("MATCH (t:T) RETURN t.v AS v ORDER BY v")), "qid");
  EXPECT_EQ(pull_streamed(*s, 1, listed).records, ints({1}));
  const int64_t counted = integer(send(*s, run("MATCH (t:T) RETURN count(t) AS c")), "qid");
  const int64_t unwound = integer(send(*s, run("UNWIND range(1, 3) AS x RETURN x")), "qid");
  EXPECT_EQ(pull_streamed(*s, 1, unwound).records, ints({1}));
  const int64_t wrote = integer(send(*s, run("CREATE (:T {v: 6})")), "qid");
  const int64_t after = integer(send(*s, run("MATCH (t:T) RETURN count(t) AS c")), "qid");
  EXPECT_EQ(pull_streamed(*s, -1, after).records, ints({6}));
  EXPECT_EQ(pull_streamed(*s, -1, counted).records, ints({5}));
  EXPECT_EQ(pull_streamed(*s, 2, listed).records, ints({2, 3}));
  EXPECT_EQ(*meta(send(*s, discard(1, unwound)), "has_more"), BoltValue(true));
  EXPECT_EQ(pull_streamed(*s, -1, listed).records, ints({4, 5}));
  EXPECT_EQ(pull_streamed(*s, -1, unwound).records, ints({3}));
  EXPECT_EQ(pull_streamed(*s, -1, wrote).records.size(), 0u);
  EXPECT_EQ(s->state(), State::TX_READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Rollback{})));
  EXPECT_EQ(nodes(), 4u);

  // Ending the transaction (or the session) with reads paused or not yet
  // pulled drops them before the transaction they read.
  const std::pair<const char*, std::optional<wire::BoltMessage> (*)()> ends[] = {
      {"COMMIT", [] { return std::optional<wire::BoltMessage>(wire::BoltMessage::Commit{}); }},
      {"ROLLBACK", [] { return std::optional<wire::BoltMessage>(wire::BoltMessage::Rollback{}); }},
      {"RESET", [] { return std::optional<wire::BoltMessage>(wire::BoltMessage::Reset{}); }},
      {"end of session", [] { return std::optional<wire::BoltMessage>(); }},
  };
  for (const auto& [end, message] : ends) {
    SCOPED_TRACE(end);
    auto t = in_state(State::READY);
    ASSERT_TRUE(is_success(send(*t, wire::BoltMessage::Begin{})));
    ASSERT_TRUE(is_success(send(*t, run("UNWIND range(1, 5000) AS x RETURN x"))));
    EXPECT_EQ(pull_streamed(*t, 1).records.size(), 1u);
    ASSERT_TRUE(is_success(send(*t, run("MATCH (t:T) RETURN t"))));
    if (std::optional<wire::BoltMessage> m = message()) {
      EXPECT_TRUE(is_success(send(*t, std::move(*m))));
    } else {
      t.reset();
    }
    EXPECT_EQ(readers(), 0u);
  }
  EXPECT_EQ(nodes(), 4u);
}

// A write while a read of the transaction is open runs that read to its
// end first; when the read fails there, the write answers its failure and
// does not run, and the transaction can only be reset.
TEST_F(BoltSessionTest, AWriteAfterAnOpenReadThatFailsDoesNotRun) {
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  ASSERT_TRUE(is_success(send(*s, run("UNWIND range(1, 20000) AS i RETURN 1 / (i - 15000) AS x"))));
  EXPECT_EQ(pull_streamed(*s, 1).records.size(), 1u);
  const wire::BoltResponse write = send(*s, run("CREATE (:T)"));
  EXPECT_TRUE(is_failure(write));
  EXPECT_THAT(text(write, "message"), ::testing::HasSubstr("zero"));
  EXPECT_EQ(s->state(), State::FAILED);
  EXPECT_TRUE(
      std::holds_alternative<wire::BoltResponse::Ignored>(send(*s, wire::BoltMessage::Commit{}).payload()));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(db.begin_read().value().node_count(), 0u);
  EXPECT_EQ(db.active_readers(), 0u);
}

TEST_F(BoltSessionTest, SchemaChangesInATransactionEmptyTheCacheAtOnce) {
  auto s = in_state(State::READY);
  run_to_end(*s, "MATCH (n) RETURN n");
  ASSERT_EQ(registry_->default_database()->plan_cache->cache.size(), 1u);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  s->adopt_transaction(OpenTransaction{
      core::tx::ExplicitTx::begin(registry_->default_database()->tx_manager, std::chrono::seconds(1)).value(),
      registry_->default_database()});
  ASSERT_TRUE(is_success(send(*s, run("CREATE INDEX i FOR (n:X) ON (n.y)"))));
  EXPECT_EQ(registry_->default_database()->plan_cache->cache.size(), 0u);
}

// BEGIN opens a transaction on the live store (no copy): its writes are its
// own until COMMIT, which answers the bookmark of its stamp; ROLLBACK leaves
// nothing; a commit by someone else after BEGIN refuses the transaction's
// first write as a conflict the client may retry.
TEST_F(BoltSessionTest, ExplicitTransactionsCommitRollBackAndConflict) {
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  const auto nodes = [&] { return db.begin_read().value().node_count(); };
  auto s = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  EXPECT_EQ(s->state(), State::TX_READY);
  run_to_end(*s, "CREATE (:T {v: 1})");
  EXPECT_EQ(s->state(), State::TX_READY);
  EXPECT_EQ(nodes(), 0u);
  const wire::BoltResponse committed = send(*s, wire::BoltMessage::Commit{});
  ASSERT_TRUE(is_success(committed)) << text(committed, "message");
  EXPECT_THAT(text(committed, "bookmark"), ::testing::MatchesRegex("FB:[0-9]+:[0-9]+"));
  EXPECT_EQ(text(committed, "db"), s->database_name());
  EXPECT_EQ(s->last_bookmark(), text(committed, "bookmark"));
  EXPECT_EQ(s->state(), State::READY);
  EXPECT_EQ(nodes(), 1u);

  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  run_to_end(*s, "MATCH (t:T) SET t.v = 2 CREATE (:T)");
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Rollback{})));
  EXPECT_EQ(nodes(), 1u);

  // BEGIN takes no snapshot: a commit between BEGIN and the first
  // statement is seen, and a first statement that writes takes the writer
  // before its snapshot, so it cannot conflict.
  auto other = in_state(State::READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  EXPECT_EQ(db.active_readers(), 0u);
  run_to_end(*other, "CREATE (:U)");
  run_to_end(*s, "CREATE (:T)");
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Commit{})));
  EXPECT_EQ(nodes(), 3u);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  const wire::BoltResponse seen = send(*s, run("MATCH (n) RETURN count(n) AS c"));
  ASSERT_TRUE(is_success(seen));
  EXPECT_EQ(pull_all(*s).records, (std::vector<BoltList>{BoltList{int64_t{3}}}));
  // One whose first statement reads has that read's snapshot: a commit
  // after it refuses the transaction's first change.
  run_to_end(*other, "CREATE (:U)");
  const wire::BoltResponse refused = send(*s, run("CREATE (:T)"));
  EXPECT_THAT(text(refused, "code"), ::testing::HasSubstr("TransientError"));
  EXPECT_EQ(s->state(), State::FAILED);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(nodes(), 4u);
  EXPECT_EQ(db.active_readers(), 0u);
  // A COMMIT with no statement publishes nothing and answers the last commit.
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  const wire::BoltResponse empty = send(*s, wire::BoltMessage::Commit{});
  ASSERT_TRUE(is_success(empty));
  EXPECT_EQ(text(empty, "bookmark"), *other->last_bookmark());
}

// A transaction holding the writer or a reader slot ends at its deadline:
// its own timeout counted from BEGIN (idle time included) when BEGIN set
// one, else the idle bound counted from its last request. The connection
// loop's expire_held rolls it back while no request comes, and a request
// that comes first finds it past the deadline just the same; either way
// the writer and the slot are free, its next request answers the timeout,
// and nothing it wrote is seen.
TEST_F(BoltSessionTest, AnOpenTransactionEndsAtItsDeadline) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  struct Case {
    const char* name;
    std::optional<milliseconds> idle;
    BoltMap begin;
    const char* statement;
    bool by_loop;
  };
  const Case cases[] = {
      {"idle writer, ended by the loop", milliseconds(1), {}, "CREATE (:Gone)", true},
      {"idle reader, ended by its next request", milliseconds(1), {}, "MATCH (n) RETURN n", false},
      {"writer with its own timeout, ended by its next request", std::nullopt,
       BoltMap{{"tx_timeout", int64_t{1000}}}, "CREATE (:Gone)", false},
      // Its own timeout holds over a shorter idle bound.
      {"reader with its own timeout, ended by the loop", milliseconds(1),
       BoltMap{{"tx_timeout", int64_t{1000}}}, "MATCH (n) RETURN n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = session(8, std::nullopt, c.idle);
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{}})));
    const Clock::time_point before_begin = Clock::now();
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{c.begin})));
    EXPECT_EQ(s->hold_deadline(), std::nullopt) << "nothing is held before the first statement";
    const wire::BoltResponse ran = send(*s, run(c.statement));
    ASSERT_TRUE(is_success(ran)) << text(ran, "message");
    const Clock::time_point after_run = Clock::now();
    const std::optional<Clock::time_point> deadline = s->hold_deadline();
    ASSERT_TRUE(deadline.has_value());
    if (c.begin.empty())
      EXPECT_LE(*deadline, after_run + *c.idle);
    else
      EXPECT_GE(*deadline, before_begin + milliseconds(1000));
    std::this_thread::sleep_until(*deadline + milliseconds(5));

    if (c.by_loop) {
      s->expire_held();
      EXPECT_EQ(s->hold_deadline(), std::nullopt);
      EXPECT_EQ(readers(), 0u);
      EXPECT_TRUE(db.begin_write_within(std::chrono::nanoseconds(0)).has_value()) << "the writer is free";
    }
    const wire::BoltResponse next = send(*s, run("RETURN 1"));
    EXPECT_EQ(text(next, "code"), statement::status_codes::kTransactionTimedOut);
    EXPECT_THAT(text(next, "message"),
                ::testing::MatchesRegex(c.begin.empty()
                                            ? "transaction timed out after [0-9]+ms idle \\(limit: 1ms\\)"
                                            : "transaction timed out after [0-9]+ms \\(limit: 1000ms\\)"));
    EXPECT_EQ(s->state(), State::FAILED);
    EXPECT_EQ(readers(), 0u);
    EXPECT_TRUE(db.begin_write_within(std::chrono::nanoseconds(0)).has_value()) << "the writer is free";
    EXPECT_TRUE(is_ignored(send(*s, wire::BoltMessage::Commit{})));
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
    EXPECT_EQ(s->state(), State::READY);
    EXPECT_EQ(db.begin_read().value().node_count(), 0u) << "nothing it wrote is seen";
    // The session goes on.
    run_to_end(*s, "RETURN 1");
  }
}

// RESET after such a rollback answers as ever; a failed transaction is
// rolled back at its deadline too and keeps answering IGNORED until RESET;
// without a bound a transaction holds what it holds.
TEST_F(BoltSessionTest, WhatFollowsARollbackAtTheDeadline) {
  using std::chrono::milliseconds;
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  const auto expire = [](BoltSession& s) {
    const std::optional<std::chrono::steady_clock::time_point> deadline = s.hold_deadline();
    ASSERT_TRUE(deadline.has_value());
    std::this_thread::sleep_until(*deadline + milliseconds(5));
    s.expire_held();
  };
  auto s = session(8, std::nullopt, milliseconds(1));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{}})));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  ASSERT_TRUE(is_success(send(*s, run("CREATE (:Gone)"))));
  expire(*s);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(s->state(), State::READY);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
  ASSERT_TRUE(is_success(send(*s, run("UNWIND [1, 0] AS x RETURN 1 / x"))));
  EXPECT_TRUE(is_failure(pull_all(*s).last));
  EXPECT_EQ(s->state(), State::FAILED);
  EXPECT_EQ(readers(), 1u) << "the failed transaction still holds its slot";
  expire(*s);
  EXPECT_EQ(readers(), 0u);
  EXPECT_TRUE(is_ignored(send(*s, wire::BoltMessage::Commit{})));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  EXPECT_EQ(db.begin_read().value().node_count(), 0u);

  auto unbounded = session();
  ASSERT_TRUE(is_success(send(*unbounded, wire::BoltMessage::Logon{BoltMap{}})));
  ASSERT_TRUE(is_success(send(*unbounded, wire::BoltMessage::Begin{})));
  ASSERT_TRUE(is_success(send(*unbounded, run("CREATE (:Kept)"))));
  EXPECT_EQ(unbounded->hold_deadline(), std::nullopt);
  ASSERT_TRUE(is_success(send(*unbounded, wire::BoltMessage::Commit{})));
  EXPECT_EQ(db.begin_read().value().node_count(), 1u);
}

// --- Users and roles

class BoltSessionUsersTest : public BoltSessionTest {
 protected:
  // A session signed in as `user` of the catalog (cost-4 hashes of "pw",
  // made by add_user), or an open-access one for "".
  std::unique_ptr<BoltSession> signed_in(const std::string& user) {
    auto s = session();
    const wire::BoltResponse r =
        send(*s, user.empty() ? wire::BoltMessage(wire::BoltMessage::Logon{}) : logon_basic(user, "pw"));
    EXPECT_TRUE(is_success(r)) << user << ": " << text(r, "message");
    return s;
  }
  void add_user(const std::string& name, auth::Role role) {
    const std::unique_lock lock(catalog_->mutex);
    catalog_->catalog.insert_record(name, auth::UserRecord{name, auth::bcrypt_hash("pw", 4).value(), role});
  }
  std::vector<std::pair<std::string, auth::Role>> users() const {
    const std::shared_lock lock(catalog_->mutex);
    return catalog_->catalog.list_users();
  }
  // The catalog the database file holds now.
  std::vector<uint8_t> stored_catalog() {
    auto opened = core::storage::Database::read_for_load(fs_, *catalog_path_);
    EXPECT_TRUE(opened);
    if (!opened) return {};
    auto db =
        core::storage::Database::load(fs_, *catalog_path_, std::move(opened->data), std::move(opened->files));
    EXPECT_TRUE(db);
    if (!db) return {};
    db->set_closed(true);
    return db->aux_blob();
  }
  std::vector<uint8_t> memory_catalog() const {
    const std::shared_lock lock(catalog_->mutex);
    return catalog_->catalog.serialize();
  }
};

// Administration needs ADMIN, writes EDITOR or ADMIN; the administration
// test comes first. (Without users every statement passes: UserStatements.)
TEST_F(BoltSessionUsersTest, RoleChecks) {
  add_user("rita", auth::Role::READER);
  add_user("ed", auth::Role::EDITOR);
  add_user("ada", auth::Role::ADMIN);
  constexpr const char* kAdmin = "admin privilege required";
  constexpr const char* kWrite = "write privilege required";
  const struct {
    const char* query;
    const char* reader;  // the refusal, or nullptr when the checks pass
    const char* editor;
    const char* admin;
  } cases[] = {
      {"CREATE DATABASE films", kAdmin, kAdmin, nullptr},
      {"show users", kAdmin, kAdmin, nullptr},
      {"SHOW USERS WHERE user = 'x'", kAdmin, kAdmin, nullptr},
      {"  drop alias a", kAdmin, kAdmin, nullptr},
      {"CREATE (:Film)", kWrite, nullptr, nullptr},
      {"MATCH (n) RETURN 'drop' AS w", nullptr, nullptr, nullptr},  // the plan reads
      {"MATCH (n) RETURN n.created", nullptr, nullptr, nullptr},
      {"SHOW DATABASES", nullptr, nullptr, nullptr},
      {"CALL db.labels()", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    for (const auto& [user, refusal] :
         {std::pair<std::string, const char*>{"rita", c.reader}, {"ed", c.editor}, {"ada", c.admin}}) {
      SCOPED_TRACE(fmt::format("{} as '{}'", c.query, user));
      auto s = signed_in(user);
      const wire::BoltResponse r = send(*s, run(c.query));
      if (refusal != nullptr) {
        EXPECT_EQ(text(r, "code"), statement::status_codes::kForbidden);
        EXPECT_EQ(text(r, "message"), refusal);
        EXPECT_EQ(s->state(), State::FAILED);
      } else {
        EXPECT_NE(text(r, "code"), statement::status_codes::kForbidden) << text(r, "message");
      }
    }
  }
  // The refusal of an engine write comes before it runs.
  EXPECT_EQ(registry_->default_database()->tx_manager->begin_read().value().node_count(), 2u);
}

// A READER's statement is refused by what its plan does, however its text
// is written: every form of a write the lexer reads (a keyword glued to a
// number, after a comment, in any case, after any space the lexer takes, in
// a UNION, schema commands, PROFILE), in auto-commit and in
// an explicit transaction, leaves the graph as it was; an EDITOR's same
// statement succeeds, so each case truly writes. A read whose text holds
// write words runs.
TEST_F(BoltSessionUsersTest, AReaderIsRefusedEveryWriteByItsPlan) {
  add_user("rita", auth::Role::READER);
  add_user("ed", auth::Role::EDITOR);
  add_user("ada", auth::Role::ADMIN);
  auto admin = signed_in("ada");
  run_to_end(*admin, "CREATE (:Account {balance: 10})-[:PAYS {amount: 1}]->(:Account {balance: 20})");
  // The graph as records, indexes and constraints.
  const auto fingerprint = [&] {
    std::string out;
    for (const char* query : {"MATCH (n) RETURN labels(n), properties(n) ORDER BY id(n)",
                              "MATCH ()-[r]->() RETURN type(r), properties(r) ORDER BY id(r)", "SHOW INDEXES",
                              "SHOW CONSTRAINTS"}) {
      EXPECT_TRUE(is_success(send(*admin, run(query)))) << query;
      for (const BoltList& record : pull_all(*admin).records)
        for (const BoltValue& v : record) out += v.debug_string() + ";";
      out += "|";
    }
    return out;
  };
  const std::string glued = "MATCH (a:Account) WITH a LIMIT 1";
  const struct {
    std::string query;
    bool changes;  // an EDITOR's run changes the fingerprint
  } writes[] = {
      {"MATCH (:Account)-[r:PAYS]->() WITH r LIMIT 1SET r.amount = 9", true},
      {glued + "SET a.balance = 0", true},
      {glued + "CREATE (:Pwn)", true},
      {glued + "DETACH DELETE a", true},
      {glued + "REMOVE a.balance", true},
      {glued + "MERGE (:Pwn {k: 1})", true},
      {"MATCH (a:Account) WITH a LIMIT 0x1SET a.balance = 1", true},
      {"MATCH (a:Account) WITH a SKIP 0SET a.balance = 2", true},
      {"MATCH (a:Account)/* c */SET a.balance = 3", true},
      {"MATCH (a:Account)//c\nSET a.balance = 4", true},
      {"match (a:Account) sEt a.balance = 5", true},
      {"MATCH (a:Account)\tSET\r\na.balance = 6", true},
      {"MATCH (a:Account) SET a += {x: 'it\\'s', `delete`: 1}", true},
      {"MATCH (a:Account) SET a:Pwn", true},
      {"MATCH (a:Account) REMOVE a:Account", true},
      {"UNWIND [1] AS x CREATE (:Pwn {x: x})", true},
      {"RETURN 1 UNION CREATE (p:Pwn) RETURN 2", true},
      {"PROFILE CREATE (:Pwn)", true},
      {"CREATE INDEX pwn FOR (n:Account) ON (n.balance)", true},
      {"CREATE CONSTRAINT c FOR (n:Account) REQUIRE n.id IS UNIQUE", true},
      {"ANALYZE GRAPH", false},
  };
  for (const auto& c : writes) {
    SCOPED_TRACE(c.query);
    const std::string before = fingerprint();
    const auto expect_refused = [&](const wire::BoltResponse& r) {
      EXPECT_EQ(text(r, "code"), statement::status_codes::kForbidden) << text(r, "message");
      EXPECT_EQ(text(r, "message"), "write privilege required");
    };
    auto reader = signed_in("rita");
    expect_refused(send(*reader, run(c.query)));
    ASSERT_TRUE(is_success(send(*reader, wire::BoltMessage::Reset{})));
    ASSERT_TRUE(is_success(send(*reader, wire::BoltMessage::Begin{})));
    expect_refused(send(*reader, run(c.query)));
    ASSERT_TRUE(is_success(send(*reader, wire::BoltMessage::Reset{})));
    EXPECT_EQ(fingerprint(), before);

    auto editor = signed_in("ed");
    run_to_end(*editor, c.query);
    if (c.changes) {
      EXPECT_NE(fingerprint(), before);
    }
  }
  for (const char* read : {"RETURN 'CREATE (n)' AS t", "MATCH (n:`CREATE`) RETURN count(n) AS `set`",
                           "EXPLAIN CREATE (:Pwn)", "MATCH (n) RETURN n.created", "SHOW INDEXES"}) {
    SCOPED_TRACE(read);
    auto reader = signed_in("rita");
    run_to_end(*reader, read);
    ASSERT_TRUE(is_success(send(*reader, wire::BoltMessage::Begin{})));
    run_to_end(*reader, read);
    ASSERT_TRUE(is_success(send(*reader, wire::BoltMessage::Commit{})));
  }
}

// An explicit transaction begins with its first statement, once that
// statement's plan is known and refused or not: a READER's refused write
// begins nothing, a read whose text holds a write word begins as a reader,
// and only a write takes the database's writer, for the transaction's life.
TEST_F(BoltSessionUsersTest, ATransactionBeginsOnceItsFirstPlanIsKnown) {
  add_user("rita", auth::Role::READER);
  add_user("ed", auth::Role::EDITOR);
  core::tx::TxManager& db = *registry_->default_database()->tx_manager;
  const struct {
    const char* user;
    const char* query;
    bool refused;
    bool holds_writer;
  } cases[] = {
      {"rita", "CREATE (:Pwn)", true, false},
      {"ed", "RETURN 'CREATE (n)' AS t", false, false},
      {"ed", "MATCH (n) RETURN count(n) AS c", false, false},
      {"ed", "CREATE (:A)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto s = signed_in(c.user);
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Begin{})));
    const wire::BoltResponse r = send(*s, run(c.query));
    EXPECT_EQ(is_failure(r), c.refused) << text(r, "message");
    if (!c.holds_writer) {
      EXPECT_EQ(db.active_readers(), c.refused ? 0u : 1u);
    }
    auto other = db.begin_write_within(std::chrono::nanoseconds(0));
    EXPECT_EQ(!other.has_value(), c.holds_writer);
  }
  EXPECT_EQ(db.begin_read().value().node_count(), 0u);
}

// Every user statement's forms and failures, in one session (open access),
// with the catalog after each step.
TEST_F(BoltSessionUsersTest, UserStatements) {
  using auth::Role;
  const Step steps[] = {
      {"CREATE USER Bob SET PASSWORD 'PaSS'", "", ""},
      {"create user BOB set password 'other' set role admin",
       std::string(statement::status_codes::kUserAlreadyExists), "user 'bob' already exists"},
      {"CREATE USER eve SET PASSWORD '' SET ROLE editor;", "", ""},
      {"CREATE USER Straße SET PASSWORD 'x'", "", ""},
      {"CREATE USER carl SET ROLE editor SET PASSWORD 'x'",
       std::string(statement::status_codes::kSyntaxError),
       "invalid role 'EDITOR SET PASSWORD 'X'': must be ADMIN, EDITOR, or READER"},
      {"CREATE USER carl SET PASSWORD x", std::string(statement::status_codes::kSyntaxError),
       std::string(statement::kCreateUserUsage)},
      {"CREATE USER carl SET PASSWORD 'x", std::string(statement::status_codes::kSyntaxError),
       std::string(statement::kCreateUserUsage)},
      {"CREATE USER carl", std::string(statement::status_codes::kSyntaxError),
       std::string(statement::kCreateUserUsage)},
      {"CREATE USER ;", std::string(statement::status_codes::kSyntaxError),
       std::string(statement::kCreateUserUsage)},
      {std::string("CREATE USER nul SET PASSWORD 'a\0b'", 34),
       std::string(statement::status_codes::kUserAlreadyExists),
       "bcrypt error: password contains a NUL byte"},
      {"ALTER USER bob SET ROLE owner", std::string(statement::status_codes::kSyntaxError),
       "invalid role 'OWNER': must be ADMIN, EDITOR, or READER"},
      {"ALTER USER bob", std::string(statement::status_codes::kSyntaxError),
       std::string(statement::kAlterUserUsage)},
      {"ALTER USER bob SET NOTHING", std::string(statement::status_codes::kSyntaxError),
       "ALTER USER requires SET PASSWORD and/or SET ROLE"},
      {"ALTER USER zed SET ROLE reader", std::string(statement::status_codes::kUserNotFound),
       "user 'zed' does not exist"},
      {"ALTER USER eve SET ROLE Admin SET PASSWORD 'n3w'", "", ""},
      {"DROP USERS bob", std::string(statement::status_codes::kUserNotFound), "user 's bob' does not exist"},
      {"DROP USER ;", std::string(statement::status_codes::kSyntaxError), "DROP USER requires a username"},
      {"DROP USER STRASSE;", "", ""},
  };
  auto s = signed_in("");
  run_steps(*s, steps);
  EXPECT_THAT(users(), ::testing::ElementsAre(::testing::Pair("bob", Role::READER),
                                              ::testing::Pair("eve", Role::ADMIN)));
  const std::shared_lock lock(catalog_->mutex);
  EXPECT_TRUE(auth::password_matches("PaSS", catalog_->catalog.find("bob")->password_hash))
      << "passwords keep their letters as written";
  EXPECT_TRUE(auth::password_matches("n3w", catalog_->catalog.find("eve")->password_hash));
}

TEST_F(BoltSessionUsersTest, ShowUsersListsByNameAndSurvivesARollback) {
  // Signed in while there were no users.
  auto s = in_state(State::TX_READY);
  add_user("b", auth::Role::EDITOR);
  add_user("ab", auth::Role::READER);
  add_user("a", auth::Role::ADMIN);
  const wire::BoltResponse r = send(*s, run("Show Users;"));
  ASSERT_TRUE(is_success(r)) << text(r, "message");
  EXPECT_EQ(text(r, "type"), "r");
  EXPECT_EQ(*meta(r, "fields"), BoltValue(BoltList{"user", "role"}));
  EXPECT_EQ(s->state(), State::TX_STREAMING);
  const Pulled p = pull_all(*s);
  EXPECT_THAT(p.records, ::testing::ElementsAre(BoltList{"a", "ADMIN"}, BoltList{"ab", "READER"},
                                                BoltList{"b", "EDITOR"}));
  // A change in a transaction is not part of it.
  ASSERT_TRUE(is_success(send(*s, run("ALTER USER b SET ROLE reader"))));
  EXPECT_EQ(s->state(), State::TX_STREAMING);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Rollback{})));
  EXPECT_EQ(users()[2], std::pair(std::string("b"), auth::Role::READER));
}

TEST_F(BoltSessionUsersTest, TheSignedInUserCannotDropItself) {
  add_user("ada", auth::Role::ADMIN);
  add_user("root", auth::Role::ADMIN);
  auto ada = signed_in("ada");
  const wire::BoltResponse refused = send(*ada, run("DROP USER Ada"));
  EXPECT_EQ(text(refused, "code"), statement::status_codes::kForbidden);
  EXPECT_EQ(text(refused, "message"), "cannot drop the currently logged-in user");
  ASSERT_TRUE(is_success(send(*ada, wire::BoltMessage::Reset{})));
  auto root = signed_in("root");
  ASSERT_TRUE(is_success(send(*root, run("DROP USER ada"))));
  // Signed in until it signs off.
  ASSERT_TRUE(is_success(send(*ada, run("RETURN 1"))));
  EXPECT_EQ(users().size(), 1u);
}

// Every change is in the database file at once; a change the file cannot
// take is undone and reported, whichever write fails.
TEST_F(BoltSessionUsersTest, ChangesAreStoredOrUndone) {
  catalog_path_ = "data/db.skdb";
  auto s = signed_in("");
  // The database has no file yet: the first change writes it whole.
  run_to_end(*s, "CREATE USER ann SET PASSWORD 'pw' SET ROLE admin");
  EXPECT_EQ(stored_catalog(), memory_catalog());
  ASSERT_EQ(memory_catalog().size(), 71u);
  run_to_end(*s, "ALTER USER ann SET ROLE editor");
  EXPECT_EQ(stored_catalog(), memory_catalog());

  // How many counted writes one change makes.
  const uint64_t before = fs_.operation_count();
  run_to_end(*s, "ALTER USER ann SET ROLE reader");
  const uint64_t writes = fs_.operation_count() - before;
  ASSERT_GT(writes, 0u);
  const std::vector<std::string> roles = {"admin", "editor"};
  for (uint64_t n = 0; n < writes; ++n) {
    SCOPED_TRACE(fmt::format("write {} of {} fails", n, writes));
    const std::vector<uint8_t> kept = memory_catalog();
    fs_.fail_at(fs_.operation_count() + n, /*sticky=*/false);
    const wire::BoltResponse r = send(*s, run(fmt::format("ALTER USER ann SET ROLE {}", roles[n % 2])));
    fs_.clear_faults();
    EXPECT_EQ(text(r, "code"), statement::status_codes::kDatabaseError);
    EXPECT_THAT(text(r, "message"), ::testing::StartsWith("failed to persist auth catalog: "));
    EXPECT_EQ(memory_catalog(), kept);
    EXPECT_EQ(stored_catalog(), kept);
    ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));
  }
  // A disk that keeps failing: the drop is refused, the user stays.
  const std::vector<uint8_t> kept = memory_catalog();
  fs_.fail_at(fs_.operation_count());
  const wire::BoltResponse refused = send(*s, run("DROP USER ann"));
  fs_.clear_faults();
  EXPECT_EQ(text(refused, "code"), statement::status_codes::kDatabaseError);
  EXPECT_EQ(memory_catalog(), kept);
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Reset{})));

  run_to_end(*s, "DROP USER ann");
  EXPECT_EQ(stored_catalog(), std::vector<uint8_t>{0});
}

}  // namespace
}  // namespace server::bolt::session::tests::bolt_session_test

namespace server::bolt::session::tests::bolt_session_test {
namespace {

class BoltSessionDatabasesTest : public BoltSessionTest {
 protected:
  // A session logged on (open access) whose RUNs carry no database.
  std::unique_ptr<BoltSession> logged_on() {
    auto s = session();
    EXPECT_TRUE(is_success(send(*s, wire::BoltMessage::Logon{BoltMap{}})));
    return s;
  }
  // Runs `query` to its end and gives its records; a failure fails the
  // test and is reset.
  static std::vector<BoltList> rows(BoltSession& s, std::string query, BoltMap extra = {}) {
    const wire::BoltResponse r = send(s, run(query, {}, std::move(extra)));
    EXPECT_TRUE(is_success(r)) << query << ": " << text(r, "message");
    if (!is_success(r)) {
      EXPECT_TRUE(is_success(send(s, wire::BoltMessage::Reset{})));
      return {};
    }
    Pulled p = pull_all(s);
    EXPECT_TRUE(is_success(p.last)) << query << ": " << text(p.last, "message");
    return std::move(p.records);
  }
};

// Every database and alias statement and its refusals, in one session, with
// what the registry holds after each step.
TEST_F(BoltSessionDatabasesTest, StatementsChangeTheRegistry) {
  const std::string exists(statement::status_codes::kDatabaseAlreadyExists);
  const std::string not_found(statement::status_codes::kDatabaseNotFound);
  const std::string syntax(statement::status_codes::kSyntaxError);
  const Step steps[] = {
      {"CREATE DATABASE keep", "", ""},
      {"CREATE DATABASE Films", "", ""},
      {"create database FILMS;", exists, "database 'films' already exists"},
      {"CREATE DATABASE films IF NOT EXISTS", "", ""},
      {"CREATE DATABASE my-db", syntax,
       "invalid database name 'my-db': must contain only alphanumeric characters and underscores"},
      {"CREATE ALIAS Latest FOR DATABASE films", "", ""},
      {"CREATE ALIAS latest FOR DATABASE skelvorn", exists, "alias 'latest' already exists"},
      {"CREATE ALIAS skelvorn FOR DATABASE films", exists, "'skelvorn' is already a database name"},
      {"CREATE ALIAS old FOR DATABASE nope", not_found, "target database 'nope' does not exist"},
      {"CREATE DATABASE latest", exists, "'latest' is already an alias"},
      // An alias is no database: IF NOT EXISTS does not hide the clash.
      {"CREATE DATABASE latest IF NOT EXISTS", exists, "'latest' is already an alias"},
      {"ALTER ALIAS no-such SET DATABASE films", not_found, "alias 'no-such' does not exist"},
      {"ALTER ALIAS latest SET DATABASE nope", not_found, "target database 'nope' does not exist"},
      {"DROP DATABASE films", not_found, "cannot drop database 'films': referenced by alias(es): latest"},
      {"ALTER ALIAS latest SET DATABASE skelvorn", "", ""},
      {"DROP DATABASE Films", "", ""},
      {"DROP DATABASE films", not_found, "database 'films' does not exist"},
      {"DROP DATABASE films IF EXISTS", "", ""},
      {"DROP DATABASE skelvorn", not_found, "cannot drop the currently active database 'skelvorn'"},
      {"DROP DATABASE skelvorn IF EXISTS", not_found, "cannot drop the currently active database 'skelvorn'"},
      {"DROP ALIAS latest", "", ""},
      {"DROP ALIAS latest", not_found, "alias 'latest' does not exist"},
      {"LOAD DATABASE films FROM 'films.skdb'", syntax,
       "failed to read 'data/films.skdb': I/O error: No such file or directory"},
  };
  auto s = logged_on();
  run_steps(*s, steps);
  EXPECT_EQ(s->database_name(), "skelvorn") << "no statement moves the session";
  EXPECT_EQ(registry_->find("films"), nullptr);
  EXPECT_FALSE(fs_.status("data/films.skdb")) << "a dropped database's file is gone";
  EXPECT_TRUE(registry_->list_aliases().empty());
}

TEST_F(BoltSessionDatabasesTest, ShowDatabasesAndAliases) {
  auto s = logged_on();
  rows(*s, "CREATE DATABASE films");
  rows(*s, "CREATE DATABASE archive_src");
  // A file no database holds: what LOAD DATABASE reads.
  ASSERT_TRUE(registry_->unload_database("archive_src", "skelvorn"));
  rows(*s, "LOAD DATABASE Archive FROM \"archive_src.skdb\";");
  rows(*s, "CREATE ALIAS b FOR DATABASE films");
  rows(*s, "CREATE ALIAS a FOR DATABASE films");
  rows(*s, "CREATE ALIAS c FOR DATABASE skelvorn");
  // Through an alias the session is on the alias's target.
  rows(*s, "RETURN 1", BoltMap{{"db", "a"}});
  ASSERT_EQ(s->database_name(), "films");

  const wire::BoltResponse r = send(*s, run("show databases;", {}, BoltMap{{"db", "a"}}));
  ASSERT_TRUE(is_success(r)) << text(r, "message");
  EXPECT_EQ(text(r, "type"), "r");
  EXPECT_EQ(*meta(r, "fields"),
            BoltValue(BoltList{"name", "currentStatus", "default", "current", "readOnly", "aliases"}));
  Pulled p = pull_all(*s);
  ASSERT_EQ(p.records.size(), 3u);
  // The aliases of one database come in no set order.
  BoltList& film_aliases = *p.records[1][5].as_list();
  std::ranges::sort(film_aliases, {}, [](const BoltValue& v) { return *v.as_string(); });
  EXPECT_THAT(p.records,
              ::testing::ElementsAre(BoltList{"archive", "online", false, false, true, BoltList{}},
                                     BoltList{"films", "online", false, true, false, BoltList{"a", "b"}},
                                     BoltList{"skelvorn", "online", true, false, false, BoltList{"c"}}));
  EXPECT_THAT(rows(*s, "SHOW ALIASES"), ::testing::ElementsAre(BoltList{"a", "films"}, BoltList{"b", "films"},
                                                               BoltList{"c", "skelvorn"}));
  // A loaded database is read-only.
  const wire::BoltResponse write = send(*s, run("CREATE (:Film)", {}, BoltMap{{"db", "archive"}}));
  EXPECT_EQ(text(write, "message"), "database 'archive' is read-only");
}

// The statements take effect at once, inside a transaction too, and a
// rollback does not undo them.
TEST_F(BoltSessionDatabasesTest, InATransactionTheyAreNotPartOfIt) {
  auto s = in_state(State::TX_READY);
  ASSERT_TRUE(is_success(send(*s, run("CREATE DATABASE films"))));
  EXPECT_EQ(s->state(), State::TX_STREAMING);
  ASSERT_TRUE(is_success(pull_all(*s).last));
  ASSERT_TRUE(is_success(send(*s, wire::BoltMessage::Rollback{})));
  EXPECT_NE(registry_->find("films"), nullptr);
}

// A session whose database is dropped under it gets "not found" at its
// next request and writes nowhere; one whose database is made anew under
// the same name works on the new one.
TEST_F(BoltSessionDatabasesTest, ASessionOnADroppedDatabase) {
  auto admin = logged_on();
  rows(*admin, "CREATE DATABASE films");
  rows(*admin, "CREATE ALIAS latest FOR DATABASE films");

  auto on_alias = logged_on();
  rows(*on_alias, "CREATE (:Film {title: 'Alien'})", BoltMap{{"db", "latest"}});
  EXPECT_EQ(on_alias->database_name(), "films");
  auto in_tx = logged_on();
  ASSERT_TRUE(is_success(send(*in_tx, wire::BoltMessage::Begin{BoltMap{{"db", "films"}}})));
  rows(*in_tx, "CREATE (:Film {title: 'Heat'})");

  rows(*admin, "DROP ALIAS latest");
  rows(*admin, "DROP DATABASE films");

  // A request without a database runs on the default one, whatever the
  // connection's last request named; only those that name the dropped one
  // fail.
  EXPECT_THAT(rows(*on_alias, "MATCH (f:Film) RETURN f.title"), ::testing::IsEmpty());
  EXPECT_EQ(on_alias->database_name(), "skelvorn");
  const wire::BoltResponse r =
      send(*on_alias, run("MATCH (f:Film) RETURN f.title", {}, BoltMap{{"db", "films"}}));
  EXPECT_EQ(text(r, "code"), statement::status_codes::kDatabaseNotFound);
  EXPECT_EQ(text(r, "message"), "database 'films' not found");
  EXPECT_EQ(on_alias->state(), State::FAILED);
  const wire::BoltResponse commit = send(*in_tx, wire::BoltMessage::Commit{});
  EXPECT_EQ(text(commit, "code"), statement::status_codes::kDatabaseNotFound);
  EXPECT_EQ(in_tx->state(), State::FAILED);
  ASSERT_TRUE(is_success(send(*in_tx, wire::BoltMessage::Reset{})));
  const wire::BoltResponse begin = send(*in_tx, wire::BoltMessage::Begin{BoltMap{{"db", "films"}}});
  EXPECT_EQ(text(begin, "message"), "database 'films' not found");
  ASSERT_TRUE(is_success(send(*in_tx, wire::BoltMessage::Reset{})));
  ASSERT_TRUE(is_success(send(*in_tx, wire::BoltMessage::Begin{BoltMap{}})));
  EXPECT_EQ(in_tx->database_name(), "skelvorn");
  ASSERT_TRUE(is_success(send(*in_tx, wire::BoltMessage::Rollback{})));
  // Another database by name goes on.
  EXPECT_THAT(rows(*in_tx, "RETURN 1", BoltMap{{"db", "skelvorn"}}), ::testing::SizeIs(1));

  // Made anew: a request naming it finds the new, empty database.
  rows(*admin, "CREATE DATABASE films");
  ASSERT_TRUE(is_success(send(*on_alias, wire::BoltMessage::Reset{})));
  EXPECT_THAT(rows(*on_alias, "MATCH (f:Film) RETURN f.title", BoltMap{{"db", "films"}}),
              ::testing::IsEmpty());
  rows(*on_alias, "CREATE (:Film {title: 'Ran'})", BoltMap{{"db", "films"}});
  auto tx = registry_->find("films")->tx_manager->begin_read();
  EXPECT_EQ(tx.value().node_count(), 1u);
}

}  // namespace
}  // namespace server::bolt::session::tests::bolt_session_test
