/*
 * Serves one Bolt connection as a state machine: a request is checked against the session's state,
 * carried out, and answered with records, a success, a failure or IGNORED. RUN recognises and
 * plans a query and stages it as a pending result under a qid; writes execute at once, while
 * ordinary reads wait for the PULL or DISCARD that names the qid. Results inside an explicit
 * transaction read through that transaction's graph, so they are dropped before it. A failure puts
 * the session in FAILED, where only RESET is acted on. Time limits are checked when a request
 * arrives, and also through hold_deadline and expire_held.
 */
#include "server/bolt/session/bolt_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/format/debug_text.h"
#include "core/unicode/properties.h"
#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/executor/describe_plan.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "server/auth/user_changes.h"
#include "server/bolt/session/bolt_status.h"
#include "server/bolt/session/bolt_summary.h"
#include "server/bolt/session/bookmarks.h"
#include "server/bolt/session/notification_map.h"
#include "server/bolt/session/record_stream.h"
#include "server/bolt/values/from_bolt.h"
#include "server/bolt/values/to_bolt.h"
#include "server/bolt/wire/message_reader.h"
#include "server/config/cli.h"
#include "server/lib/admission.h"
#include "server/lib/is_write_query.h"
#include "server/lib/query_timing.h"
#include "server/logging/log.h"
#include "server/notification/collect.h"
#include "server/statement/prepare.h"
#include "server/statement/recognise.h"
#include "server/statement/status_codes.h"
#include "server/statement/user_statements.h"

