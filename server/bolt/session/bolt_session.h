#pragma once

// BoltSession: the state of one Bolt connection and the answers to its
// requests. The connection loop (bolt_connection_loop.h) hands it every
// decoded request but GOODBYE; the session keeps the state machine, signs
// the user in, runs queries and builds every SUCCESS, FAILURE and IGNORED.
//
// States and what moves between them:
//
//   CONNECTED --LOGON--> READY --RUN--> STREAMING --last PULL/DISCARD--> READY
//   READY --BEGIN--> TX_READY --RUN--> TX_STREAMING --last PULL--> TX_READY
//   TX_READY/TX_STREAMING --COMMIT/ROLLBACK--> READY
//   any --failed work--> FAILED --RESET--> READY (CONNECTED before LOGON)
//   any --LOGOFF--> CONNECTED
//
// A request in a state that does not take it is refused ("unexpected RUN",
// ...) and changes nothing; in FAILED everything but RESET is IGNORED.
//
// RUN prepares its statement once, whatever it is (statement/prepare.h:
// outside an explicit transaction against the database's view and through
// its plan cache; inside one against the transaction's graph, its snapshot
// plus its own writes, or against the database's view before the
// transaction's first statement, which begins the transaction as a reader
// or as the writer by that plan), refuses it by its plan, then takes one
// of two roads. A read is only planned and kept as a Prepared pending
// result, executed by the first PULL or DISCARD that reaches it, on the
// database it was RUN against or on the transaction's graph. Anything whose
// plan changes the store runs inside RUN, and so do EXPLAIN and PROFILE
// inside a transaction; its rows wait as a Materialised pending result. A
// write inside a transaction first runs
// every open read of the transaction to its end (their rows wait
// materialised), so that each result shows the graph as it was at its RUN
// and no stream reads across a change. Every result waits under its qid (0, 1, 2, ... from the
// session's one counter) until PULL or DISCARD has used it up, or COMMIT,
// ROLLBACK, RESET or LOGOFF drops it.
//
// Seams for what builds on the session:
// - PULL: handle_pull serves a result from pending_results() (running a
//   Prepared one first with execute_prepared_result), sends records in
//   slices of n, ends with the summary of bolt_summary.h and then calls
//   finish_result, which applies the state change. A streaming PULL may
//   replace it; it must keep those three steps.
// - Explicit transactions: BEGIN opens a core::tx::ExplicitTx (a snapshot
//   reader that becomes the writer on its first change; no copy of the
//   graph), RUN plans the transaction's reads on it (PULL streams them as
//   outside one) and runs its writes on it, COMMIT publishes it
//   and answers the bookmark of its stamp; ROLLBACK, RESET, LOGOFF and the
//   end of the connection drop it, which undoes everything.
// - A transaction that holds a reader slot or the writer is bounded in wall
//   time, the time between requests included: by its timeout ("tx_timeout"
//   of BEGIN) from BEGIN, else by the idle bound of the settings from the
//   end of its last request. Past it the transaction is rolled back, also
//   while no request comes (the connection loop's hold_deadline and
//   expire_held), and its next request answers the timeout (RESET and
//   LOGOFF only end it), so that a client that walks away from an open
//   transaction blocks other writers, and takes a reader slot, for a bounded
//   time only.
// - A PULL that reaches a prepared read streams its records straight to
//   the socket (pull(): a DirectPull whose finisher answers the summary or
//   the failure). When the PULL asked for fewer records than the read has,
//   the stream pauses and waits in the result (StreamingBody) with its
//   reader slot for the next PULL, until the query's deadline: then the
//   connection loop has the session drop it (expire_held) and a later PULL
//   answers the timeout. DISCARD passes over the rows it names.
// - The session's own statements: RUN's text is recognised once
//   (statement/recognise.h); own_statement checks the role an
//   administration statement needs first, then answers the user statements (changes written through
//   auth/user_changes.h), the database and alias statements (run in
//   session_databases.cpp), the procedures and the index and constraint
//   information. The notifications of a query are collected in handle_run
//   and taken by the next final PULL summary.
//
// Threads: one connection task owns the session and calls it from one
// thread at a time (a blocking-pool thread), never concurrently; it never
// waits on the network. What it shares carries its own locks: the registry,
// the user catalog (read lock while a user's record is copied, never during
// the password check), each database's plan cache and TxManager.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/graph/graph_access.h"
#include "core/tx/explicit_tx.h"
#include "core/tx/tx_manager.h"
#include "cypher/cypher_value.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/query_result.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/value_map.h"
#include "server/auth/auth_catalog.h"
#include "server/bolt/handshake/negotiate.h"
#include "server/bolt/session/bolt_connection_loop.h"
#include "server/bolt/session/bolt_status.h"
#include "server/bolt/session/record_stream.h"
#include "server/bolt/wire/bolt_message.h"
#include "server/bolt/wire/bolt_response.h"
#include "server/notification/collect.h"
#include "server/registry/database_registry.h"
#include "server/statement/access.h"
#include "server/statement/database_statements.h"
#include "server/statement/prepare.h"
#include "server/statement/recognise.h"
#include "server/statement/user_statements.h"

