/*
 * Answers a request to save every changed database and a request for the record of one
 * asynchronous task. A save checks the async flag first, then hands its work as a closure to
 * run_operation, which is given the flag; the task lookup reads the registry of tasks in the
 * shared state.
 */
#include "server/http/routes/tasks.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>

#include "server/http/async_flag.h"
#include "server/http/routes/admin_support.h"
#include "server/http/tasks/task_registry.h"

namespace server::http::routes {

boost::asio::awaitable<Response> save(const AppState& state, Request& request) {
  const auto async = parse_async_flag(request);
  if (!async) co_return async.error();
  std::shared_ptr<registry::DatabaseRegistry> registry = state.registry;
  std::shared_ptr<auth::SharedAuthCatalog> auth = state.auth;
  // The closure holds its own shares of the registry and the catalog, so both stay alive until the
  // work is done.
  auto work = [registry, auth]() -> Outcome {
    // Serialised when the save starts, not when it was asked for.
    const std::vector<uint8_t> blob = catalog_blob(auth.get());
    const std::vector<std::string> failures = registry->save_all(blob);
    if (!failures.empty()) return std::unexpected(fmt::format("save failed: {}", fmt::join(failures, "; ")));
    return std::string(R"j({"status":"ok"})j");
  };
  // The error text is ignored here: any failed save answers 500.
  Operation operation{
      .name = "save", .work = std::move(work), .status_of = [](const std::string&) { return 500u; }};
  co_return co_await run_operation(state, *async, std::move(operation));
}

boost::asio::awaitable<Response> get_task(const AppState& state, Request& request) {
  auto id = path_param(request, "id");
  if (!id) co_return std::move(id).error();
  const std::optional<tasks::TaskInfo> task = state.tasks->get(*id);
  if (!task) co_return Response::error(404, fmt::format("task not found: {}", *id));
  co_return Response::json(200, tasks::task_json(*task));
}

}  // namespace server::http::routes