namespace server::bolt::session {

namespace {

using wire::BoltList;
using wire::BoltMap;
using wire::BoltValue;

// Checked at compile time, so the agent string that HELLO answers with cannot drift from the
// configured server version.
static_assert(kServerAgent.ends_with(config::kServerVersion));

// Told to clients as the "ttl" of the routing table that ROUTE returns.
constexpr int64_t kRouteTtlSeconds = 300;
// Sent in HELLO's hints as connection.recv_timeout_seconds; nothing in the session's own deadlines
// uses it.
constexpr int64_t kRecvTimeoutHint = 120;
// Every this many auto-commit writes, a session prunes versions no reader
// can see any more.
constexpr uint64_t kWritesPerCollection = 1000;

// The first entry of `key`, if any.
const BoltValue* first_entry(const BoltMap& map, std::string_view key) {
  // The map is a sequence of pairs and may repeat a key, so the scan stops at the first match. The
  // pointer returned points into `map` and holds only while that map stays alive and unchanged.
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

// Only the bytes a to z change, whatever the locale; the bytes of multi-byte UTF-8 characters pass
// through as they are.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The case of the text does not matter, and text that is not known falls back to warnings instead
// of being refused: "off" gives kSeverityOff, "Information" gives kSeverityInformation, "loud"
// gives kSeverityWarning.
uint8_t severity_of(std::string_view text) {
  const std::string upper = ascii_upper(text);
  if (upper == "OFF") return kSeverityOff;
  if (upper == "INFORMATION") return kSeverityInformation;
  return kSeverityWarning;
}

// The String items of a list, upper-cased, in order.
std::vector<std::string> category_list(const BoltList& list) {
  // Items that are not strings are passed over without an error, so ["hint", 5] gives ["HINT"].
  std::vector<std::string> out;
  for (const BoltValue& item : list)
    if (const std::string* s = item.as_string()) out.push_back(ascii_upper(*s));
  return out;
}

std::string debug_text(const BoltValue& value) { return value.debug_string(); }

// An empty list gives "[]". The items are quoted by the wire helper, so an item that holds a comma
// can still be told from two items.
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    wire::append_debug_quoted(out, items[i]);
  }
  return out + "]";
}

// A start that lies after now counts as zero, so callers can compare and print the result without
// handling negative times.
std::chrono::nanoseconds since(std::chrono::steady_clock::time_point started) {
  const auto d = std::chrono::steady_clock::now() - started;
  return d.count() < 0 ? std::chrono::nanoseconds(0)
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

// Rounds down, so 1999 ns gives 1. A negative duration gives 0, because converting it to an
// unsigned number would turn it into a huge one.
uint64_t whole_us(std::chrono::nanoseconds d) {
  return d.count() < 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// The event of a PULL that finished a result: its records, the execution
// it ran (0 when an earlier request ran it), its serving and the result's
// whole time.
void log_pull(uint64_t rows, std::chrono::nanoseconds exec, std::chrono::steady_clock::time_point serving,
              std::chrono::steady_clock::time_point started) {
  // total_us runs from the start of the statement, so it includes the time the client let pass
  // before and between its PULLs. rows and ser_us cover just the PULL that finished the result,
  // not earlier slices.
  SKV_EVENT(logging::Level::Debug, kLogTarget,
            logging::fields("rows", rows, "exec_us", whole_us(exec), "ser_us", whole_us(since(serving)),
                            "total_us", whole_us(since(started))),
            "pull");
}

BoltList string_list(const std::vector<std::string>& items) {
  BoltList out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// The database name is read from settings_, not from the parameter, which has been moved from by
// then. Members are initialised in the order they are declared, so settings_ has to be declared
// before database_name_.
BoltSession::BoltSession(SessionSettings settings, std::shared_ptr<registry::DatabaseRegistry> registry,
                         std::shared_ptr<registry::DatabaseEntry> database,
                         std::shared_ptr<auth::SharedAuthCatalog> auth_catalog)
    : settings_(std::move(settings)),
      registry_(std::move(registry)),
      database_(std::move(database)),
      auth_catalog_(std::move(auth_catalog)),
      database_name_(settings_.database_name) {}

BoltSession::~BoltSession() = default;

// The version is handed on whenever failures, notifications, plans and row values are encoded, so
// it has to be set before the first of these is built.
void BoltSession::set_version(handshake::BoltVersion version) { version_ = version; }

// Builds the response and leaves the state alone. Use it where the session goes on after an error;
// fail() is the one that also enters FAILED.
wire::BoltResponse BoltSession::failure(std::string_view code, std::string_view message) const {
  return bolt_status::failure(version_.major, version_.minor, code, message);
}

wire::BoltResponse BoltSession::fail(std::string_view code, std::string_view message) {
  // Only the first failure records the state it came from. If a second one overwrote it with
  // FAILED, handle_reset and signed_in could no longer tell a failed LOGON, which came from
  // CONNECTED, from a failure after sign-in.
  if (state_ != BoltSessionState::FAILED) state_before_failure_ = state_;
  state_ = BoltSessionState::FAILED;
  return failure(code, message);
}

// Turns the engine's error into a status code and message, then goes through fail_classified, so
// that a deadline hit is told in terms of the client's own timeout where there is one.
wire::BoltResponse BoltSession::fail_engine(cypher::QueryError error) {
  return fail_classified(
      bolt_status::classify_engine_error(bolt_status::engine_error_message(std::move(error))));
}

wire::BoltResponse BoltSession::fail_classified(const bolt_status::Classified& c) {
  // The deadline was the client's own timeout: told as that, not as the
  // server's setting, which may not even be set.
  if (transaction_timeout_ && bolt_status::is_query_deadline(c)) {
    // The time is measured from BEGIN when a transaction is open, otherwise from the start of the
    // statement. With a limit of 500 ms and a statement begun 520 ms ago, the client reads
    // "transaction timed out after 520ms (limit: 500ms)".
    const std::chrono::nanoseconds measured =
        open_transaction_ ? transaction_time() : since(statement_started_);
    return fail(c.code,
                fmt::format("transaction timed out after {}ms (limit: {}ms)",
                            bolt_summary::whole_ms(measured), bolt_summary::whole_ms(*transaction_timeout_)));
  }
  return fail(c.code, c.message);
}

// Answers a request that is turned down before it is handled, under the same rule as other
// requests: IGNORED in a failed session, otherwise a failure that enters FAILED. It counts as
// activity, so the idle clock starts again.
std::vector<wire::BoltResponse> BoltSession::refused_request(std::string_view code,
                                                             std::string_view message) {
  std::vector<wire::BoltResponse> out;
  idle_since_ = std::chrono::steady_clock::now();
  if (state_ == BoltSessionState::FAILED)
    out.emplace_back(wire::BoltResponse::Ignored{});
  else
    out.push_back(fail(code, message));
  return out;
}

std::vector<wire::BoltResponse> BoltSession::oversized_request() {
  return refused_request(statement::status_codes::kRequestInvalid,
                         fmt::format("message exceeds maximum size of {} bytes", wire::kMaxMessageSize));
}

std::vector<wire::BoltResponse> BoltSession::unaffordable_request(std::string_view why) {
  return refused_request(statement::status_codes::kMemoryPoolOutOfMemory,
                         fmt::format("the request's values need more memory than it may have: {}", why));
}

// Answers a request that came in the wrong state. It goes through failure(), not fail(), so the
// state, the pending results and an open transaction stay as they were.
wire::BoltResponse BoltSession::refuse(std::string_view request) const {
  return failure(statement::status_codes::kRequestInvalid, fmt::format("unexpected {}", request));
}

std::vector<wire::BoltResponse> BoltSession::handle_message(wire::BoltMessage message) {
  // The connection hands PULL to handle_pull; one that reaches here gets
  // the same answer.
  if (auto* pull = message.get_if<wire::BoltMessage::Pull>()) return handle_pull(std::move(*pull));
  std::vector<wire::BoltResponse> out;
  // These three end the session's work themselves, so a transaction that ran out of time is
  // dropped quietly for them and the request goes ahead, instead of being answered with a timeout
  // failure.
  const bool ends_work = message.is<wire::BoltMessage::Reset>() || message.is<wire::BoltMessage::Logoff>() ||
                         message.is<wire::BoltMessage::Goodbye>();
  // When an expiry is reported, its failure is the answer to this request, and the request itself
  // is not carried out.
  if (std::optional<wire::BoltResponse> expired = end_expired_transaction(ends_work))
    out.push_back(std::move(*expired));
  else
    out.push_back(dispatch(std::move(message)));
  // Set after the request is done, so the time a long statement takes is not counted as the client
  // being idle.
  idle_since_ = std::chrono::steady_clock::now();
  return out;
}

std::optional<std::chrono::steady_clock::time_point> BoltSession::transaction_deadline() const {
  // A transaction holds nothing before its first statement.
  if (!open_transaction_ || !open_transaction_->graph) return std::nullopt;
  // The client's own timeout replaces the idle limit and does not add to it. With a tx_timeout of
  // 10 s the deadline is 10 s after BEGIN, however busy the client is; with only an idle limit of
  // 30 s and the last request answered at 12 s, it is 42 s.
  if (transaction_timeout_)
    return transaction_begun_ +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(*transaction_timeout_);
  if (settings_.idle_transaction_timeout) return idle_since_ + *settings_.idle_transaction_timeout;
  return std::nullopt;
}

// Needs an open transaction whose graph exists and one of the two timeouts set; both callers make
// sure of this by getting a deadline from transaction_deadline first. The message is built before
// anything is released, and is kept in expired_ for the next request to report.
void BoltSession::expire_transaction() {
  std::string message = transaction_timeout_
                            ? fmt::format("transaction timed out after {}ms (limit: {}ms)",
                                          bolt_summary::whole_ms(transaction_time()),
                                          bolt_summary::whole_ms(*transaction_timeout_))
                            : fmt::format("transaction timed out after {}ms idle (limit: {}ms)",
                                          bolt_summary::whole_ms(since(idle_since_)),
                                          bolt_summary::whole_ms(*settings_.idle_transaction_timeout));
  SKV_INFO(kLogTarget, "{}: rolled back, its {} released", message,
           open_transaction_->graph->writing() ? "writer" : "reader slot");
  // The results first: the transaction's reads read through it.
  pending_results_.clear();
  // Only the graph and the slot are given up; open_transaction_ itself and the session's state
  // stay until the expiry is reported. With the graph gone transaction_deadline returns nothing,
  // so the same transaction cannot expire twice.
  open_transaction_->graph.reset();
  open_transaction_->slot.reset();
  // A failed session answers IGNORED until RESET as ever.
  if (state_ != BoltSessionState::FAILED) expired_ = std::move(message);
}

// Works in two steps: it expires a transaction whose deadline has passed by now, then deals with
// any expiry still unreported, which expire_held may have recorded between requests. An empty
// answer means the request should be carried out as usual.
std::optional<wire::BoltResponse> BoltSession::end_expired_transaction(bool ends_work) {
  if (const auto deadline = transaction_deadline(); deadline && std::chrono::steady_clock::now() >= *deadline)
    expire_transaction();
  if (!expired_) return std::nullopt;
  if (ends_work) {
    expired_.reset();
    return std::nullopt;
  }
  // Moved out first, because drop_work clears expired_ and the message would be lost.
  std::string message = std::move(*expired_);
  drop_work();
  return fail(statement::status_codes::kTransactionTimedOut, message);
}

std::chrono::nanoseconds BoltSession::transaction_time() const { return since(transaction_begun_); }

wire::BoltResponse BoltSession::dispatch(wire::BoltMessage message) {
  // This comes before the shutdown gate, so a failed session answers IGNORED during a shutdown
  // too.
  if (state_ == BoltSessionState::FAILED && !message.is<wire::BoltMessage::Reset>())
    return wire::BoltResponse::Ignored{};
  // Statements and transactions pass the shutdown gate; one that ends
  // after the final save took its copy is not acknowledged, whatever it did.
  const bool gated = message.is<wire::BoltMessage::Run>() || message.is<wire::BoltMessage::Begin>() ||
                     message.is<wire::BoltMessage::Commit>();
  // The ticket is held until this function returns, so the whole handler runs inside the gate and
  // in_time can be asked once the work is done.
  const std::optional<lib::Admission::Ticket> ticket = gated ? lib::admission().enter() : std::nullopt;
  if (gated && !ticket) return refuse_shutting_down();
  using core::util::Overloaded;
  // PULL has its own path through handle_message, so its case here cannot be reached. The handlers
  // get references to the message this function owns and may change it or move parts out.
  wire::BoltResponse response = std::visit(
      Overloaded{
          [&](wire::BoltMessage::Hello& m) { return handle_hello(m); },
          [&](wire::BoltMessage::Logon& m) { return handle_logon(m); },
          [&](wire::BoltMessage::Logoff&) { return handle_logoff(); },
          [&](wire::BoltMessage::Run& m) { return handle_run(m); },
          [&](wire::BoltMessage::Pull&) -> wire::BoltResponse { VERIFY_NOT_REACHED(); },
          [&](wire::BoltMessage::Discard& m) { return handle_discard(m); },
          [&](wire::BoltMessage::Begin& m) { return handle_begin(m); },
          [&](wire::BoltMessage::Commit&) { return handle_commit(); },
          [&](wire::BoltMessage::Rollback&) { return handle_rollback(); },
          [&](wire::BoltMessage::Reset&) { return handle_reset(); },
          [&](wire::BoltMessage::Goodbye&) -> wire::BoltResponse { return wire::BoltResponse::Success{}; },
          [&](wire::BoltMessage::Route& m) { return handle_route(m); },
          [&](wire::BoltMessage::Telemetry& m) { return handle_telemetry(m); },
      },
      message.payload());
  // Only a success is taken back. A failure or a refusal already tells the client that nothing was
  // acknowledged, so it stands as it is.
  if (ticket && !ticket->in_time() && std::holds_alternative<wire::BoltResponse::Success>(response.payload()))
    return refuse_shutting_down();
  return response;
}

wire::BoltResponse BoltSession::refuse_shutting_down() {
  // An open transaction could never commit now: it goes at once, so that
  // the writer it may hold does not keep the final save waiting.
  drop_work();
  return fail(statement::status_codes::kDatabaseUnavailable, lib::kShuttingDownText);
}

// --- HELLO, LOGON, LOGOFF

wire::BoltResponse BoltSession::handle_hello(wire::BoltMessage::Hello& hello) {
  // HELLO leaves the session in CONNECTED; it is LOGON that moves it to READY.
  if (state_ != BoltSessionState::CONNECTED) return refuse("HELLO");
  for (const auto& [key, value] : hello.extra) {
    if (key == "user_agent") {
      if (const std::string* s = value.as_string()) SKV_DEBUG(kLogTarget, "client user_agent: {}", *s);
    } else if (key == "bolt_agent") {
      SKV_DEBUG(kLogTarget, "client bolt_agent: {}", debug_text(value));
    } else if (key == "notifications_minimum_severity") {
      if (const std::string* s = value.as_string()) {
        // Sets both the value in force and the session's default. RESET and the end of a
        // transaction go back to the default, after a BEGIN or RUN has set its own.
        min_severity_ = session_min_severity_ = severity_of(*s);
        SKV_DEBUG(kLogTarget, "notification min severity: {}", *s);
      }
    } else if (key == "notifications_disabled_categories" ||
               key == "notifications_disabled_classifications") {
      if (const BoltList* list = value.as_list()) {
        session_disabled_categories_ = category_list(*list);
        disabled_categories_ = session_disabled_categories_;
        SKV_DEBUG(kLogTarget, "disabled notification categories: {}", debug_list(disabled_categories_));
      }
    } else {
      // An extra the server does not know is logged and passed over, so a client that sends newer
      // keys can still connect.
      SKV_DEBUG(kLogTarget, "ignoring unknown HELLO extra: {}", key);
    }
  }
  BoltMap meta;
  meta.emplace_back("server", std::string(kServerAgent));
  meta.emplace_back("connection_id", settings_.connection_id);
  meta.emplace_back("hints", BoltMap{{"connection.recv_timeout_seconds", BoltValue(kRecvTimeoutHint)}});
  meta.emplace_back("patch_bolt", BoltList{});
  return wire::BoltResponse::Success{std::move(meta)};
}

wire::BoltResponse BoltSession::handle_logon(wire::BoltMessage::Logon& logon) {
  if (state_ != BoltSessionState::CONNECTED) return refuse("LOGON");
  // The user's record is copied under the read lock; the bcrypt check runs
  // after it is released, so a writer of the catalog never waits a whole
  // hash for it. This runs on the blocking pool, never on an I/O thread.
  std::optional<auth::UserRecord> user;
  std::string tried;
  {
    const std::shared_lock lock(auth_catalog_->mutex);
    // While the catalog has no users, LOGON succeeds without looking at the scheme or credentials,
    // and sets neither a role nor a user name.
    if (auth_catalog_->catalog.empty()) {
      state_ = BoltSessionState::READY;
      return wire::BoltResponse::Success{};
    }
    const BoltValue* scheme_value = first_entry(logon.auth, "scheme");
    const std::string* scheme = scheme_value != nullptr ? scheme_value->as_string() : nullptr;
    // A scheme that is missing or is not a string is treated like "none", and refused with
    // "authentication required".
    const std::string_view scheme_text = scheme != nullptr ? std::string_view(*scheme) : "none";
    if (scheme_text == "none") return fail(statement::status_codes::kUnauthorized, "authentication required");
    if (scheme_text != "basic")
      return fail(statement::status_codes::kUnauthorized,
                  fmt::format("unsupported auth scheme: {}", scheme_text));
    const BoltValue* principal = first_entry(logon.auth, "principal");
    const std::string* name = principal != nullptr ? principal->as_string() : nullptr;
    if (name != nullptr) tried = *name;
    // The record is copied into `user` because the pointer found is into the catalog, which may
    // change once the lock is released.
    if (const auth::UserRecord* found = auth_catalog_->catalog.find_by_name(name ? *name : std::string()))
      user = *found;
  }
  const BoltValue* credentials_value = first_entry(logon.auth, "credentials");
  const std::string* credentials = credentials_value != nullptr ? credentials_value->as_string() : nullptr;
  const std::string_view password = credentials != nullptr ? std::string_view(*credentials) : "";
  // Stays false when no such user was found: verify_without_user is still called with the
  // password, but its result does not count. An unknown name and a wrong password therefore end in
  // the same refusal.
  bool matches = false;
  if (user)
    matches = auth::password_matches(password, user->password_hash);
  else
    auth::verify_without_user(password);
  // The callback hears of both outcomes, so it has to come before the early return for a failed
  // sign-in.
  if (settings_.on_sign_in) settings_.on_sign_in(matches);
  if (!matches) return refuse_sign_in(tried);
  // A match is only possible when a user was found, so `user` holds a value from here on.
  role_ = static_cast<uint8_t>(user->role);
  user_name_ = std::move(user->name);
  state_ = BoltSessionState::READY;
  return wire::BoltResponse::Success{};
}

// Looks through FAILED to the state before it: a session that failed while streaming still counts
// as signed in, one whose LOGON failed does not.
bool BoltSession::signed_in() const {
  const BoltSessionState state = state_ == BoltSessionState::FAILED ? state_before_failure_ : state_;
  return state != BoltSessionState::CONNECTED;
}

// The log gets the name and the peer's address, while the client gets one text that does not say
// whether the name or the password was wrong. The session ends up in FAILED, so a RESET must come
// before another LOGON.
wire::BoltResponse BoltSession::refuse_sign_in(std::string_view name) {
  // The name as sent, quoted and cut short (a client chooses it); never the
  // password.
  constexpr size_t kShownName = 128;
  SKV_WARN(kLogTarget, "failed sign-in of user {}{} from {}",
           core::format::debug_string(name.substr(0, kShownName)), name.size() > kShownName ? "..." : "",
           settings_.peer_address);
  return fail(statement::status_codes::kUnauthorized, "invalid principal or credentials");
}

// Taken in any state but FAILED, where dispatch ignores it. The work goes first, an uncommitted
// transaction with it, so nothing begun under the old user is left when the role and name are
// cleared.
wire::BoltResponse BoltSession::handle_logoff() {
  drop_work();
  role_ = kNoRole;
  user_name_.reset();
  state_ = BoltSessionState::CONNECTED;
  return wire::BoltResponse::Success{};
}

void BoltSession::drop_work() {
  // The results first: a transaction's open reads read through it.
  pending_results_.clear();
  open_transaction_.reset();
  // Numbering starts over. A last_qid_ of -1 means there is no result, so a PULL that names no qid
  // finds nothing. The state is left to the caller, which has to set it next.
  next_qid_ = 0;
  last_qid_ = -1;
  transaction_timeout_.reset();
  impersonated_role_.reset();
  expired_.reset();
}

// --- RESET, ROUTE, TELEMETRY

wire::BoltResponse BoltSession::handle_reset() {
  drop_work();
  read_access_mode_ = false;
  min_severity_ = session_min_severity_;
  disabled_categories_ = session_disabled_categories_;
  // A failed LOGON has to lead back to CONNECTED: going to READY from there would let a client
  // skip sign-in by sending RESET. A failure in a later state leads to READY.
  const bool unauthenticated =
      state_ == BoltSessionState::CONNECTED ||
      (state_ == BoltSessionState::FAILED && state_before_failure_ == BoltSessionState::CONNECTED);
  state_ = unauthenticated ? BoltSessionState::CONNECTED : BoltSessionState::READY;
  return wire::BoltResponse::Success{};
}

wire::BoltResponse BoltSession::handle_route(wire::BoltMessage::Route& route) {
  if (!route.routing.empty()) SKV_DEBUG(kLogTarget, "ROUTE routing context: {}", debug_text(route.routing));
  if (!route.bookmarks.empty()) SKV_DEBUG(kLogTarget, "ROUTE bookmarks: {}", debug_list(route.bookmarks));
  // Like a request, a ROUTE without a database asks for the default one.
  std::string name = registry_->default_name();
  if (route.db && !route.db->empty()) {
    // The alias is resolved just to see whether the database exists; the table then carries the
    // name as the client sent it. An unknown name is answered with failure(), so the session can
    // go on.
    if (registry_->find(registry_->resolve_alias(*route.db)) == nullptr)
      return failure(statement::status_codes::kDatabaseNotFound,
                     fmt::format("database '{}' not found", *route.db));
    name = *route.db;
  }
  const auto servers = [&] {
    BoltList list;
    // One server fills all three roles, so the same advertised address is listed for writing,
    // reading and routing.
    for (const char* role : {"WRITE", "READ", "ROUTE"})
      list.emplace_back(BoltMap{{"role", role}, {"addresses", BoltList{settings_.advertised_address}}});
    return list;
  };
  BoltMap table;
  table.emplace_back("ttl", kRouteTtlSeconds);
  table.emplace_back("db", name);
  table.emplace_back("servers", servers());
  // Current drivers read the table under "rt"; the flat keys stay for the
  // clients that read those.
  BoltMap meta = table;
  meta.emplace_back("rt", std::move(table));
  return wire::BoltResponse::Success{std::move(meta)};
}

wire::BoltResponse BoltSession::handle_telemetry(const wire::BoltMessage::Telemetry& telemetry) {
  SKV_DEBUG(kLogTarget, "telemetry api: {}", telemetry.api);
  return wire::BoltResponse::Success{};
}

// --- Explicit transactions

wire::BoltResponse BoltSession::handle_begin(wire::BoltMessage::Begin& begin) {
  if (state_ != BoltSessionState::READY) return refuse("BEGIN");
  // Without a "db" extra a transaction starts on the default database, not on the one an earlier
  // request switched to. This has to come before apply_extras, which may then switch away from it.
  use_default_database();
  std::optional<wire::BoltResponse> refused;
  apply_extras(ExtrasOf::Begin, begin.extra, refused);
  if (refused) return std::move(*refused);
  if (std::optional<wire::BoltResponse> detached = check_attached()) {
    // No transaction opens to own the timeout, the role and the mode that the extras have just
    // set, so they are undone here and do not leak into later requests.
    clear_transaction_settings();
    return std::move(*detached);
  }
  // The transaction's snapshot comes with its first statement
  // (start_transaction), not here.
  open_transaction_ = OpenTransaction{nullptr, database_};
  // The client's timeout counts from BEGIN, although the snapshot is taken later; a pause before
  // the first statement uses it up too.
  transaction_begun_ = std::chrono::steady_clock::now();
  state_ = BoltSessionState::TX_READY;
  return wire::BoltResponse::Success{};
}

wire::BoltResponse BoltSession::handle_commit() {
  if (!in_transaction_state()) return refuse("COMMIT");
  if (std::optional<wire::BoltResponse> detached = check_attached()) return std::move(*detached);
  // Results the client has not pulled are lost at COMMIT. They have to go before the graph is
  // committed, because a waiting or paused read still reads through it.
  pending_results_.clear();
  clear_transaction_settings();
  // Moved into a local, so the session is back in READY whether or not the commit succeeds and the
  // transaction ends with this function. If the commit fails, FAILED is entered from READY.
  OpenTransaction open = std::move(*open_transaction_);
  open_transaction_.reset();
  state_ = BoltSessionState::READY;
  if (!open.graph) {
    // No statement ran: nothing to publish, and the last commit is what it saw.
    last_bookmark_ =
        format_bookmark(core::tx::HybridTimestamp::from_packed(open.database->tx_manager->last_commit()));
    return wire::BoltResponse::Success{BoltMap{{"bookmark", *last_bookmark_}, {"db", database_name_}}};
  }
  // Asked before commit ends the transaction. A transaction that only read gets a bookmark too,
  // but does not mark the database dirty.
  const bool wrote = open.graph->writing();
  auto stamp = open.graph->commit();
  if (!stamp) return fail_engine(cypher::QueryError(std::move(stamp).error()));
  last_bookmark_ = format_bookmark(*stamp);
  if (wrote) open.database->dirty = true;
  return wire::BoltResponse::Success{BoltMap{{"bookmark", *last_bookmark_}, {"db", database_name_}}};
}

wire::BoltResponse BoltSession::handle_rollback() {
  if (!in_transaction_state()) return refuse("ROLLBACK");
  pending_results_.clear();
  open_transaction_.reset();
  clear_transaction_settings();
  state_ = BoltSessionState::READY;
  return wire::BoltResponse::Success{};
}

// Undoes what the extras of a BEGIN set, bringing the notification filters back to the session's
// defaults from HELLO. Needed on each way out of a transaction that leads back to READY.
void BoltSession::clear_transaction_settings() {
  transaction_timeout_.reset();
  impersonated_role_.reset();
  read_access_mode_ = false;
  min_severity_ = session_min_severity_;
  disabled_categories_ = session_disabled_categories_;
}

// The longest wait to begin a read or a write. WRITER_WAIT applies only when neither the client
// nor the server has set a limit; in a transaction with a 500 ms timeout of which 200 ms are gone,
// the wait is at most 300 ms.
std::chrono::nanoseconds BoltSession::wait_limit() const { return read_limit().value_or(WRITER_WAIT); }

// Takes over a transaction begun elsewhere as if BEGIN had been sent here just now. The session
// must be READY. Both clocks start again, so time spent before the hand-over counts neither
// against the timeout nor as idle.
void BoltSession::adopt_transaction(OpenTransaction transaction,
                                    std::optional<std::chrono::nanoseconds> timeout) {
  VERIFY(state_ == BoltSessionState::READY);
  open_transaction_ = std::move(transaction);
  transaction_timeout_ = timeout;
  transaction_begun_ = idle_since_ = std::chrono::steady_clock::now();
  state_ = BoltSessionState::TX_READY;
}

// False once the session has FAILED, even though open_transaction_ may still be held until RESET
// drops it.
bool BoltSession::in_transaction_state() const {
  return state_ == BoltSessionState::TX_READY || state_ == BoltSessionState::TX_STREAMING;
}

// Brings a request outside a transaction back to the default database and to the user's own role.
// If the registry does not find the default, the current database stays; name and entry change
// together, so they cannot disagree.
void BoltSession::use_default_database() {
  impersonated_role_.reset();
  std::string name = registry_->default_name();
  if (name == database_name_) return;
  std::shared_ptr<registry::DatabaseEntry> found = registry_->find(name);
  if (found == nullptr) return;
  database_name_ = std::move(name);
  database_ = std::move(found);
}

// Checks the role of the signed-in user, not an impersonated one. Only the role is taken on:
// user_name_ does not change, so transaction slots are still counted against the user who signed
// in. The catalog's lock covers just the lookup.
std::optional<wire::BoltResponse> BoltSession::impersonate(const std::string& user) {
  if (role_ != static_cast<uint8_t>(auth::Role::ADMIN))
    return fail(statement::status_codes::kForbidden, "impersonation requires the admin role");
  std::optional<uint8_t> role;
  {
    const std::shared_lock lock(auth_catalog_->mutex);
    if (const auth::UserRecord* found = auth_catalog_->catalog.find_by_name(user))
      role = static_cast<uint8_t>(found->role);
  }
  if (!role)
    return fail(statement::status_codes::kForbidden,
                fmt::format("cannot impersonate user '{}': no such user", user));
  impersonated_role_ = role;
  return std::nullopt;
}

std::optional<wire::BoltResponse> BoltSession::check_database_switch(const BoltValue& value) {
  const std::string* requested = value.as_string();
  // A value that is not a string, one that resolves to nothing, or the database already in use
  // changes nothing. Naming the current database inside a transaction is therefore allowed, while
  // a real switch there is refused.
  if (requested == nullptr) return std::nullopt;
  std::string resolved = registry_->resolve_alias(*requested);
  if (resolved.empty() || resolved == database_name_) return std::nullopt;
  if (in_transaction_state())
    return fail(statement::status_codes::kForbiddenDueToTransactionType,
                "cannot switch databases within an open transaction");
  std::shared_ptr<registry::DatabaseEntry> found = registry_->find(resolved);
  if (found == nullptr)
    return fail(statement::status_codes::kDatabaseNotFound,
                fmt::format("database '{}' not found", *requested));
  // Changed only once the entry was found, so a refused switch leaves the session where it was.
  // The resolved name is kept, not the alias the client sent.
  database_name_ = std::move(resolved);
  database_ = std::move(found);
  return std::nullopt;
}

// --- RUN

std::optional<auth::Role> BoltSession::user_role() const {
  // An impersonated role takes the place of the user's own. No value means nobody has a role, as
  // when the catalog was empty at LOGON.
  const uint8_t role = impersonated_role_.value_or(role_);
  return role == kNoRole ? std::nullopt : std::optional<auth::Role>(static_cast<auth::Role>(role));
}

std::optional<wire::BoltResponse> BoltSession::own_statement(statement::Recognised& recognised) {
  // Privileges are checked for ordinary queries too, and before the error of a statement that did
  // not parse. An empty answer tells handle_run that the query is the engine's to run.
  if (const std::optional<std::string_view> refusal = statement::privilege_refusal(recognised, user_role()))
    return fail(statement::status_codes::kForbidden, *refusal);
  if (!recognised.own) return std::nullopt;
  if (!*recognised.own) return fail(recognised.own->error().code, recognised.own->error().message);
  return std::visit(core::util::Overloaded{
                        [&](statement::UserStatement& user) -> wire::BoltResponse {
                          return run_user_statement(std::move(user));
                        },
                        [&](statement::DatabaseStatement& database) -> wire::BoltResponse {
                          return run_database_statement(database);
                        },
                        [&](statement::SchemaInfo info) -> wire::BoltResponse {
                          statement::StatementRows rows;
                          {
                            // The committed snapshot, never the live store: a writer may be
                            // changing it, and an open transaction's own schema is not shown.
                            auto tx = database_->tx_manager->begin_read_within(wait_limit());
                            if (!tx)
                              return fail(statement::status_codes::kDatabaseError, tx.error().message());
                            // The rows are collected while the snapshot is held; it ends with this
                            // block, before the result is staged to wait for the client.
                            rows = info == statement::SchemaInfo::Indexes ? statement::index_info(*tx)
                                                                          : statement::constraint_info(*tx);
                          }
                          return stage_rows(std::move(rows));
                        }},
                    **recognised.own);
}

void BoltSession::attach_notifications(BoltMap& summary) {
  if (pending_notifications_.empty()) return;
  BoltList list;
  list.reserve(pending_notifications_.size());
  for (const notification::Notification& n : pending_notifications_)
    list.emplace_back(notification_map(n.code, n.title, n.description,
                                       notification::severity_text(n.severity), n.category, std::nullopt,
                                       version_.major, version_.minor));
  // Cleared as they are handed over, so a later result's summary does not repeat them.
  pending_notifications_.clear();
  summary.emplace_back("notifications", std::move(list));
}

wire::BoltResponse BoltSession::run_user_statement(statement::UserStatement statement) {
  // Changes are written to the catalog's file only when the session has one.
  const auth::CatalogTarget target{*auth_catalog_, settings_.auth_catalog_path ? registry_.get() : nullptr};
  // A change the catalog refused takes the statement's own code; one that
  // could not be stored was undone, and is a storage failure.
  const auto failed = [&](std::string_view refused_code, auth::UserChangeError error) {
    return fail(error.kind == auth::UserChangeError::Kind::Refused ? refused_code
                                                                   : statement::status_codes::kDatabaseError,
                error.message);
  };
  // The result of a statement that changes users: no columns and no rows, but it is still staged
  // so that the client can PULL it like any other.
  const statement::StatementRows changed{{}, {}};
  return std::visit(
      core::util::Overloaded{
          [&](const statement::ShowUsers&) {
            statement::StatementRows rows{{"user", "role"}, {}};
            const std::shared_lock lock(auth_catalog_->mutex);
            for (auto& [name, user_role] : auth_catalog_->catalog.list_users())
              rows.rows.push_back(
                  cypher::executor::Record{cypher::CypherValue(std::move(name)),
                                           cypher::CypherValue(std::string(auth::role_name(user_role)))});
            return stage_rows(std::move(rows));
          },
          [&](const statement::CreateUser& create) {
            if (!auth::valid_user_name(create.name))
              return fail(statement::status_codes::kSyntaxError,
                          fmt::format("invalid user name '{}'", create.name));
            auto r = auth::create_user(target, create.name, create.password, create.role);
            if (!r) return failed(statement::status_codes::kUserAlreadyExists, std::move(r.error()));
            return stage_rows(changed, cypher::executor::QueryType::Schema);
          },
          [&](const statement::AlterUser& alter) {
            auto r = auth::update_user(target, alter.name, alter.password, alter.role);
            if (!r) return failed(statement::status_codes::kUserNotFound, std::move(r.error()));
            return stage_rows(changed, cypher::executor::QueryType::Schema);
          },
          [&](const statement::DropUser& drop) {
            // user_name_ has no value when LOGON was accepted without users, and then it equals no
            // name.
            if (user_name_ == drop.name)
              return fail(statement::status_codes::kForbidden, "cannot drop the currently logged-in user");
            auto r = auth::remove_user(target, drop.name);
            if (!r) return failed(statement::status_codes::kUserNotFound, std::move(r.error()));
            return stage_rows(changed, cypher::executor::QueryType::Schema);
          },
      },
      statement);
}

// Makes a ready set of rows look like a query's result, so PULL and DISCARD need no special case
// for statements the session answers itself. Nothing is left to execute, hence a t_first of zero
// and a result that is not deferred.
wire::BoltResponse BoltSession::stage_rows(statement::StatementRows rows, cypher::executor::QueryType type) {
  PendingResult result;
  result.body = MaterialisedBody{std::move(rows.rows), 0};
  result.started = std::chrono::steady_clock::now();
  result.query_type = type;
  result.database_name = database_name_;
  return stage(std::move(result), std::move(rows.fields), std::chrono::nanoseconds(0), /*deferred=*/false);
}

std::optional<std::chrono::nanoseconds> BoltSession::query_deadline() const {
  // The client's timeout wins over the server's setting even when it is longer: 60 s from the
  // client and 30 s from the server gives 60 s.
  if (transaction_timeout_) return transaction_timeout_;
  if (settings_.query_timeout) return std::chrono::nanoseconds(*settings_.query_timeout);
  return std::nullopt;
}

// Goes through the extras in the order sent and stops at the first one refused, leaving those
// already applied in force; the caller has to look at `refused`. Values of the wrong type are
// passed over without an error.
void BoltSession::apply_extras(ExtrasOf of, const BoltMap& extras,
                               std::optional<wire::BoltResponse>& refused) {
  // BEGIN and RUN take the same extras; their log lines tell which one set
  // them. BEGIN is only taken in READY, so the state checks are RUN's.
  const bool run = of == ExtrasOf::Run;
  for (const auto& [key, value] : extras) {
    if (key == "db") {
      if (value.as_string() == nullptr) continue;
      refused = check_database_switch(value);
      if (refused) return;
    } else if (key == "mode") {
      const std::string* mode = value.as_string();
      // Inside a transaction the mode that BEGIN set holds, so one sent with RUN is passed over.
      // In READY, "r" means read access and any other string means write access.
      if (mode == nullptr || state_ != BoltSessionState::READY) continue;
      read_access_mode_ = *mode == "r";
      SKV_DEBUG(kLogTarget, "{}: {}", run ? "auto-commit access mode" : "transaction mode", *mode);
    } else if (key == "imp_user") {
      const std::string* s = value.as_string();
      // Inside a transaction the role BEGIN settled holds.
      if (s == nullptr || (run && in_transaction_state())) continue;
      SKV_DEBUG(kLogTarget, "impersonating user: {}", *s);
      refused = impersonate(*s);
      if (refused) return;
    } else if (key == "bookmarks") {
      if (const BoltList* list = value.as_list())
        for (const BoltValue& item : *list)
          if (const std::string* s = item.as_string())
            check_bookmark(*s, database_->tx_manager->last_commit());
    } else if (key == "tx_timeout") {
      const int64_t* ms = value.as_int();
      // Zero and negative values are ignored, which leaves no client limit in force. In a
      // transaction the limit from BEGIN stands, whatever a RUN sends.
      if (ms == nullptr || *ms < 1 || state_ != BoltSessionState::READY) continue;
      transaction_timeout_ = lib::bounded_time_limit(static_cast<uint64_t>(*ms));
    } else if (key == "tx_metadata") {
      SKV_DEBUG(kLogTarget, "tx_metadata: {}", debug_text(value));
    } else if (key == "notifications_minimum_severity") {
      if (const std::string* s = value.as_string()) {
        // Only the value in force changes, not the session's default: RUN puts back the old one
        // when it returns, and the end of a transaction goes back to the default.
        min_severity_ = severity_of(*s);
        SKV_DEBUG(kLogTarget, "per-{} notification min severity: {}", run ? "query" : "tx", *s);
      }
    } else if (key == "notifications_disabled_categories" ||
               key == "notifications_disabled_classifications") {
      if (const BoltList* list = value.as_list()) {
        disabled_categories_ = category_list(*list);
        SKV_DEBUG(kLogTarget, "per-{} disabled notification categories: {}", run ? "query" : "tx",
                  debug_list(disabled_categories_));
      }
    } else {
      SKV_DEBUG(kLogTarget, "ignoring unknown {} extra: {}", run ? "RUN" : "BEGIN", key);
    }
  }
}

wire::BoltResponse BoltSession::handle_run(wire::BoltMessage::Run& run) {
  // The other states are all taken: a RUN while results are still streaming adds another result
  // with its own qid.
  if (state_ == BoltSessionState::CONNECTED) return refuse("RUN");
  // Notification overrides hold for this request only.
  const uint8_t kept_severity = min_severity_;
  std::vector<std::string> kept_categories = disabled_categories_;
  // Puts the overrides back on every return below, failures included. Inside a transaction that
  // means the values BEGIN set. kept_categories is declared before it and so outlives it, which
  // the reference needs.
  struct Restore {
    BoltSession& s;
    uint8_t severity;
    std::vector<std::string>& categories;
    ~Restore() {
      s.min_severity_ = severity;
      s.disabled_categories_ = std::move(categories);
    }
  } restore{*this, kept_severity, kept_categories};

  if (!in_transaction_state()) use_default_database();
  // An auto-commit query's timeout is its own: one an earlier RUN of the
  // connection sent does not hold for this one.
  if (state_ == BoltSessionState::READY) transaction_timeout_.reset();
  std::optional<wire::BoltResponse> refused;
  apply_extras(ExtrasOf::Run, run.extra, refused);
  if (refused) return std::move(*refused);
  if (std::optional<wire::BoltResponse> detached = check_attached()) return std::move(*detached);

  // Statements the session answers itself are taken out here, before parameters are converted or a
  // plan is made.
  statement::Recognised recognised = statement::recognise(run.query);
  if (std::optional<wire::BoltResponse> own = own_statement(recognised)) return std::move(*own);

  // The words still refuse a write in read access mode or on a read-only
  // database, even one inside a literal; the transaction follows the plan.
  if (lib::is_write_query(run.query))
    if (std::optional<wire::BoltResponse> refused = refuse_write()) return std::move(*refused);

  cypher::ValueMap params;
  for (const auto& [name, value] : run.parameters) {
    auto converted = values::from_bolt_value(value);
    if (!converted) return fail(statement::status_codes::kTypeError, converted.error().message());
    // If a parameter name comes twice, the later value wins.
    params.insert_or_assign(name, std::move(*converted));
  }

  if (min_severity_ == kSeverityOff) {
    // Notices from an earlier query that were never delivered are dropped, so that they do not end
    // up in this query's summary.
    pending_notifications_.clear();
  } else {
    // The name table through a view that keeps the store alive, even if the
    // database is replaced or dropped meanwhile.
    const core::tx::UnregisteredReadView view = database_->tx_manager->unregistered_view();
    pending_notifications_ = notification::collect(run.query, disabled_categories_, view.interner());
  }

  // The statement's clock starts here, after the extras, the parameters and the notifications. The
  // limits, t_first and the slow query check leave that work out.
  const auto started = std::chrono::steady_clock::now();
  return prepare_and_run(run.query, std::move(params), started);
}

// Asked twice for a query: in handle_run by its words, then in prepare_and_run by its plan, which
// catches a write the words did not show.
std::optional<wire::BoltResponse> BoltSession::refuse_write() {
  if (read_access_mode_)
    return fail(statement::status_codes::kAccessMode, "writing in read access mode not allowed");
  if (database_->read_only.load())
    return fail(statement::status_codes::kAccessMode,
                fmt::format("database '{}' is read-only", database_name_));
  return std::nullopt;
}

namespace {

// What a result keeps for a later PULL is charged from this size on.
constexpr uint64_t kUnchargedHeldBytes = 65'536;

// A charge of `bytes` kept by a result while it waits for the client, to a
// budget of a query's size that counts with all queries' memory; none when
// they are few. The query's own charge is given back when it ends.
cypher::QueryExpected<std::unique_ptr<cypher::frame::MemoryBudget>> charge_held(uint64_t bytes) {
  // A null budget means that nothing was charged, and is not an error: 65,535 bytes pass free,
  // 65,536 are charged. A charge that is refused goes back to the caller as the query's error.
  if (bytes < kUnchargedHeldBytes) return nullptr;
  auto held = std::make_unique<cypher::frame::MemoryBudget>(cypher::frame::query_memory_budget());
  TRY(held->charge(bytes));
  return held;
}

// The parameters of a query that runs at a later PULL.
cypher::QueryExpected<std::unique_ptr<cypher::frame::MemoryBudget>> charge_held_parameters(
    const cypher::ValueMap& params) {
  // Counts capacity and not length, as that is the memory held. Added up are the size of the pair,
  // the name's buffer and what the value keeps on the heap.
  uint64_t bytes = 0;
  for (const auto& [name, value] : params)
    bytes += sizeof(std::pair<std::string, cypher::CypherValue>) + name.capacity() +
             cypher::frame::value_heap_bytes(value);
  return charge_held(bytes);
}

// The rows of a query that ran in RUN, kept until pulled.
cypher::QueryExpected<std::unique_ptr<cypher::frame::MemoryBudget>> charge_held_rows(
    const std::vector<cypher::executor::Record>& rows) {
  // Unused capacity counts as well: a vector with room for 4 rows that holds 3 is charged for 4
  // records.
  uint64_t bytes = rows.capacity() * sizeof(cypher::executor::Record);
  for (const cypher::executor::Record& row : rows) {
    bytes += row.capacity() * sizeof(cypher::CypherValue);
    for (const cypher::CypherValue& value : row) bytes += cypher::frame::value_heap_bytes(value);
  }
  return charge_held(bytes);
}

// The pending result of a planned query, its body still to be set.
PendingResult planned_result(const cypher::executor::PreparedQuery& prepared,
                             std::chrono::steady_clock::time_point started,
                             const std::string& database_name) {
  PendingResult result;
  result.parsing_time = prepared.parse_time;
  result.planning_time = prepared.plan_time;
  result.started = started;
  result.query_type = prepared.query_type;
  result.database_name = database_name;
  return result;
}

}  // namespace

wire::BoltResponse BoltSession::prepare_and_run(const std::string& query, cypher::ValueMap params,
                                                std::chrono::steady_clock::time_point started) {
  // Kept for fail_classified, which measures from here when a deadline is hit outside a
  // transaction.
  statement_started_ = started;
  const bool in_tx = in_transaction_state();
  // Held until RUN answers, so the database's store outlives the planning
  // even when the database is dropped meanwhile.
  const std::shared_ptr<registry::DatabaseEntry> database = database_;
  auto prepared = [&] {
    const core::tx::UnregisteredReadView view = database->tx_manager->unregistered_view();
    // A transaction that has begun plans against its own graph (its
    // snapshot and its own writes), without the cache, whose plans follow
    // the live store; before its first statement against the database's
    // view, as the plan decides whether it begins as the writer.
    const bool own_graph = in_tx && open_transaction_->graph;
    const core::graph::GraphAccess& graph =
        own_graph ? static_cast<const core::graph::GraphAccess&>(*open_transaction_->graph) : view;
    // Planning runs under the limit too. In a transaction with a timeout that is the time left of
    // it, otherwise the full query limit.
    const lib::DeadlineScope deadline(in_tx ? read_limit() : query_deadline());
    return statement::prepare(
        statement::PlanTarget{graph, view.index_version(), in_tx ? nullptr : database->plan_cache.get()},
        query, std::move(params), user_role());
  }();
  if (!prepared) {
    if (auto* role = std::get_if<statement::RoleRefusal>(&prepared.error()))
      return fail(statement::status_codes::kForbidden, role->message);
    if (in_tx) {
      if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time()))
        return std::move(*timed_out);
    }
    return fail_engine(std::get<cypher::QueryError>(std::move(prepared).error()));
  }
  // Anything but Read is handled as a write. The access comes from the plan, which is why planning
  // has to come before the transaction begins.
  const bool reads = prepared->access == statement::Access::Read;
  if (!reads)
    if (std::optional<wire::BoltResponse> refused = refuse_write()) return std::move(*refused);
  if (in_tx) {
    if (std::optional<wire::BoltResponse> refused = start_transaction(/*writes=*/!reads))
      return std::move(*refused);
    // The first statement was planned before its transaction had a snapshot, so the plan may not
    // fit what the transaction sees. It is checked against the graph before it is used.
    if (auto replanned =
            statement::replan_if_stale(*prepared, *database->tx_manager, *open_transaction_->graph);
        !replanned)
      return fail_engine(std::move(replanned).error());
  }
  // EXPLAIN and PROFILE inside a transaction answer at RUN.
  if (!reads || (in_tx && prepared->query.mode != cypher::parser::ExplainMode::Normal))
    return run_immediate(query, std::move(*prepared), started);

  PendingResult result = planned_result(prepared->query, started, database_name_);
  std::vector<std::string> fields = std::move(prepared->fields);
  // EXPLAIN does not run the query, so its parameters are not kept for a later PULL and are not
  // charged.
  if (prepared->query.mode != cypher::parser::ExplainMode::Explain) {
    auto held = charge_held_parameters(prepared->params);
    if (!held) return fail_engine(std::move(held).error());
    result.held = std::move(*held);
  }
  if (in_tx) {
    if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time()))
      return std::move(*timed_out);
    // The graph is a plain pointer into open_transaction_, with no ownership. This is why COMMIT,
    // ROLLBACK, expiry and drop_work clear pending_results_ before they let go of the transaction.
    result.body = PreparedBody{std::move(prepared->query), std::move(prepared->params),
                               open_transaction_->database, open_transaction_->graph.get()};
    return stage(std::move(result), std::move(fields), since(started), /*deferred=*/true);
  }
  if (prepared->query.mode == cypher::parser::ExplainMode::Explain) {
    result.plan_description = cypher::executor::describe_plan(prepared->query.plan);
    // Reached outside a transaction only. The empty body gives a PULL no rows, and also tells
    // stage() to send the plan with RUN's answer.
    result.body = MaterialisedBody{};
  } else {
    // Described before the plan is moved into the body on the next step.
    if (prepared->query.mode == cypher::parser::ExplainMode::Profile)
      result.plan_description = cypher::executor::describe_plan(prepared->query.plan);
    // The body shares ownership of the database, so the PULL reads from it even if the session has
    // switched to another one since.
    result.body = PreparedBody{std::move(prepared->query), std::move(prepared->params), database};
  }
  return stage(std::move(result), std::move(fields), since(started), /*deferred=*/true);
}