namespace server::bolt::session {

enum class BoltSessionState : uint8_t {
  CONNECTED = 0,
  READY = 1,
  STREAMING = 2,
  TX_READY = 3,
  TX_STREAMING = 4,
  FAILED = 5,
};

// Notification severities as HELLO and RUN set them.
inline constexpr uint8_t kSeverityInformation = 0;
inline constexpr uint8_t kSeverityWarning = 1;
inline constexpr uint8_t kSeverityOff = 2;
// The session's role when no user is signed in (or no user exists).
inline constexpr uint8_t kNoRole = 3;

// How long a request waits for the database's writer (held by an open
// explicit transaction) or for a reader slot when it has no deadline of its
// own; then a transient failure the client may retry.
inline constexpr std::chrono::seconds WRITER_WAIT{30};

// What HELLO answers as "server". Some official drivers refuse a server
// whose agent does not begin with the prefix and 5.x version they check;
// ours follows it (the banner, HTTP and metrics keep our own name alone).
inline constexpr std::string_view kServerAgent = "Neo4j/5.26.0 compatible; Skelvorn/0.6.7";

// A read planned by RUN and not yet executed: its own copy of the plan and
// of the parameters, and the database it runs on. A read of an explicit
// transaction runs on `transaction` instead, which outlives it (whatever
// ends the transaction drops its results first).
struct PreparedBody {
  cypher::executor::PreparedQuery query;
  cypher::ValueMap params;
  std::shared_ptr<registry::DatabaseEntry> database;
  core::tx::ExplicitTx* transaction = nullptr;
};

// Rows computed already; `cursor` rows have been handed out or discarded.
struct MaterialisedBody {
  std::vector<cypher::executor::Record> rows;
  uint64_t cursor = 0;
};

// A read under way between two PULLs: the stream paused after the records
// the last PULL asked for, holding its reader slot until `until` (the
// query's deadline) at the latest, and its place among the readers its
// user holds between requests. A read of an explicit transaction reads
// through the transaction's slot and place.
// Past its user's share (lib::TransactionSlots) a paused auto-commit read
// keeps up to this many rows left in memory, without a reader slot.
inline constexpr size_t kPausedRowsKeptPastTheShare = 10'000;

struct StreamingBody {
  std::unique_ptr<DirectStream> stream;
  std::optional<std::chrono::steady_clock::time_point> until;
  bool in_transaction = false;
  std::optional<lib::TransactionSlots::Ticket> place;
};

// A paused read whose deadline passed before the next PULL: its stream and
// reader slot are gone, and a PULL answers the timeout.
struct ExpiredBody {};

struct PendingResult {
  std::variant<MaterialisedBody, PreparedBody, StreamingBody, ExpiredBody> body;
  // EXPLAIN and PROFILE only.
  std::optional<cypher::CypherValue> plan_description;
  // Zero for a plan from the cache and for results executed in RUN.
  std::chrono::nanoseconds parsing_time{0};
  std::chrono::nanoseconds planning_time{0};
  // Set once the query has run.
  std::chrono::nanoseconds execution_time{0};
  cypher::executor::QueryStats stats;
  // When RUN began its work.
  std::chrono::steady_clock::time_point started;
  cypher::executor::QueryType query_type = cypher::executor::QueryType::Read;
  // The database the query ran (or runs) on, as its summary reports it.
  std::string database_name;
  // What the result keeps for a PULL to come, charged while it keeps it:
  // the parameters of a query still to run (in its PreparedBody, then in
  // its stream), or the rows of one that ran in RUN; none when small.
  std::unique_ptr<cypher::frame::MemoryBudget> held;
};

// An explicit transaction: its queries run on `graph`, which owns the
// transaction; dropping it undoes what the transaction changed. No graph
// until the transaction's first statement: BEGIN takes no snapshot.
struct OpenTransaction {
  std::unique_ptr<core::tx::ExplicitTx> graph;
  std::shared_ptr<registry::DatabaseEntry> database;
  // Its place among the database's explicit transactions, held with `graph`.
  std::optional<lib::TransactionSlots::Ticket> slot;
};

// What a session starts from, besides its shared handles.
struct SessionSettings {
  std::string database_name;  // the default database's name
  std::string connection_id;  // "skelvorn-{n}"
  std::string advertised_address;
  std::string peer_address;  // the client's, for the log of a failed sign-in
  std::optional<std::string> auth_catalog_path;
  // The limit of one query without a transaction timeout, and the
  // slow-query threshold (the configuration's, lib::QueryLimits).
  std::optional<std::chrono::milliseconds> query_timeout;
  std::optional<std::chrono::milliseconds> slow_query_threshold;
  // How long an explicit transaction without a timeout of its own may sit
  // between requests while it holds a reader slot or the writer; none: no
  // bound (the connection's idle timeout still ends it).
  std::optional<std::chrono::milliseconds> idle_transaction_timeout;
  // Told of every sign-in with credentials, true when it succeeded (the
  // listener slows failed ones per address); may be empty.
  std::function<void(bool)> on_sign_in;
};

class BoltSession final : public Session {
 public:
  BoltSession(SessionSettings settings, std::shared_ptr<registry::DatabaseRegistry> registry,
              std::shared_ptr<registry::DatabaseEntry> database,
              std::shared_ptr<auth::SharedAuthCatalog> auth_catalog);
  ~BoltSession() override;
  BoltSession(const BoltSession&) = delete;
  BoltSession& operator=(const BoltSession&) = delete;

