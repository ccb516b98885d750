/*
 * Turns HTTP requests about databases into calls on the registry and its results into JSON
 * answers. The listing builds its whole response in one pool job. The handlers that change
 * something check their input first, leaving at the first refusal, then pack the registry call
 * into an Operation for run_operation. Its work yields either the JSON body or the registry's
 * error text, and status_of picks the HTTP status from that text. The closures own their strings
 * and a shared_ptr to the registry, so they do not depend on the handler's locals.
 */
#include "server/http/routes/databases.h"

#include <memory>
#include <string>

#include "core/format/json_writer.h"
#include "server/http/async_flag.h"
#include "server/http/body.h"
#include "server/http/routes/admin_support.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

using Registry = std::shared_ptr<registry::DatabaseRegistry>;

// readOnly is left out rather than written as false: for "a" the members are name "a" and ok true,
// and only read_only = true adds readOnly true.
std::string name_ok(std::string_view name, bool read_only) {
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_object();
  w.key("name");
  w.string(name);
  w.key("ok");
  w.boolean(true);
  if (read_only) {
    w.key("readOnly");
    w.boolean(true);
  }
  w.end_object();
  return out;
}

// Ignores the text, so whatever reason the registry gives for refusing a rename, unload or drop,
// the status is 400.
unsigned bad_request(const std::string&) { return 400; }

// Unload and drop: the same road, the registry operation aside.
boost::asio::awaitable<Response> remove_database(const AppState& state, Request& request, bool drop) {
  auto name = name_param(request, "name");
  if (!name) co_return std::move(name).error();
  const auto async = parse_async_flag(request);
  if (!async) co_return async.error();
  // Tested before the guard is tried, so a disabled drop answers 403 even while another operation
  // holds the guard. Unload skips this test.
  if (drop && !state.allow_drop_database)
    co_return Response::error(
        403, "DROP DATABASE is disabled. Start server with SKELVORN_ALLOW_DROP_DATABASE=true to enable.");
  // Taken after the checks, so a refused request never occupies the guard. The permit then moves
  // into the Operation and lives with the work, not with this handler.
  auto permit = state.db_op_guard->try_acquire();
  if (!permit) co_return guard_taken();
  Registry registry = state.registry;
  // A copy made now: the registry gets the default name as it stood at the request, even if the
  // default changes before the work runs.
  std::string active = registry->default_name();
  auto op = [registry, drop, name = std::move(*name), active = std::move(active)] {
    return drop ? registry->drop_database(name, active) : registry->unload_database(name, active);
  };
  Operation operation{.name = drop ? "drop" : "unload",
                      .work = ok_or_refusal(std::move(op)),
                      .permit = std::move(permit),
                      .status_of = bad_request};
  co_return co_await run_operation(state, *async, std::move(operation));
}

}  // namespace

boost::asio::awaitable<Response> list_databases(const AppState& state, Request&) {
  Registry registry = state.registry;
  // On the pool: the registry's lock may wait behind a save and a writer.
  auto list = [registry] {
    std::string out;
    core::format::JsonWriter w(out);
    w.begin_array();
    // Entries keep the order summaries() gives; nothing is sorted here. With no databases the
    // answer is an empty array.
    for (const registry::DatabaseSummary& s : registry->summaries()) {
      w.begin_object();
      w.key("aliases");
      w.begin_array();
      for (const std::string& alias : s.aliases) w.string(alias);
      w.end_array();
      w.key("default");
      w.boolean(s.is_default);
      w.key("name");
      w.string(s.name);
      w.key("readOnly");
      w.boolean(s.read_only);
      w.end_object();
    }
    w.end_array();
    return Response::json(200, std::move(out));
  };
  co_return co_await runtime::run_blocking(*state.pool, std::move(list));
}

boost::asio::awaitable<Response> create_database(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const std::string name = name_member(*body, "name");
  if (auto refused = name_refusal(name, "name is required")) co_return std::move(*refused);
  Registry registry = state.registry;
  auto work = [registry, name]() -> Outcome {
    if (auto r = registry->create_database(name); !r) return std::unexpected(std::move(r.error()));
    return name_ok(name, false);
  };
  // The status hangs on how the registry's message begins: "invalid name" would give 400, "name is
  // invalid" 409. Rewording those messages changes the API. No permit is set, as create does not
  // take the guard.
  Operation operation{.name = "create", .work = std::move(work), .status_of = [](const std::string& e) {
                        return e.starts_with("invalid") ? 400u : 409u;
                      }};
  co_return co_await run_operation(state, false, std::move(operation));
}

boost::asio::awaitable<Response> load_database(const AppState& state, Request& request) {
  const auto async = parse_async_flag(request);
  if (!async) co_return async.error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const std::string name = name_member(*body, "name");
  if (auto refused = name_refusal(name, "name is required")) co_return std::move(*refused);
  const std::string file(trimmed_member(*body, "file"));
  if (file.empty()) co_return Response::error(400, "file is required");
  // Taken only once the body has been read, so a client that sends slowly does not keep other
  // operations out.
  auto permit = state.db_op_guard->try_acquire();
  if (!permit) co_return guard_taken();
  Registry registry = state.registry;
  auto work = [registry, name, file]() -> Outcome {
    if (auto r = registry->load_database(name, file); !r) return std::unexpected(std::move(r.error()));
    return name_ok(name, true);
  };
  Operation operation{.name = "load",
                      .work = std::move(work),
                      .permit = std::move(permit),
                      .status_of = [](const std::string& e) {
                        // Searches the whole text, unlike create's test of its start: "database
                        // 'a' already exists" gives 409, any message without that phrase 400.
                        return e.find("already exists") != std::string::npos ? 409u : 400u;
                      }};
  co_return co_await run_operation(state, *async, std::move(operation));
}

boost::asio::awaitable<Response> rename_database(const AppState& state, Request& request) {
  auto old_name = name_param(request, "name");
  if (!old_name) co_return std::move(old_name).error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const std::string new_name = name_member(*body, "name");
  // Judges only the new name, from the body; the old one comes from the path through name_param.
  if (auto refused = name_refusal(new_name, "missing or empty 'name' field")) co_return std::move(*refused);
  Registry registry = state.registry;
  auto work = [registry, old_name = std::move(*old_name), new_name]() -> Outcome {
    if (auto r = registry->rename_database(old_name, new_name); !r)
      return std::unexpected(std::move(r.error()));
    return name_ok(new_name, false);
  };
  Operation operation{.name = "rename", .work = std::move(work), .status_of = bad_request};
  co_return co_await run_operation(state, false, std::move(operation));
}

boost::asio::awaitable<Response> unload_database(const AppState& state, Request& request) {
  co_return co_await remove_database(state, request, false);
}

boost::asio::awaitable<Response> drop_database(const AppState& state, Request& request) {
  co_return co_await remove_database(state, request, true);
}

}  // namespace server::http::routes