std::optional<wire::BoltResponse> BoltSession::start_transaction(bool writes) {
  // Only the first statement begins the transaction, and its access decides whether it begins as
  // the writer. Later statements return here.
  if (open_transaction_->graph) return std::nullopt;
  registry::DatabaseEntry& database = *open_transaction_->database;
  // Refused at once past the share of the reader slots explicit
  // transactions may hold, so that auto-commit reads always find one.
  auto slot = database.transaction_slots->take(user_name_);
  if (!slot)
    return fail(statement::status_codes::kMaximumTransactionLimitReached,
                lib::transaction_slots_refusal(slot.error(), database_name_, user_name_));
  const std::shared_ptr<core::tx::TxManager>& manager = database.tx_manager;
  auto tx = writes ? core::tx::ExplicitTx::begin_writing(manager, wait_limit())
                   : core::tx::ExplicitTx::begin(manager, wait_limit());
  // The slot is still a local here, so a failed begin gives it back on return. A writer's error
  // goes through the classification of engine errors; a reader's is told as a database error.
  if (!tx) {
    if (writes) return fail_engine(cypher::QueryError(std::move(tx).error()));
    return fail(statement::status_codes::kDatabaseError, tx.error().message());
  }
  open_transaction_->graph = std::move(*tx);
  open_transaction_->slot = std::move(*slot);
  return std::nullopt;
}

