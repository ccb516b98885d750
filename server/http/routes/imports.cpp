#include "server/http/routes/imports.h"

#include "core/format/json_writer.h"
#include "server/heap_pages.h"
#include "server/http/body.h"
#include "server/http/json_parse.h"
#include "server/import/csv_import.h"
#include "server/import/cypher_import.h"
#include "server/lib/admission.h"
#include "server/runtime/runtime.h"
#include "server/statement/counters.h"

namespace server::http::routes {

namespace {

using core::format::JsonWriter;

Response refusal(const import::Refusal& r) { return Response::error(r.status, r.message); }

void write_row_errors(JsonWriter& w, const std::vector<import::RowError>& errors) {
  w.key("errors");
  w.begin_array();
  for (const import::RowError& e : errors) {
    w.begin_object();
    w.key("error");
    w.string(e.error);
    w.key("row");
    w.unsigned_integer(e.row);
    w.end_object();
  }
  w.end_array();
}

// Reads the JSON body, then parses it and computes the answer on the
// blocking pool: parsing a body of a hundred megabytes takes longer than an
// I/O thread may be kept from its sockets. The string of the top-level
// member `apart_key`, when named, is kept apart within the body's text
// (parse_json_in_place), which then lives until the answer is computed.
template <typename Answer>
boost::asio::awaitable<Response> body_on_pool(const AppState& state, Request& request,
                                              std::optional<std::string_view> apart_key, Answer answer) {
  auto text = co_await read_json_text(request);
  if (!text) co_return std::move(text).error();
  auto work = [&state, text = std::move(*text), apart_key, answer]() mutable {
    std::optional<JsonApart> body;
    if (apart_key) {
      auto parsed = parse_json_in_place(text.bytes(), *apart_key);
      if (!parsed) return parse_refusal(parsed.error());
      body = std::move(*parsed);
    } else {
      auto parsed = parse_json(text.view());
      if (!parsed) return parse_refusal(parsed.error());
      body = JsonApart{std::move(*parsed), std::nullopt};
    }
    // The text's pages (and their charge) go back before the import takes
    // new ones, unless it holds the string kept apart.
    if (!body->apart) text.reset();
    const std::optional<lib::Admission::Ticket> ticket = lib::admission().enter();
    if (!ticket) return Response::error(503, lib::kShuttingDownText);
    Response response = answer(state, *body);
    // The body and what the import built to read it are freed only now:
    // their pages go back to the system with the rest.
    body.reset();
    text.reset();
    release_unused_heap_pages();
    if (!ticket->in_time()) return Response::error(503, lib::kShuttingDownText);
    return response;
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(work));
}

}  // namespace

Response answer_import_cypher(const AppState& state, const boost::json::value& body,
                              std::optional<std::chrono::milliseconds> timeout,
                              std::optional<std::string_view> script) {
  auto result = import::import_cypher(*state.registry, body, timeout, script);
  if (!result) return refusal(result.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("errors");
  w.begin_array();
  for (const import::StatementError& e : result->errors) {
    w.begin_object();
    w.key("error");
    w.string(e.error);
    w.key("statement");
    w.string(e.statement);
    w.end_object();
  }
  w.end_array();
  if (result->errors_omitted > 0) {
    w.key("errors_omitted");
    w.unsigned_integer(result->errors_omitted);
  }
  w.key("executed");
  w.unsigned_integer(result->executed);
  const auto& s = result->stats;
  w.key("stats");
  w.begin_object();
  for (const statement::Counter& counter : statement::kHttpCounters) {
    w.key(counter.http_name);
    w.unsigned_integer(s.*counter.value);
  }
  w.end_object();
  w.key("time_ms");
  w.number(result->time_ms);
  w.key("total_statements");
  w.unsigned_integer(result->total_statements);
  w.end_object();
  return Response::json(200, std::move(out));
}

Response answer_import_csv_nodes(const AppState& state, const boost::json::value& body,
                                 std::optional<std::string_view> csv) {
  auto result = import::import_csv_nodes(*state.registry, body, {}, csv);
  if (!result) return refusal(result.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  write_row_errors(w, result->errors);
  w.key("labels_added");
  w.unsigned_integer(result->nodes_created);
  w.key("nodes_created");
  w.unsigned_integer(result->nodes_created);
  w.key("properties_set");
  w.unsigned_integer(result->properties_set);
  w.key("time_ms");
  w.number(result->time_ms);
  w.end_object();
  return Response::json(200, std::move(out));
}

Response answer_import_csv_edges(const AppState& state, const boost::json::value& body,
                                 std::optional<std::string_view> csv) {
  auto result = import::import_csv_edges(*state.registry, body, {}, csv);
  if (!result) return refusal(result.error());
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("edges_created");
  w.unsigned_integer(result->edges_created);
  write_row_errors(w, result->errors);
  w.key("properties_set");
  w.unsigned_integer(result->properties_set);
  w.key("time_ms");
  w.number(result->time_ms);
  w.end_object();
  return Response::json(200, std::move(out));
}

boost::asio::awaitable<Response> import_cypher(const AppState& state, Request& request) {
  const auto timeout = state.limits.timeout;
  // Named first: a lambda made inside a co_await expression is destroyed
  // twice by g++ 12 (DEVELOPERS.md).
  auto answer = [timeout](const AppState& s, const JsonApart& body) {
    return answer_import_cypher(s, body.value, timeout, body.apart);
  };
  // The script, the largest part of the body by far, is read where it
  // arrived, as the CSV text is.
  co_return co_await body_on_pool(state, request, "cypher", std::move(answer));
}

// The CSV text, the largest part of the body by far, is read where it
// arrived.
boost::asio::awaitable<Response> import_csv_nodes(const AppState& state, Request& request) {
  const auto answer = [](const AppState& s, const JsonApart& body) {
    return answer_import_csv_nodes(s, body.value, body.apart);
  };
  co_return co_await body_on_pool(state, request, "csv", answer);
}

boost::asio::awaitable<Response> import_csv_edges(const AppState& state, Request& request) {
  const auto answer = [](const AppState& s, const JsonApart& body) {
    return answer_import_csv_edges(s, body.value, body.apart);
  };
  co_return co_await body_on_pool(state, request, "csv", answer);
}

}  // namespace server::http::routes
