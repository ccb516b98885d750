/*
 * Handlers that list and change aliases through the shared registry. Each change checks its input
 * in the coroutine, moves the names into a closure and gives it to run_operation as synchronous
 * work, so a bad request is answered before the pool is involved. A refusal by the registry comes
 * back as error text, and status_of picks the status for it.
 */
#include "server/http/routes/aliases.h"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "core/format/json_writer.h"
#include "server/http/body.h"
#include "server/http/routes/admin_support.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

using Registry = std::shared_ptr<registry::DatabaseRegistry>;

unsigned not_found(const std::string&) { return 404; }

}  // namespace

boost::asio::awaitable<Response> list_aliases(const AppState& state, Request&) {
  // The closure shares ownership of the registry, so it does not lean on state while it runs on
  // the pool.
  Registry registry = state.registry;
  auto list = [registry] {
    std::string out;
    core::format::JsonWriter w(out);
    w.begin_array();
    for (const auto& [alias, database] : registry->list_aliases()) {
      w.begin_object();
      w.key("alias");
      w.string(alias);
      w.key("database");
      w.string(database);
      w.end_object();
    }
    w.end_array();
    return Response::json(200, std::move(out));
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(list));
}

boost::asio::awaitable<Response> create_alias(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  std::string alias = name_member(*body, "alias");
  if (alias.empty()) co_return Response::error(400, "alias is required");
  // Checked before name_refusal, whose length text speaks of a database name. The size is in bytes
  // after normalisation: 42 pass, 43 are refused.
  if (alias.size() > kNameLimit)
    co_return Response::error(
        400, fmt::format("Alias name exceeds {}-character limit (Vellumar Dorvani filesystem constraint)",
                         kNameLimit));
  if (auto refused = name_refusal(alias, "alias is required", "alias")) co_return std::move(*refused);
  std::string database = name_member(*body, "database");
  if (database.empty()) co_return Response::error(400, "database is required");
  Registry registry = state.registry;
  auto op = [registry, alias = std::move(alias), database = std::move(database)] {
    return registry->create_alias(alias, database);
  };
  // No permit is set, so an alias change holds no part of the database-operation guard.
  Operation operation{
      .name = "alias", .work = ok_or_refusal(std::move(op)), .status_of = [](const std::string& e) {
        // The status hangs on the registry's wording: "already" anywhere gives 409 and is tested
        // first, a leading "invalid" gives 400, the rest 404. Rewording those refusals changes the
        // status.
        if (e.find("already") != std::string::npos) return 409u;
        return e.starts_with("invalid") ? 400u : 404u;
      }};
  co_return co_await run_operation(state, false, std::move(operation));
}

boost::asio::awaitable<Response> update_alias(const AppState& state, Request& request) {
  // Decoded before the body is read, so a malformed name is answered without waiting for the body.
  auto alias = name_param(request, "name");
  if (!alias) co_return std::move(alias).error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  std::string database = name_member(*body, "database");
  if (database.empty()) co_return Response::error(400, "database is required");
  Registry registry = state.registry;
  auto op = [registry, alias = std::move(*alias), database = std::move(database)] {
    return registry->update_alias(alias, database);
  };
  // Every refusal by the registry is 404 here, whatever its text says.
  Operation operation{.name = "alias", .work = ok_or_refusal(std::move(op)), .status_of = not_found};
  co_return co_await run_operation(state, false, std::move(operation));
}

boost::asio::awaitable<Response> delete_alias(const AppState& state, Request& request) {
  auto alias = name_param(request, "name");
  if (!alias) co_return std::move(alias).error();
  Registry registry = state.registry;
  auto op = [registry, alias = std::move(*alias)] { return registry->remove_alias(alias); };
  Operation operation{.name = "alias", .work = ok_or_refusal(std::move(op)), .status_of = not_found};
  co_return co_await run_operation(state, false, std::move(operation));
}

}  // namespace server::http::routes