// Runs the transaction's unfinished reads to their end before another statement executes at RUN.
// They share one graph with it, so a read left waiting would otherwise see the changes of a write
// that came after it.
std::optional<wire::BoltResponse> BoltSession::settle_transaction_reads() {
  std::vector<uint64_t> open;
  for (const auto& [qid, result] : pending_results_)
    if (std::holds_alternative<PreparedBody>(result.body) ||
        std::holds_alternative<StreamingBody>(result.body))
      open.push_back(qid);
  // In the order they were RUN, so that the first failure told is the
  // earliest query's.
  std::ranges::sort(open);
  for (const uint64_t qid : open) {
    if (auto failed = execute_prepared_result(pending_results_.at(qid))) {
      // The failed result is removed and the session is in FAILED by now; results that come later
      // in the order are left as they are for RESET to drop.
      pending_results_.erase(qid);
      return failed;
    }
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> BoltSession::read_limit() const {
  // What is left of the timeout, not less than zero: with a limit of 500 ms and 620 ms gone it is
  // 0, not -120. Outside a transaction the full query limit applies.
  if (open_transaction_ && transaction_timeout_)
    return std::max(std::chrono::nanoseconds(0), *transaction_timeout_ - transaction_time());
  return query_deadline();
}

std::optional<wire::BoltResponse> BoltSession::transaction_timed_out(std::chrono::nanoseconds measured) {
  // Reaching the limit exactly still passes: with a limit of 500 ms, 500 ms gives no failure and
  // anything longer does.
  if (!transaction_timeout_ || measured <= *transaction_timeout_) return std::nullopt;
  return fail(statement::status_codes::kTransactionTimedOut,
              fmt::format("transaction timed out after {}ms (limit: {}ms)", bolt_summary::whole_ms(measured),
                          bolt_summary::whole_ms(*transaction_timeout_)));
}

// Executes at RUN what cannot wait for a PULL: writes, and EXPLAIN or PROFILE inside a
// transaction. A write in a transaction is left for COMMIT to publish; an auto-commit one begins,
// executes and commits in here.
wire::BoltResponse BoltSession::run_immediate(const std::string& query, statement::PreparedStatement prepared,
                                              std::chrono::steady_clock::time_point started) {
  const bool in_tx = in_transaction_state();
  if (in_tx)
    if (std::optional<wire::BoltResponse> failed = settle_transaction_reads()) return std::move(*failed);
  cypher::QueryExpected<cypher::executor::QueryResult> outcome;
  std::unique_ptr<cypher::frame::MemoryBudget> held;
  // Rows kept for the client are charged before the write commits, so a
  // write whose answer cannot be held fails whole.
  const auto hold_rows = [&] {
    // A refused charge replaces the outcome by an error. Without an outcome the auto-commit path
    // does not commit, so the write is undone along with its answer.
    if (!outcome) return;
    auto charged = charge_held_rows(outcome->rows);
    if (charged)
      held = std::move(*charged);
    else
      outcome = std::unexpected(std::move(charged).error());
  };
  std::optional<core::tx::HybridTimestamp> committed;
  {
    const lib::DeadlineScope deadline(read_limit());
    if (in_tx) {
      outcome =
          cypher::executor::execute_prepared(*open_transaction_->graph, prepared.query, prepared.params);
      hold_rows();
    } else {
      // An open explicit transaction may hold the writer: wait a bounded
      // time, then fail as a conflict the client may retry.
      auto tx = database_->tx_manager->begin_write_within(wait_limit());
      if (!tx) return fail_engine(cypher::QueryError(std::move(tx).error()));
      if (auto replanned = statement::replan_if_stale(prepared, *database_->tx_manager, *tx); !replanned)
        outcome = std::unexpected(std::move(replanned).error());
      else
        outcome = cypher::executor::execute_prepared(*tx, prepared.query, prepared.params);
      hold_rows();
      // A failed query leaves with its transaction, which applies nothing.
      if (outcome) committed = tx->commit();
    }
  }
  // Includes planning and the wait for the writer, since it counts from the start of the
  // statement. A slow query is logged even if it failed.
  const std::chrono::nanoseconds elapsed = since(started);
  if (auto message = lib::slow_query_message(elapsed, settings_.slow_query_threshold, query))
    SKV_EVENT(logging::Level::Warn, kLogTarget,
              logging::fields("elapsed_ms", bolt_summary::whole_ms(elapsed)), "{}", *message);
  if (committed) {
    database_->dirty = true;
    last_bookmark_ = format_bookmark(*committed);
    // The write is in the database now. Clearing the timeout keeps the check below from telling
    // the client that it timed out, which would make a committed write look undone.
    transaction_timeout_.reset();
    // Counts over the whole session, so the collection runs at the 1000th write, the 2000th and so
    // on. Writes in explicit transactions do not count.
    if (++write_count_ % kWritesPerCollection == 0) {
      database_->tx_manager->collect_versions();
      SKV_DEBUG(kLogTarget, "versions collected after {} auto-commit writes of this session", write_count_);
    }
  }
  if (std::optional<wire::BoltResponse> timed_out =
          transaction_timed_out(in_tx ? transaction_time() : elapsed))
    return std::move(*timed_out);
  if (!outcome) return fail_engine(std::move(outcome).error());

  cypher::executor::QueryResult& r = *outcome;
  // The statistics tell what the query changed, and so which of the database's plans to forget.
  statement::forget_plans_after(*database_, r.stats);
  PendingResult result;
  result.body = MaterialisedBody{std::move(r.rows), 0};
  result.held = std::move(held);
  result.plan_description = std::move(r.plan);
  result.execution_time = elapsed;
  result.stats = r.stats;
  result.started = started;
  result.query_type = r.query_type;
  result.database_name = database_name_;
  return stage(std::move(result), statement::client_columns(prepared, std::move(r.columns)), elapsed,
               /*deferred=*/false);
}

wire::BoltResponse BoltSession::stage(PendingResult result, std::vector<std::string> fields,
                                      std::chrono::nanoseconds t_first, bool deferred) {
  // Numbers go up until drop_work starts them over, so results open at the same time have
  // different qids. The newest becomes the one that a PULL without a qid means.
  const uint64_t qid = next_qid_++;
  last_qid_ = static_cast<int64_t>(qid);
  // Copied out first, because the result is moved into the map before these are used.
  const cypher::executor::QueryType type = result.query_type;
  const auto started = result.started;
  auto [placed, inserted] = pending_results_.insert_or_assign(qid, std::move(result));
  state_ = in_transaction_state() ? BoltSessionState::TX_STREAMING : BoltSessionState::STREAMING;
  if (deferred)
    SKV_EVENT(
        logging::Level::Debug, kLogTarget,
        logging::fields("plan_us",
                        static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(since(started)).count())),
        "run");
  BoltMap meta;
  meta.reserve(6);
  meta.emplace_back("fields", string_list(fields));
  meta.emplace_back("t_first", bolt_summary::whole_ms(t_first));
  meta.emplace_back("type", std::string(cypher::executor::query_type_text(type)));
  meta.emplace_back("qid", static_cast<int64_t>(qid));
  meta.emplace_back("db", database_name_);
  // A deferred PROFILE tells its plan in the summary, after it ran.
  const PendingResult& staged = placed->second;
  // EXPLAIN is staged as deferred but already has a materialised body, so its plan goes out with
  // RUN. A deferred PROFILE still has a prepared body here and has to wait for its run.
  const bool shows_plan = !deferred || std::holds_alternative<MaterialisedBody>(staged.body);
  if (shows_plan && staged.plan_description) {
    auto plan = values::to_bolt_value(*staged.plan_description, version_.major);
    // A plan that cannot be encoded is left out; RUN succeeds without it.
    if (plan) meta.emplace_back("plan", std::move(*plan));
  }
  return wire::BoltResponse::Success{std::move(meta)};
}

// --- PULL and DISCARD

std::optional<wire::BoltResponse> BoltSession::execute_prepared_result(PendingResult& result) {
  // Brings a result to a materialised body whatever it was: a paused read is read to its end, a
  // prepared one is executed, a materialised one is left alone. After an empty return callers may
  // take the MaterialisedBody; after a failure they have to remove the result.
  if (std::holds_alternative<ExpiredBody>(result.body))
    return fail_engine(cypher::frame::query_timeout_error());
  if (auto* streaming = std::get_if<StreamingBody>(&result.body)) {
    // The rest of a paused read, as records, within its deadline.
    std::unique_ptr<DirectStream> stream = std::move(streaming->stream);
    // Copied before result.body is replaced below, since `streaming` points into it and dangles
    // from then on.
    const bool in_transaction = streaming->in_transaction;
    const auto started = std::chrono::steady_clock::now();
    if (streaming->until && started >= *streaming->until) {
      stream.reset();
      result.body = ExpiredBody{};
      return fail_engine(cypher::frame::query_timeout_error());
    }
    auto rows = stream->rest();
    if (in_transaction) {
      if (!rows)
        if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time())) {
          result.body = ExpiredBody{};
          return timed_out;
        }
    }
    if (!rows) {
      result.body = ExpiredBody{};
      return fail_classified(bolt_status::classify_engine_error(std::move(rows).error()));
    }
    // Taken once the rest has been read, as the figures grow with the reading. The stream ends
    // with this block and its reader slot goes back.
    result.stats = stream->stats();
    result.query_type = stream->query_type();
    result.body = MaterialisedBody{std::move(*rows), 0};
    return std::nullopt;
  }
  auto* prepared = std::get_if<PreparedBody>(&result.body);
  if (prepared == nullptr) return std::nullopt;
  // The database the query was RUN against, whatever the session uses now;
  // or the transaction it was RUN in.
  std::optional<core::tx::ReadTx> tx;
  if (prepared->transaction == nullptr) {
    auto begun = prepared->database->tx_manager->begin_read();
    // This is failure() and not fail(): no snapshot could be had, which does not fail the session.
    // Callers tell the two cases apart by looking at state_ afterwards.
    if (!begun) return failure(statement::status_codes::kDatabaseError, begun.error().message());
    tx.emplace(std::move(*begun));
  }
  core::graph::GraphAccess& graph = tx ? static_cast<core::graph::GraphAccess&>(*tx) : *prepared->transaction;
  const auto started = std::chrono::steady_clock::now();
  cypher::QueryExpected<cypher::executor::QueryResult> outcome;
  {
    const lib::DeadlineScope deadline(read_limit());
    outcome = cypher::executor::execute_prepared(graph, prepared->query, prepared->params);
  }
  // Without a read of its own the query ran in the open transaction, so an error may be that
  // transaction's timeout, measured from BEGIN.
  if (!tx) {
    if (!outcome)
      if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time()))
        return timed_out;
  }
  if (!outcome) {
    return fail_engine(std::move(outcome).error());
  }
  result.execution_time = since(started);
  result.stats = outcome->stats;
  result.query_type = outcome->query_type;
  // PROFILE's plan as executed replaces the one described at RUN.
  if (outcome->plan) result.plan_description = std::move(outcome->plan);
  result.body = MaterialisedBody{std::move(outcome->rows), 0};
  return std::nullopt;
}