  void set_version(handshake::BoltVersion version) override;
  // One response per request; never fails.
  [[nodiscard]] std::vector<wire::BoltResponse> handle_message(wire::BoltMessage message) override;
  [[nodiscard]] std::vector<wire::BoltResponse> handle_pull(wire::BoltMessage::Pull pull) override;
  // PULL as the connection takes it: a prepared or paused read streams;
  // anything else is handle_pull's.
  [[nodiscard]] PullReply pull(wire::BoltMessage::Pull pull) override;
  [[nodiscard]] bool signed_in() const override;
  // The earliest deadline of a paused read, whose reader slot is held till
  // then, or of the open transaction.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> hold_deadline() const override;
  // Drops the paused reads whose deadline has passed (their reader slots
  // go back), whose next PULL answers the timeout, and rolls back the open
  // transaction once past its deadline.
  void expire_held() override;
  // A request past the size limit: FAILURE naming the limit (entering
  // FAILED, so RESET brings the session back), IGNORED when already failed.
  [[nodiscard]] std::vector<wire::BoltResponse> oversized_request() override;
  [[nodiscard]] std::vector<wire::BoltResponse> unaffordable_request(std::string_view why) override;

  // The seams named above.
  [[nodiscard]] std::unordered_map<uint64_t, PendingResult>& pending_results() { return pending_results_; }
  // Runs a Prepared result to completion on its database (the transaction
  // timeout, else the query timeout, as its deadline), or a paused stream to
  // its end, and turns it into a Materialised one. A FAILURE when no read
  // transaction can begin (DatabaseError), the query fails (by the error's
  // kind) or a paused read ran out of time (the timeout); the result is then
  // unchanged (a failed stream is gone).
  [[nodiscard]] std::optional<wire::BoltResponse> execute_prepared_result(PendingResult& result);
  // After the last record of `qid` (or its discarding): drops the result and
  // leaves the streaming state when no result remains.
  void finish_result(uint64_t qid);
  // Enters FAILED and gives the FAILURE for the session's version.
  [[nodiscard]] wire::BoltResponse fail(std::string_view code, std::string_view message);
  // A request refused as it came (too large, or its values too costly to
  // decode): FAILURE with `message`, or IGNORED when already failed.
  [[nodiscard]] std::vector<wire::BoltResponse> refused_request(std::string_view code,
                                                                std::string_view message);

