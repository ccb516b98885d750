#include "server/http/routes/ws_session.h"

#include <fmt/format.h>

#include "core/format/json_writer.h"
#include "server/http/json_parse.h"
#include "server/http/routes/json_values.h"
#include "server/http/routes/statement_run.h"
#include "server/lib/admission.h"
#include "server/lib/query_cancel.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

namespace asio = boost::asio;

// A string member of the request, or "" when it is absent, of another type,
// or the request is no object.
std::string string_or_empty(const boost::json::value& request, std::string_view name) {
  const boost::json::object* object = request.if_object();
  const boost::json::value* member = object ? object->if_contains(name) : nullptr;
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

std::string error_reply(const std::string* id, std::string_view message) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  if (id) {
    w.key("id");
    w.string(*id);
  }
  w.key("message");
  w.string(message);
  w.key("type");
  w.string("error");
  w.end_object();
  return out;
}

WsAnswer failed(std::string id, std::string_view message) {
  WsAnswer answer;
  answer.error_reply = error_reply(&id, message);
  answer.id = std::move(id);
  return answer;
}

}  // namespace

WsAnswer answer_ws_message(const AppState& state, std::string_view text,
                           std::optional<std::chrono::milliseconds> timeout) {
  auto request = parse_json(text);
  if (!request) {
    WsAnswer answer;
    answer.error_reply = error_reply(nullptr, fmt::format("invalid JSON: {}", request.error()));
    return answer;
  }
  std::string id = string_or_empty(*request, "id");
  const std::string type = string_or_empty(*request, "type");
  if (type != "query") return failed(std::move(id), fmt::format("unknown message type: '{}'", type));
  const boost::json::value* query =
      request->is_object() ? request->get_object().if_contains("query") : nullptr;
  if (!query || !query->is_string()) return failed(std::move(id), "missing 'query'");

  const StatementTarget target = read_statement_target(*request, *state.registry);
  const std::shared_ptr<registry::DatabaseEntry> entry = state.registry->get(target.database);
  if (!entry) return failed(std::move(id), fmt::format("database '{}' not found", target.database));
  const std::optional<lib::Admission::Ticket> ticket = lib::admission().enter();
  if (!ticket) return failed(std::move(id), lib::kShuttingDownText);
  statement::StatementRun run =
      statement::run_statement(*entry, target.database, query->get_string(), target.params, timeout);
  if (!ticket->in_time()) return failed(std::move(id), lib::kShuttingDownText);
  if (run.refusal != statement::StatementRun::Refusal::None)
    return failed(std::move(id), run.refusal_message);
  if (!run.outcome) return failed(std::move(id), run.outcome.error().message());
  WsAnswer answer;
  answer.id = std::move(id);
  answer.result = std::move(run.outcome->result);
  answer.elapsed = run.elapsed;
  return answer;
}

size_t ws_result_replies(const WsAnswer& answer, size_t first, size_t budget,
                         std::vector<std::string>& replies) {
  const auto& rows = answer.result.rows;
  size_t bytes = 0;
  size_t next = first;
  while (next < rows.size() && bytes < budget) {
    std::string out;
    core::format::JsonWriter w(out);
    w.begin_object();
    w.key("columns");
    w.begin_array();
    for (const std::string& column : answer.result.columns) w.string(column);
    w.end_array();
    w.key("id");
    w.string(answer.id);
    w.key("row");
    w.begin_array();
    for (const cypher::CypherValue& value : rows[next]) cypher_value_to_json(w, value);
    w.end_array();
    w.key("type");
    w.string("result");
    w.end_object();
    bytes += out.size();
    replies.push_back(std::move(out));
    ++next;
  }
  return next;
}

std::string ws_complete_reply(const WsAnswer& answer) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("id");
  w.string(answer.id);
  w.key("stats");
  w.begin_object();
  w.key("rows");
  w.unsigned_integer(answer.result.rows.size());
  w.key("time_ms");
  w.number(elapsed_millis(answer.elapsed));
  w.end_object();
  w.key("type");
  w.string("complete");
  w.end_object();
  return out;
}

asio::awaitable<void> ws_session(websocket::WebSocket socket, AppState state) {
  runtime::BlockingPool& pool = *state.pool;
  for (;;) {
    std::optional<websocket::Event> message = co_await socket.read();
    if (!message) co_return;
    if (message->opcode != websocket::Opcode::Text) continue;
    const auto timeout = state.limits.timeout;
    // A message followed by the client's close runs nothing: nobody reads its answer.
    WsAnswer answer = co_await lib::run_watched_unless_gone(
        pool, std::make_shared<cypher::frame::CancelToken>(), socket.client_gone(),
        [&state, &message, timeout] { return answer_ws_message(state, message->payload, timeout); },
        [] {
          return failed("",
                        cypher::frame::cancelled_error(cypher::frame::CancelReason::ClientGone).message());
        });
    message.reset();
    if (answer.error_reply) {
      // A failed send closed the connection: the next read ends the session.
      (void)co_await socket.send_text(*answer.error_reply);
      continue;
    }
    std::vector<std::string> replies;
    for (size_t next = 0; next < answer.result.rows.size();) {
      replies.clear();
      next = co_await runtime::run_blocking(pool, [&answer, &replies, next] {
        return ws_result_replies(answer, next, kReplyBatchBytes, replies);
      });
      for (const std::string& reply : replies)
        if (!co_await socket.send_text(reply)) co_return;
    }
    (void)co_await socket.send_text(ws_complete_reply(answer));
  }
}

}  // namespace server::http::routes