// The session stops streaming only when its last pending result is gone. The qid may have been
// removed already; the erase then does nothing. Read access mode ends here for auto-commit, while
// in a transaction it stays until the transaction ends. In FAILED the state is left alone.
void BoltSession::finish_result(uint64_t qid) {
  pending_results_.erase(qid);
  if (!pending_results_.empty()) return;
  if (state_ == BoltSessionState::TX_STREAMING) {
    state_ = BoltSessionState::TX_READY;
  } else if (state_ == BoltSessionState::STREAMING) {
    state_ = BoltSessionState::READY;
    read_access_mode_ = false;
  }
}

BoltSession::Target BoltSession::pull_target(const BoltMap& extra) const {
  Target t;
  const BoltValue* n = first_entry(extra, "n");
  // A missing or non-integer "n" means -1, which is all remaining rows. A missing "qid", a
  // non-integer one or -1 means the latest result. With last_qid_ at 3, {"n": 100} gives n 100 and
  // qid 3, while a qid of -2 is marked invalid.
  t.n = n != nullptr && n->as_int() != nullptr ? *n->as_int() : -1;
  const BoltValue* qid = first_entry(extra, "qid");
  t.qid = qid != nullptr && qid->as_int() != nullptr && *qid->as_int() != -1 ? *qid->as_int() : last_qid_;
  t.invalid = qid != nullptr && qid->as_int() != nullptr && *qid->as_int() < -1;
  return t;
}