  [[nodiscard]] BoltSessionState state() const { return state_; }
  [[nodiscard]] BoltSessionState state_before_failure() const { return state_before_failure_; }
  [[nodiscard]] const std::string& database_name() const { return database_name_; }
  [[nodiscard]] const std::optional<std::string>& last_bookmark() const { return last_bookmark_; }
  [[nodiscard]] const std::optional<std::string>& user_name() const { return user_name_; }
  [[nodiscard]] uint8_t role() const { return role_; }
  [[nodiscard]] uint8_t min_severity() const { return min_severity_; }
  [[nodiscard]] uint8_t session_min_severity() const { return session_min_severity_; }
  [[nodiscard]] const std::vector<std::string>& disabled_categories() const { return disabled_categories_; }
  [[nodiscard]] bool read_access_mode() const { return read_access_mode_; }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> transaction_timeout() const {
    return transaction_timeout_;
  }
  [[nodiscard]] uint64_t write_count() const { return write_count_; }
  [[nodiscard]] uint64_t next_qid() const { return next_qid_; }
  [[nodiscard]] handshake::BoltVersion version() const { return version_; }
  // Opens `transaction` as if BEGIN had, with BEGIN's timeout (READY only;
  // tests of the RUN road inside a transaction until BEGIN opens real ones).
  void adopt_transaction(OpenTransaction transaction,
                         std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  // The qid and the row count a PULL or DISCARD asks for: "n" when an
  // Integer, else -1 (all); "qid" when an Integer other than -1, else the
  // last RUN's. A qid below -1 names no result and no default: `invalid`.
  struct Target {
    int64_t n = -1;
    int64_t qid = -1;
    bool invalid = false;
  };

  [[nodiscard]] wire::BoltResponse dispatch(wire::BoltMessage message);
  // PULL once the transaction's deadline was checked; start_pull is the
  // streaming road's.
  [[nodiscard]] std::vector<wire::BoltResponse> serve_pull(wire::BoltMessage::Pull pull);
  [[nodiscard]] PullReply start_pull(wire::BoltMessage::Pull pull);
  // When the open transaction (holding a reader slot or the writer) must
  // end: its timeout after BEGIN, else the idle bound after the last
  // request; none while it holds nothing.
  [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> transaction_deadline() const;
  // Rolls the open transaction back, its results dropped, and keeps the
  // timeout's text for its next request.
  void expire_transaction();
  // Before a request: rolls back a transaction past its deadline; then the
  // timeout's FAILURE (entering FAILED, the transaction's work dropped) for
  // the first request after such a rollback, unless the request ends the
  // work itself (RESET, LOGOFF, GOODBYE).
  [[nodiscard]] std::optional<wire::BoltResponse> end_expired_transaction(bool ends_work);
  // The wall time since BEGIN.
  [[nodiscard]] std::chrono::nanoseconds transaction_time() const;
  // The FAILURE of a LOGON with an unknown user or a wrong password, logged
  // with the user name tried and the client's address.
  [[nodiscard]] wire::BoltResponse refuse_sign_in(std::string_view name);
  // The transient FAILURE of a request the shutdown gate refused.
  [[nodiscard]] wire::BoltResponse refuse_shutting_down();
  [[nodiscard]] wire::BoltResponse refuse(std::string_view request) const;
  [[nodiscard]] wire::BoltResponse failure(std::string_view code, std::string_view message) const;
  // Enters FAILED with the FAILURE the engine's error is classified as.
  [[nodiscard]] wire::BoltResponse fail_engine(cypher::QueryError error);
  // Enters FAILED with `c`; the query deadline's error, when the deadline
  // was the client's timeout, as "transaction timed out after {}ms (limit:
  // {}ms)" (the time since BEGIN, or since the auto-commit query's RUN).
  [[nodiscard]] wire::BoltResponse fail_classified(const bolt_status::Classified& c);
  [[nodiscard]] bool in_transaction_state() const;
  [[nodiscard]] Target pull_target(const wire::BoltMap& extra) const;
  // The protocol error of a qid below -1: FAILED, touching no result.
  [[nodiscard]] wire::BoltResponse refuse_qid(const Target& target);
  enum class ExtrasOf : uint8_t { Run, Begin };
  // RUN's or BEGIN's extras in the order sent; `refused` gets the FAILURE of
  // a refused database switch, which ends the walk.
  void apply_extras(ExtrasOf of, const wire::BoltMap& extras, std::optional<wire::BoltResponse>& refused);

  [[nodiscard]] wire::BoltResponse handle_hello(wire::BoltMessage::Hello& hello);
  [[nodiscard]] wire::BoltResponse handle_logon(wire::BoltMessage::Logon& logon);
  [[nodiscard]] wire::BoltResponse handle_logoff();
  [[nodiscard]] wire::BoltResponse handle_run(wire::BoltMessage::Run& run);
  [[nodiscard]] wire::BoltResponse handle_discard(wire::BoltMessage::Discard& discard);
  [[nodiscard]] wire::BoltResponse handle_begin(wire::BoltMessage::Begin& begin);
  [[nodiscard]] wire::BoltResponse handle_commit();
  [[nodiscard]] wire::BoltResponse handle_rollback();
  [[nodiscard]] wire::BoltResponse handle_reset();
  [[nodiscard]] wire::BoltResponse handle_route(wire::BoltMessage::Route& route);
  [[nodiscard]] wire::BoltResponse handle_telemetry(const wire::BoltMessage::Telemetry& telemetry);

  // Before BEGIN and an auto-commit RUN: the registry's default database,
  // which the request's "db" may then replace. A database chosen by one
  // request never carries over to the next: drivers pool connections, and
  // a request without "db" means the default.
  void use_default_database();
  // The "imp_user" extra of BEGIN and an auto-commit RUN: the request (or
  // transaction) runs with that user's role when the signed-in user is an
  // administrator; none, or the FAILURE (after entering FAILED) when
  // refused: from anyone else, or for a user that does not exist.
  [[nodiscard]] std::optional<wire::BoltResponse> impersonate(const std::string& user);
  // The "db" extra of RUN and BEGIN: none, or the FAILURE (after entering
  // FAILED) when the switch is refused.
  [[nodiscard]] std::optional<wire::BoltResponse> check_database_switch(const wire::BoltValue& value);
  // The answer of the session's own statements to a recognised RUN (after
  // the role's check for administration), or none when it goes to the
  // engine.
  [[nodiscard]] std::optional<wire::BoltResponse> own_statement(statement::Recognised& recognised);
  // A write's refusal by the access mode or a read-only database (entering
  // FAILED), or none.
  [[nodiscard]] std::optional<wire::BoltResponse> refuse_write();
  // The role the current request's privileges are checked against: the
  // impersonated user's while one is, else the signed-in user's.
  [[nodiscard]] std::optional<auth::Role> user_role() const;
  // A final summary takes the notifications of the last RUN, once.
  void attach_notifications(wire::BoltMap& summary);
  // The PULL of a result whose stream started (pull()): a DirectPull over
  // `stream` sending up to `n` records; `first` when this PULL started it.
  // An auto-commit read that pauses keeps `place`, or takes one of
  // `database`'s; with none left it ends with the transient refusal.
  [[nodiscard]] PullReply pull_stream(uint64_t qid, std::shared_ptr<PendingResult> result,
                                      std::unique_ptr<DirectStream> stream,
                                      std::optional<std::chrono::steady_clock::time_point> until, int64_t n,
                                      bool first, bool in_transaction,
                                      std::shared_ptr<registry::DatabaseEntry> database,
                                      std::optional<lib::TransactionSlots::Ticket> place);
  // Stages an own statement's rows as a result of `type` (materialised).
  [[nodiscard]] wire::BoltResponse stage_rows(
      statement::StatementRows rows, cypher::executor::QueryType type = cypher::executor::QueryType::Read);
  // SHOW USERS, CREATE USER, ALTER USER, DROP USER; a change is written to
  // the catalog's file at once when the session has `auth_catalog_path`.
  [[nodiscard]] wire::BoltResponse run_user_statement(statement::UserStatement statement);
  // SHOW DATABASES, SHOW ALIASES and the changes of databases and aliases
  // through the registry, at once and outside any transaction; the session
  // stays on its database (session_databases.cpp).
  [[nodiscard]] wire::BoltResponse run_database_statement(const statement::DatabaseStatement& statement);
  // Before a request works on the session's database: none when the
  // registry still holds it under the session's name (outside a
  // transaction, a database made anew under that name is taken up), else
  // FAILED with "database '{}' not found", so nothing is written into a
  // dropped or replaced database.
  [[nodiscard]] std::optional<wire::BoltResponse> check_attached();
  // Before the open transaction's first statement: its graph, begun as a
  // reader, or as the writer first (then its snapshot) when the statement
  // writes, so that such a transaction never conflicts. None, or the
  // FAILURE (after entering FAILED).
  [[nodiscard]] std::optional<wire::BoltResponse> start_transaction(bool writes);
  // RUN's statement for the engine, prepared once (statement/prepare.h)
  // and refused by its plan, then by what it does: a read outside a
  // transaction is kept for PULL (deferred), a read inside one likewise on
  // the transaction's graph, begun as a reader; anything else runs now
  // (run_immediate), an explicit transaction begun as the writer first.
  [[nodiscard]] wire::BoltResponse prepare_and_run(const std::string& query, cypher::ValueMap params,
                                                   std::chrono::steady_clock::time_point started);
  // Before a write of the open transaction: its open reads run to their
  // end. The FAILURE of the first that fails (the session has entered
  // FAILED), else none.
  [[nodiscard]] std::optional<wire::BoltResponse> settle_transaction_reads();
  // A prepared statement run at RUN, in the open transaction or in an
  // auto-commit write; its rows wait materialised. `query` is the text as
  // sent, for the slow-query line.
  [[nodiscard]] wire::BoltResponse run_immediate(const std::string& query,
                                                 statement::PreparedStatement prepared,
                                                 std::chrono::steady_clock::time_point started);
  // Stores `result` under the next qid and answers RUN's SUCCESS ("plan"
  // for a result with a description, but for a deferred PROFILE, whose plan
  // the summary tells once it ran).
  [[nodiscard]] wire::BoltResponse stage(PendingResult result, std::vector<std::string> fields,
                                         std::chrono::nanoseconds t_first, bool deferred);
  // Drops the pending results and the open transaction, clears the
  // transaction's settings (RESET, LOGOFF).
  void drop_work();
  [[nodiscard]] std::optional<std::chrono::nanoseconds> query_deadline() const;
  // The limit of a query that starts now: inside a transaction with a
  // timeout, what is left of it since BEGIN.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> read_limit() const;
  // The timeout's FAILURE (entering FAILED) once `measured` (the time since
  // BEGIN, or of an auto-commit query) passed it; else none.
  [[nodiscard]] std::optional<wire::BoltResponse> transaction_timed_out(std::chrono::nanoseconds measured);
  // How long a request waits for the database's writer or a reader slot:
  // the query's limit (read_limit), else WRITER_WAIT.
  [[nodiscard]] std::chrono::nanoseconds wait_limit() const;
  // COMMIT, ROLLBACK: the transaction's settings back to the session's.
  void clear_transaction_settings();

  SessionSettings settings_;
  std::shared_ptr<registry::DatabaseRegistry> registry_;
  std::shared_ptr<registry::DatabaseEntry> database_;
  std::shared_ptr<auth::SharedAuthCatalog> auth_catalog_;
  handshake::BoltVersion version_{};
  std::string database_name_;

  BoltSessionState state_ = BoltSessionState::CONNECTED;
  BoltSessionState state_before_failure_ = BoltSessionState::CONNECTED;
  std::optional<std::string> user_name_;
  uint8_t role_ = kNoRole;
  // The impersonated user's role, for the current auto-commit request or
  // the open transaction.
  std::optional<uint8_t> impersonated_role_;

  uint8_t min_severity_ = kSeverityWarning;
  uint8_t session_min_severity_ = kSeverityWarning;
  std::vector<std::string> disabled_categories_;
  std::vector<std::string> session_disabled_categories_;

  bool read_access_mode_ = false;
  std::optional<std::chrono::nanoseconds> transaction_timeout_;
  std::chrono::steady_clock::time_point transaction_begun_{};
  // When the last statement's RUN came.
  std::chrono::steady_clock::time_point statement_started_{};
  // The end of the last request.
  std::chrono::steady_clock::time_point idle_since_{};
  // The timeout's text, from a rollback at the deadline until the next
  // request.
  std::optional<std::string> expired_;
  std::optional<OpenTransaction> open_transaction_;
  std::optional<std::string> last_bookmark_;

  // The last RUN's, until a PULL completes a result.
  std::vector<notification::Notification> pending_notifications_;
  std::unordered_map<uint64_t, PendingResult> pending_results_;
  uint64_t next_qid_ = 0;
  int64_t last_qid_ = -1;
  uint64_t write_count_ = 0;
};

// The sessions of the server: each connection gets a BoltSession over the
// context's handles, with the limits of its settings.
[[nodiscard]] std::unique_ptr<Session> make_bolt_session(SessionSettings settings,
                                                         std::shared_ptr<registry::DatabaseRegistry> registry,
                                                         std::shared_ptr<registry::DatabaseEntry> database,
                                                         std::shared_ptr<auth::SharedAuthCatalog> catalog);

}  // namespace server::bolt::session
