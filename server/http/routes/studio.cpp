/*
 * Serves the saved queries and styles kept in each database's studio document. Every handler first
 * reads the database parameter, then any body or path segment, and only then moves a closure with
 * its own copies to the blocking pool. There the entry is chosen and the document is either loaded
 * for reading or edited through a callback given to the store's update. The callback's bool
 * travels back through the store and decides between the plain success answer and a 404.
 */
#include "server/http/routes/studio.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>
#include <boost/url/pct_string_view.hpp>

#include "core/unicode/properties.h"
#include "server/http/body.h"
#include "server/http/json_text.h"
#include "server/http/rfc3339.h"
#include "server/http/routes/admin_support.h"
#include "server/http/routes/query_params.h"
#include "server/runtime/runtime.h"
#include "server/studio/studio_store.h"

namespace server::http::routes {

namespace {

namespace json = boost::json;
using EntryPtr = std::shared_ptr<registry::DatabaseEntry>;

constexpr std::string_view kNoStyles = R"j({"edges":{},"nodes":{}})j";

Response json_answer(const json::value& v) { return Response::json(200, json_text(v)); }

// Null when the name is unknown, so each caller has to check: the reading handlers answer with an
// empty value, the changing ones with 404.
EntryPtr choose(const AppState& state, const std::optional<std::string>& name) {
  return name ? state.registry->get(*name) : state.registry->default_database();
}

studio::StudioStore store(const AppState& state) {
  return studio::StudioStore(state.registry->file_system());
}

// Indexing creates a null member when the document has none, and the check below then turns it
// into an array. The reference points into the document and is good only as long as that member is
// not replaced.
json::array& queries_of(json::object& document) {
  json::value& queries = document["queries"];
  // A stored member of another kind is read as an empty list.
  if (!queries.is_array()) queries = json::array();
  return queries.as_array();
}

// Removes the entries named exactly `name`; how many went.
size_t remove_named(json::array& queries, std::string_view name) {
  const size_t before = queries.size();
  const auto named = [&](const json::value& q) {
    if (!q.is_object()) return false;
    const json::value* n = q.get_object().if_contains("name");
    return n && n->is_string() && std::string_view(n->get_string()) == name;
  };
  // The remaining entries keep their order. With names a, b, a, removing a leaves b and returns 3
  // - 1 = 2.
  queries.erase(std::remove_if(queries.begin(), queries.end(), named), queries.end());
  return before - queries.size();
}

// Three outcomes: an error is a failed save, false means the callback declined the change, true is
// success. Callers whose callback can only return true pass an empty text for the declined case.
Response saved_or_error(const std::expected<bool, std::string>& saved, std::string_view declined) {
  if (!saved) return Response::error(500, saved.error());
  if (!*saved) return Response::error(404, declined);
  return ok_answer();
}

// Takes the closure by value, so the coroutine frame owns it until it is moved on to the pool.
template <typename Fn>
boost::asio::awaitable<Response> on_pool(const AppState& state, Fn fn) {
  co_return co_await runtime::run_blocking(*state.pool, std::move(fn));
}

}  // namespace

boost::asio::awaitable<Response> list_saved_queries(const AppState& state, Request& request) {
  auto name = database_param(request);
  if (!name) co_return std::move(name).error();
  auto work = [&state, name = std::move(*name)]() -> Response {
    const EntryPtr entry = choose(state, name);
    if (!entry) return Response::json(200, "[]");
    // Reading goes through load and not update, so nothing is written back, and a stored member is
    // sent as it stands.
    const json::object document = store(state).load(*entry);
    const json::value* queries = document.if_contains("queries");
    return queries ? json_answer(*queries) : Response::json(200, "[]");
  };
  co_return co_await on_pool(state, std::move(work));
}

boost::asio::awaitable<Response> save_query(const AppState& state, Request& request) {
  auto name = database_param(request);
  if (!name) co_return std::move(name).error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto work = [&state, name = std::move(*name), body = std::move(*body)]() -> Response {
    const EntryPtr entry = choose(state, name);
    if (!entry) return Response::error(404, "database not found");
    // Gives the trimmed text of a member, or an empty view when the body is no object or the
    // member is missing or not a string. The views point into the body owned by this closure, so
    // they stay good through the update below.
    const auto text = [&](std::string_view key) {
      const json::value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
      return v && v->is_string() ? core::unicode::trim_white_space(v->get_string()) : std::string_view();
    };
    const std::string_view query_name = text("name");
    const std::string_view query = text("query");
    // One test covers missing, mistyped and blank values, since a name of two spaces is trimmed to
    // nothing. An unknown database has been answered before this point.
    if (query_name.empty() || query.empty()) return Response::error(400, "name and query are required");
    const std::string created_at = rfc3339_utc(std::chrono::system_clock::now());
    auto saved = store(state).update(*entry, [&](json::object& document) {
      json::array& queries = queries_of(document);
      // Removal has to come before the insertion, or the new entry would be removed along with the
      // old. Saving b over the list a, b gives b, a.
      remove_named(queries, query_name);
      queries.insert(queries.begin(),
                     json::object{{"createdAt", created_at}, {"name", query_name}, {"query", query}});
      return true;
    });
    return saved_or_error(saved, "");
  };
  co_return co_await on_pool(state, std::move(work));
}

boost::asio::awaitable<Response> delete_saved_query(const AppState& state, Request& request) {
  auto name = database_param(request);
  if (!name) co_return std::move(name).error();
  const std::string_view raw = request.param("name").value_or("");
  // Checks the escapes first and reports a bad one as an error value, so the decode below works on
  // valid text. A segment my%20query becomes the name "my query"; it is not trimmed.
  auto segment = boost::urls::make_pct_string_view(raw);
  if (!segment) co_return Response::error(400, fmt::format("invalid percent-encoding in '{}'", raw));
  auto work = [&state, name = std::move(*name), query_name = segment->decode()]() -> Response {
    const EntryPtr entry = choose(state, name);
    if (!entry) return Response::error(404, "database not found");
    auto saved = store(state).update(
        *entry, [&](json::object& document) { return remove_named(queries_of(document), query_name) > 0; });
    return saved_or_error(saved, "query not found");
  };
  co_return co_await on_pool(state, std::move(work));
}

boost::asio::awaitable<Response> get_styles(const AppState& state, Request& request) {
  auto name = database_param(request);
  if (!name) co_return std::move(name).error();
  auto work = [&state, name = std::move(*name)]() -> Response {
    const EntryPtr entry = choose(state, name);
    if (!entry) return Response::json(200, std::string(kNoStyles));
    const json::object document = store(state).load(*entry);
    const json::value* styles = document.if_contains("styles");
    // The default styles serve two cases: no such database above, and here a document without the
    // member.
    return styles ? json_answer(*styles) : Response::json(200, std::string(kNoStyles));
  };
  co_return co_await on_pool(state, std::move(work));
}

boost::asio::awaitable<Response> put_styles(const AppState& state, Request& request) {
  auto name = database_param(request);
  if (!name) co_return std::move(name).error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto work = [&state, name = std::move(*name), body = std::move(*body)]() -> Response {
    const EntryPtr entry = choose(state, name);
    if (!entry) return Response::error(404, "database not found");
    auto saved = store(state).update(*entry, [&](json::object& document) {
      // Replaces the earlier styles whole, with no merging, so a client has to send the full value
      // each time.
      document["styles"] = body;
      return true;
    });
    return saved_or_error(saved, "");
  };
  co_return co_await on_pool(state, std::move(work));
}

}  // namespace server::http::routes