// Unlike a request in the wrong state, a qid that cannot exist puts the session in FAILED.
wire::BoltResponse BoltSession::refuse_qid(const Target& target) {
  return fail(statement::status_codes::kRequestInvalid, fmt::format("invalid qid '{}'", target.qid));
}

wire::BoltResponse BoltSession::handle_discard(wire::BoltMessage::Discard& discard) {
  if (state_ != BoltSessionState::STREAMING && state_ != BoltSessionState::TX_STREAMING)
    return refuse("DISCARD");
  const Target target = pull_target(discard.extra);
  if (target.invalid) return refuse_qid(target);
  // The negative case is tested first because casting -1 to an unsigned qid would give a huge
  // number. It arises when no result has been staged since the counters were reset.
  const auto it =
      target.qid < 0 ? pending_results_.end() : pending_results_.find(static_cast<uint64_t>(target.qid));
  if (it != pending_results_.end()) {
    if (auto* streaming = std::get_if<StreamingBody>(&it->second.body)) {
      // A paused read passes over the rows discarded; dropping the rest
      // gives its reader slot back.
      DirectStream& stream = *streaming->stream;
      // Past its deadline the read is just stopped: the client asked to drop these rows, so it
      // gets a success and no timeout failure.
      if (streaming->until && std::chrono::steady_clock::now() >= *streaming->until) {
        stream.stop();
      } else if (auto skipped = stream.skip(target.n); !skipped) {
        pending_results_.erase(it);
        return fail_classified(bolt_status::classify_engine_error(std::move(skipped).error()));
      }
      if (stream.paused()) return wire::BoltResponse::Success{BoltMap{{"has_more", true}}};
      // Built before the erase, because the entry owns the stream that the statistics come from.
      BoltMap done = bolt_summary::discard_success(stream.stats());
      pending_results_.erase(it);
      finish_result(static_cast<uint64_t>(target.qid));
      return wire::BoltResponse::Success{std::move(done)};
    }
    // DISCARD of a read that ran out of time succeeds, whereas a PULL of it is told of the
    // timeout.
    if (std::holds_alternative<ExpiredBody>(it->second.body)) {
      pending_results_.erase(it);
      finish_result(static_cast<uint64_t>(target.qid));
      return wire::BoltResponse::Success{BoltMap{{"has_more", false}}};
    }
    if (std::holds_alternative<PreparedBody>(it->second.body)) {
      // Taken out of the map while it runs, so a failure leaves no entry behind; on success it
      // goes back under the same qid.
      PendingResult result = std::move(it->second);
      pending_results_.erase(it);
      // Discarded rows are still computed: the query may fail.
      if (auto failed = execute_prepared_result(result)) {
        // Without a read transaction the result is gone and the session
        // goes on; a failed execution has entered FAILED.
        if (state_ != BoltSessionState::FAILED) finish_result(static_cast<uint64_t>(target.qid));
        return std::move(*failed);
      }
      pending_results_.insert_or_assign(static_cast<uint64_t>(target.qid), std::move(result));
    }
    PendingResult& result = pending_results_.at(static_cast<uint64_t>(target.qid));
    auto& rows = std::get<MaterialisedBody>(result.body);
    const uint64_t count = rows.rows.size();
    // With 10 rows and the cursor at 4, n = 3 moves it to 7 and answers has_more; n = 6 wants
    // exactly 10, which finishes the result.
    if (target.n < 0) {
      rows.cursor = count;
    } else {
      const uint64_t wanted = rows.cursor + static_cast<uint64_t>(target.n);
      rows.cursor = std::min(wanted, count);
      if (wanted < count) return wire::BoltResponse::Success{BoltMap{{"has_more", true}}};
    }
    BoltMap done = bolt_summary::discard_success(result.stats);
    pending_results_.erase(static_cast<uint64_t>(target.qid));
    finish_result(static_cast<uint64_t>(target.qid));
    return wire::BoltResponse::Success{std::move(done)};
  }
  // DISCARD for a qid with no result succeeds with has_more false, where a PULL would fail.
  if (target.qid >= 0) pending_results_.erase(static_cast<uint64_t>(target.qid));
  finish_result(target.qid < 0 ? 0 : static_cast<uint64_t>(target.qid));
  return wire::BoltResponse::Success{BoltMap{{"has_more", false}}};
}

