#include "server/http/routes/query.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/format/json_writer.h"
#include "core/util/try.h"
#include "cypher/executor/run_query.h"
#include "cypher/frame/memory_budget.h"
#include "server/http/body.h"
#include "server/http/routes/json_values.h"
#include "server/http/routes/statement_run.h"
#include "server/lib/admission.h"
#include "server/lib/query_cancel.h"
#include "server/lib/query_limits.h"
#include "server/lib/query_timing.h"
#include "server/logging/log.h"
#include "server/logging/log_targets.h"
#include "server/runtime/runtime.h"
#include "server/statement/counters.h"

namespace server::http::routes {

namespace {

using cypher::executor::QueryType;
using cypher::executor::TimedQueryResult;
using std::chrono::nanoseconds;

std::string_view query_type_name(QueryType type) {
  switch (type) {
    case QueryType::Read:
      return "Read";
    case QueryType::Write:
      return "Write";
    case QueryType::ReadWrite:
      return "ReadWrite";
    case QueryType::Schema:
      return "Schema";
  }
  VERIFY_NOT_REACHED();
}

// The answer's text, charged to `charge` as it grows: room for each row,
// by what its values may take as JSON at most, is charged before the row is
// written (the old text and the new one both while the text moves), so
// the text never grows past what was charged.
cypher::QueryExpected<std::string> answer_text(const TimedQueryResult& timed, uint64_t total_rows,
                                               nanoseconds elapsed, cypher::frame::MemoryBudget& charge) {
  const auto& result = timed.result;
  std::string out;
  uint64_t charged = 0;
  const auto room = [&](uint64_t more) -> cypher::QueryExpected<void> {
    const uint64_t need = out.size() + more;
    if (need <= out.capacity()) return {};
    const uint64_t capacity = std::max<uint64_t>(need, uint64_t{2} * out.capacity());
    TRY(charge.charge(capacity));
    out.reserve(capacity);
    charge.release(charged);
    charged = capacity;
    return {};
  };
  // The parts around the rows, with room to spare.
  constexpr uint64_t kFrame = 4'096;
  TRY(room(kFrame));
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("columns");
  w.begin_array();
  for (const std::string& column : result.columns) w.string(column);
  w.end_array();
  w.key("execution_time_ms");
  w.number(elapsed_millis(timed.exec_time));
  w.key("parsing_time_ms");
  w.number(elapsed_millis(timed.parse_time));
  w.key("planning_time_ms");
  w.number(elapsed_millis(timed.plan_time));
  w.key("query_type");
  w.string(query_type_name(result.query_type));
  w.key("rows");
  w.begin_array();
  for (const cypher::executor::Record& row : result.rows) {
    uint64_t most = 3;
    for (const cypher::CypherValue& value : row) most += json_text_bound(value);
    TRY(room(most));
    w.begin_array();
    for (const cypher::CypherValue& value : row) cypher_value_to_json(w, value);
    w.end_array();
  }
  TRY(room(kFrame));
  w.end_array();
  w.key("stats");
  w.begin_object();
  for (const statement::Counter& counter : statement::kHttpCounters) {
    w.key(counter.http_name);
    w.unsigned_integer(result.stats.*counter.value);
  }
  w.end_object();
  w.key("time_ms");
  w.number(elapsed_millis(elapsed));
  w.key("total_rows");
  w.unsigned_integer(total_rows);
  w.key("truncated");
  w.boolean(total_rows > result.rows.size());
  w.end_object();
  return out;
}

}  // namespace

Response query_error_answer(const cypher::QueryError& error) {
  // Bolt's transient class (a conflict, a timeout, memory, every reader
  // slot taken): a driver would retry it, and an HTTP client is told so.
  if (cypher::kind_info(error.kind()).status_code.starts_with("Neo.TransientError."))
    return Response::transient(error.message());
  return Response::error(400, error.message());
}

Response answer_query(const AppState& state, const boost::json::value& body, const lib::QueryLimits& limits) {
  const boost::json::object* request = body.if_object();
  const boost::json::value* query_member = request ? request->if_contains("query") : nullptr;
  if (!query_member || !query_member->is_string()) return Response::error(400, "missing 'query' field");
  const std::string text(query_member->get_string());

  auto asked = read_statement_target(body, *state.registry);
  if (!asked) return Response::error(400, asked.error());
  StatementTarget& target = *asked;
  const std::string& name = target.database;
  const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(name);
  if (!entry) return Response::error(404, fmt::format("database '{}' not found", name));

  // Past the shutdown gate's final save, an answer could report a commit the
  // saved file lacks: such work is answered as refused.
  const std::optional<lib::Admission::Ticket> ticket = lib::admission().enter();
  if (!ticket) return Response::error(503, lib::kShuttingDownText);
  // Rows past those the answer shows are counted, never held.
  statement::StatementRun run =
      statement::run_statement(*entry, name, text, target.params, limits.timeout, kMaxRows);
  if (!ticket->in_time()) return Response::error(503, lib::kShuttingDownText);
  switch (run.refusal) {
    case statement::StatementRun::Refusal::None:
      break;
    case statement::StatementRun::Refusal::ReadOnly:
      return Response::error(403, run.refusal_message);
    case statement::StatementRun::Refusal::NoReaderSlot:
      return Response::transient(run.refusal_message);
  }
  cypher::QueryExpected<TimedQueryResult>& outcome = run.outcome;
  const nanoseconds elapsed = run.elapsed;

  if (auto message =
          lib::slow_query_message(elapsed, limits.slow_query_threshold, text, lib::CutMark::None)) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    SKV_EVENT(logging::Level::Warn, log_targets::kRoutes, logging::fields("elapsed_ms", ms), "{}", *message);
  }

  if (!outcome) {
    // Stopped by the shutdown: the client may try again, elsewhere or later.
    if (outcome.error().message() ==
        cypher::frame::cancelled_error(cypher::frame::CancelReason::ShuttingDown).message())
      return Response::error(503, lib::kShuttingDownText);
    return query_error_answer(outcome.error());
  }
  // The text is held until it is sent, and charged until then.
  auto charge = std::make_shared<cypher::frame::MemoryBudget>(cypher::frame::query_memory_budget());
  auto answer = answer_text(*outcome, run.total_rows, elapsed, *charge);
  if (!answer && outcome->result.query_type != QueryType::Read)
    return Response::error(
        400, fmt::format("the statement's changes are committed, but its answer could not be sent: {}",
                         answer.error().message()));
  if (!answer) return query_error_answer(answer.error());
  Response response = Response::json(200, std::move(*answer));
  response.held = std::move(charge);
  return response;
}

boost::asio::awaitable<Response> query(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const lib::QueryLimits limits = state.limits;
  auto work = [&state, value = std::move(*body), limits]() { return answer_query(state, value, limits); };
  // Nobody reads the answer of a request reset while its body was read.
  auto unstarted = [] {
    return Response::error(400,
                           cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone).message());
  };
  co_return co_await lib::run_watched_unless_gone(*state.pool, std::make_shared<cypher::frame::CancelToken>(),
                                                  request.body().client_gone(), std::move(work), unstarted);
}

}  // namespace server::http::routes