// Answers a PULL with the full list of responses, built in memory. pull() is the other way in,
// which can hand back a stream instead and falls back to this one.
std::vector<wire::BoltResponse> BoltSession::handle_pull(wire::BoltMessage::Pull pull) {
  std::vector<wire::BoltResponse> out;
  if (std::optional<wire::BoltResponse> expired = end_expired_transaction(/*ends_work=*/false))
    out.push_back(std::move(*expired));
  else
    out = serve_pull(std::move(pull));
  idle_since_ = std::chrono::steady_clock::now();
  return out;
}

std::vector<wire::BoltResponse> BoltSession::serve_pull(wire::BoltMessage::Pull pull) {
  std::vector<wire::BoltResponse> out;
  if (state_ == BoltSessionState::FAILED) {
    out.emplace_back(wire::BoltResponse::Ignored{});
    return out;
  }
  if (state_ != BoltSessionState::STREAMING && state_ != BoltSessionState::TX_STREAMING) {
    out.push_back(refuse("PULL"));
    return out;
  }
  const Target target = pull_target(pull.extra);
  if (target.invalid) {
    out.push_back(refuse_qid(target));
    return out;
  }
  const auto it =
      target.qid < 0 ? pending_results_.end() : pending_results_.find(static_cast<uint64_t>(target.qid));
  if (it == pending_results_.end()) {
    out.push_back(fail(statement::status_codes::kRequestInvalid, "no pending result for qid"));
    return out;
  }
  // Copied, because `it` and `result` both dangle once the entry is erased.
  const uint64_t qid = it->first;
  PendingResult& result = it->second;
  // Noted before execution turns the body into rows. The log then gives an execution time only to
  // the PULL that ran the query, and 0 to later ones.
  const bool runs = std::holds_alternative<PreparedBody>(result.body);
  if (auto failed = execute_prepared_result(result)) {
    pending_results_.erase(qid);
    if (state_ != BoltSessionState::FAILED) {
      // The read could not begin: the result is gone, the session goes on.
      finish_result(qid);
    }
    out.push_back(std::move(*failed));
    return out;
  }
  auto& rows = std::get<MaterialisedBody>(result.body);
  const uint64_t count = rows.rows.size();
  // With 10 rows and the cursor at 4, n = 3 serves rows 4 to 6 and stops at 7; n = -1 serves 4 to
  // 9.
  const uint64_t end = target.n < 0 ? count : std::min(count, rows.cursor + static_cast<uint64_t>(target.n));
  const uint64_t first_row = rows.cursor;
  const auto serving = std::chrono::steady_clock::now();
  for (; rows.cursor < end; ++rows.cursor) {
    BoltList fields;
    fields.reserve(rows.rows[rows.cursor].size());
    for (const cypher::CypherValue& value : rows.rows[rows.cursor]) {
      auto converted = values::to_bolt_value(value, version_.major);
      // Records converted before this one stay in `out`, so the client receives them ahead of the
      // failure.
      if (!converted) {
        pending_results_.erase(qid);
        out.push_back(fail(statement::status_codes::kUnknownError, converted.error().message()));
        return out;
      }
      fields.push_back(std::move(*converted));
    }
    out.emplace_back(wire::BoltResponse::Record{std::move(fields)});
  }
  // The result stays in the map with its cursor moved on, and the next PULL goes on from there.
  if (rows.cursor < count) {
    out.emplace_back(wire::BoltResponse::Success{BoltMap{{"has_more", true}}});
    return out;
  }
  log_pull(end - first_row, runs ? result.execution_time : std::chrono::nanoseconds(0), serving,
           result.started);
  BoltMap summary =
      bolt_summary::pull_success(result, version_.major, in_transaction_state(), last_bookmark_);
  attach_notifications(summary);
  // Comes after the summary, because `result` is a reference into the map and this erases its
  // entry.
  finish_result(qid);
  out.emplace_back(wire::BoltResponse::Success{std::move(summary)});
  return out;
}

// Returns either finished responses or a DirectPull that will produce them. The expiry check comes
// first, before a transaction's graph is read.
PullReply BoltSession::pull(wire::BoltMessage::Pull pull) {
  if (std::optional<wire::BoltResponse> expired = end_expired_transaction(/*ends_work=*/false)) {
    idle_since_ = std::chrono::steady_clock::now();
    return {{std::move(*expired)}, nullptr};
  }
  PullReply reply = start_pull(std::move(pull));
  // A stream's end sets it again.
  idle_since_ = std::chrono::steady_clock::now();
  return reply;
}

PullReply BoltSession::start_pull(wire::BoltMessage::Pull pull) {
  if (state_ != BoltSessionState::STREAMING && state_ != BoltSessionState::TX_STREAMING)
    return {handle_pull(std::move(pull)), nullptr};
  const Target target = pull_target(pull.extra);
  const auto it =
      target.qid < 0 ? pending_results_.end() : pending_results_.find(static_cast<uint64_t>(target.qid));
  // A qid below -1 is not looked at separately: it finds no entry either, and handle_pull refuses
  // it. Finished rows and expired reads take that road as well, further down.
  if (it == pending_results_.end()) return {handle_pull(std::move(pull)), nullptr};
  const uint64_t qid = it->first;
  if (auto* streaming = std::get_if<StreamingBody>(&it->second.body)) {
    // The next slice of a paused read.
    std::unique_ptr<DirectStream> stream = std::move(streaming->stream);
    // Everything needed is taken out before the result is moved, since `streaming` points into it.
    // The deadline goes along unchanged, so it spans all slices of the read, the client's pauses
    // between them included.
    const auto until = streaming->until;
    const bool in_transaction = streaming->in_transaction;
    std::optional<lib::TransactionSlots::Ticket> place = std::move(streaming->place);
    auto result = std::make_shared<PendingResult>(std::move(it->second));
    pending_results_.erase(it);
    return pull_stream(qid, std::move(result), std::move(stream), until, target.n, /*first=*/false,
                       in_transaction, nullptr, std::move(place));
  }
  if (!std::holds_alternative<PreparedBody>(it->second.body)) return {handle_pull(std::move(pull)), nullptr};

  // The first PULL of a prepared read: its execution, then the road.
  auto result = std::make_shared<PendingResult>(std::move(it->second));
  // The result is out of the map while its stream runs; the end of the stream puts it back if rows
  // are left.
  pending_results_.erase(it);
  auto& prepared = std::get<PreparedBody>(result->body);
  const bool in_transaction = prepared.transaction != nullptr;
  // Read once, before starting, and used for both the execution and the deadline of the later
  // slices.
  const std::optional<std::chrono::nanoseconds> deadline = read_limit();
  const auto starting = std::chrono::steady_clock::now();
  auto started = in_transaction
                     ? start_prepared_pull(*prepared.transaction, prepared.query, prepared.params, deadline,
                                           version_.major)
                     : start_prepared_pull(prepared.database->tx_manager, prepared.query, prepared.params,
                                           deadline, wait_limit(), version_.major);
  if (in_transaction) {
    if (!started)
      if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time()))
        return {{std::move(*timed_out)}, nullptr};
  }
  if (!started) {
    if (started.error().no_transaction) {
      // Without a read transaction the result is gone and the session goes
      // on.
      finish_result(qid);
      return {{failure(statement::status_codes::kDatabaseError, started.error().error.message())}, nullptr};
    }
    // The session is in FAILED now, so there is no finish_result: RESET will settle the state.
    return {{fail_classified(bolt_status::classify_engine_error(started.error().error))}, nullptr};
  }
  result->execution_time = started->execution_time;
  if (auto* rows = std::get_if<StartedPull::Rows>(&started->outcome)) {
    result->stats = rows->result.stats;
    result->query_type = rows->result.query_type;
    if (rows->result.plan) result->plan_description = std::move(rows->result.plan);
    result->body = MaterialisedBody{std::move(rows->result.rows), 0};
    // The query came back as complete rows and not as a stream, so it goes back into the map and
    // is served like any materialised result.
    pending_results_.insert_or_assign(qid, std::move(*result));
    return {handle_pull(std::move(pull)), nullptr};
  }
  std::unique_ptr<DirectStream> stream = std::move(std::get<std::unique_ptr<DirectStream>>(started->outcome));
  // Taken before the body is replaced, because `prepared` refers into it. Within a transaction
  // none is passed, as its slot is already counted by the transaction.
  std::shared_ptr<registry::DatabaseEntry> database = in_transaction ? nullptr : prepared.database;
  // The plan and parameters stay with the stream; the result keeps only
  // what its summary tells.
  result->body = MaterialisedBody{};
  std::optional<std::chrono::steady_clock::time_point> until;
  // Counts from the first PULL, not from RUN, and stays fixed for later slices: a limit of 5 s and
  // a first PULL at 10 s give a deadline of 15 s.
  if (deadline) until = starting + *deadline;
  return pull_stream(qid, std::move(result), std::move(stream), until, target.n, /*first=*/true,
                     in_transaction, std::move(database), std::nullopt);
}

PullReply BoltSession::pull_stream(uint64_t qid, std::shared_ptr<PendingResult> result,
                                   std::unique_ptr<DirectStream> stream,
                                   std::optional<std::chrono::steady_clock::time_point> until, int64_t n,
                                   bool first, bool in_transaction,
                                   std::shared_ptr<registry::DatabaseEntry> database,
                                   std::optional<lib::TransactionSlots::Ticket> place) {
  // A paused stream has sent records before; the difference to this count is what the current PULL
  // sent.
  const uint64_t records_before = stream->records();
  const auto serving = std::chrono::steady_clock::now();
  // The lambda is copied into a std::function: the ticket goes in shared.
  auto held = std::make_shared<std::optional<lib::TransactionSlots::Ticket>>(std::move(place));
  // Runs once the slice has ended, with the stream and either an error or none. It captures
  // `this`, so the session has to outlive the DirectPull. The result and the ticket are shared
  // because the function object must be copyable.
  auto finish = [this, qid, result, until, first, records_before, serving, in_transaction,
                 database = std::move(database),
                 held](std::unique_ptr<DirectStream> streamed, const ServerError* error) {
    std::vector<wire::BoltResponse> out;
    idle_since_ = std::chrono::steady_clock::now();
    if (error != nullptr) {
      // The stream and the ticket are let go before the failure is built, so a failed read does
      // not hold its reader slot until RESET.
      streamed.reset();
      held->reset();
      if (in_transaction)
        if (std::optional<wire::BoltResponse> timed_out = transaction_timed_out(transaction_time())) {
          out.push_back(std::move(*timed_out));
          return out;
        }
      out.push_back(fail_classified(bolt_status::classify_engine_error(*error)));
      return out;
    }
    result->stats = streamed->stats();
    result->query_type = streamed->query_type();
    if (streamed->paused()) {
      // A paused read holds its reader slot for its client between
      // requests, as an open transaction does: within its user's share, so
      // that no client can keep every slot with reads it never finishes.
      // Past the share a short rest is read at once and waits in memory,
      // its slot given back (many clients pulling in small slices at once
      // are served); a longer one is refused.
      if (!in_transaction && !*held && database != nullptr) {
        auto taken = database->transaction_slots->take(user_name_);
        if (!taken) {
          auto rows = streamed->rest_within(kPausedRowsKeptPastTheShare);
          // Three outcomes are possible: the rest fitted and is kept as rows, it was too long, or
          // reading it failed. The first one releases the reader and still answers has_more, and
          // the next PULL is served from memory.
          if (rows && *rows) {
            result->stats = streamed->stats();
            streamed.reset();
            result->body = MaterialisedBody{std::move(**rows), 0};
            pending_results_.insert_or_assign(qid, std::move(*result));
            out.emplace_back(wire::BoltResponse::Success{BoltMap{{"has_more", true}}});
            return out;
          }
          streamed.reset();
          if (!rows) {
            const bolt_status::Classified c = bolt_status::classify_engine_error(rows.error());
            out.push_back(fail(c.code, c.message));
            return out;
          }
          out.push_back(
              fail(statement::status_codes::kMaximumTransactionLimitReached,
                   lib::transaction_slots_refusal(taken.error(), result->database_name, user_name_)));
          return out;
        }
        held->emplace(std::move(*taken));
      }
      // The rest waits, reader slot and all, for the next PULL.
      result->body =
          StreamingBody{std::move(streamed), until, in_transaction, std::exchange(*held, std::nullopt)};
      // The ticket was exchanged out of the shared holder into the body, so the paused read is its
      // one owner and dropping the result gives the slot back.
      pending_results_.insert_or_assign(qid, std::move(*result));
      out.emplace_back(wire::BoltResponse::Success{BoltMap{{"has_more", true}}});
      return out;
    }
    log_pull(streamed->records() - records_before,
             first ? result->execution_time : std::chrono::nanoseconds(0), serving, result->started);
    // The reader slot is free before the last answer is built. The record count was read just
    // above, as the stream is gone after this.
    streamed.reset();
    held->reset();
    BoltMap summary =
        bolt_summary::pull_success(*result, version_.major, in_transaction_state(), last_bookmark_);
    attach_notifications(summary);
    // The entry left the map when the PULL began, so nothing is erased; what matters is that the
    // state leaves streaming if no other result waits.
    finish_result(qid);
    out.emplace_back(wire::BoltResponse::Success{std::move(summary)});
    return out;
  };
  // The response list is empty because the responses will come from the DirectPull, its last ones
  // from `finish`.
  return {{}, std::make_unique<DirectPull>(std::move(stream), n, until, std::move(finish))};
}

// The next moment at which something held between requests runs out: the transaction or a paused
// read, whichever is earlier. With a transaction due at 40 s and a paused read at 15 s it is 15 s;
// no value means nothing held has a deadline.
std::optional<std::chrono::steady_clock::time_point> BoltSession::hold_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> earliest = transaction_deadline();
  for (const auto& [qid, result] : pending_results_) {
    const auto* streaming = std::get_if<StreamingBody>(&result.body);
    if (streaming != nullptr && streaming->until && (!earliest || *streaming->until < *earliest))
      earliest = streaming->until;
  }
  return earliest;
}

void BoltSession::expire_held() {
  const auto now = std::chrono::steady_clock::now();
  for (auto& [qid, result] : pending_results_) {
    const auto* streaming = std::get_if<StreamingBody>(&result.body);
    if (streaming != nullptr && streaming->until && *streaming->until <= now) {
      SKV_DEBUG(kLogTarget, "result {} ran out of time between PULLs; its reader slot is released", qid);
      // Replacing the body destroys the stream. The entry itself stays, so that a later PULL of
      // this qid is told of the timeout instead of finding no result.
      result.body = ExpiredBody{};
    }
  }
  // Has to follow the loop, because expire_transaction clears the very map that the loop walks
  // through.
  if (const auto deadline = transaction_deadline(); deadline && *deadline <= now) expire_transaction();
}

std::unique_ptr<Session> make_bolt_session(SessionSettings settings,
                                           std::shared_ptr<registry::DatabaseRegistry> registry,
                                           std::shared_ptr<registry::DatabaseEntry> database,
                                           std::shared_ptr<auth::SharedAuthCatalog> catalog) {
  return std::make_unique<BoltSession>(std::move(settings), std::move(registry), std::move(database),
                                       std::move(catalog));
}

}  // namespace server::bolt::session
