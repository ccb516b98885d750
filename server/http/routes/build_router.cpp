/*
 * Wires the API together: fills in shared parts of the state that the caller left out, freezes the
 * state, and registers the handlers, those that need the state through a closure that holds it.
 * Limits and the HEAD switch come after the routes, because they apply to paths already
 * registered. The finished router is handed out as const, so registration ends here.
 */
#include "server/http/routes/build_router.h"

#include "core/platform/clock.h"
#include "server/http/require_api_key.h"
#include "server/http/routes/aliases.h"
#include "server/http/routes/api_docs.h"
#include "server/http/routes/console_asset.h"
#include "server/http/routes/databases.h"
#include "server/http/routes/files.h"
#include "server/http/routes/health.h"
#include "server/http/routes/imports.h"
#include "server/http/routes/openapi.h"
#include "server/http/routes/query.h"
#include "server/http/routes/relays.h"
#include "server/http/routes/schema.h"
#include "server/http/routes/studio.h"
#include "server/http/routes/tasks.h"
#include "server/http/routes/users.h"
#include "server/http/routes/ws_upgrade.h"
#include "server/http/tasks/task_registry.h"

namespace server::http::routes {

std::shared_ptr<const Router> build_router(AppState state) {
  // The parameter is this function's own copy, so defaults made here are not seen by the caller;
  // one that wants to share the guard or the task registry has to pass its own.
  if (!state.db_op_guard) state.db_op_guard = std::make_shared<OperationGuard>();
  if (!state.tasks) state.tasks = std::make_shared<tasks::TaskRegistry>();
  // Zero means not set. The clock is monotonic, so the value serves for measuring elapsed time,
  // not as a date.
  if (state.started_at_nanos == 0) state.started_at_nanos = core::platform::clock::monotonic_nanos();
  // Const from here on, so every default has to be in place above. The const covers the pointers,
  // not what they point to: the guard and the task registry stay usable.
  auto shared = std::make_shared<const AppState>(std::move(state));
  auto router = std::make_shared<Router>();

  // The lambda is no coroutine itself: it hands on the handler's awaitable. The handler gets a
  // plain reference to the state, which the captured pointer keeps alive as long as the router;
  // work that may outlast a request copies the pointers it needs, as run_operation does.
  router->add("POST", "/api/query", [shared](Request& r) { return query(*shared, r); });
  router->add("GET", "/api/ready", ready);
  router->add("GET", "/api/health", [shared](Request& r) { return health(*shared, r); });
  router->add("GET", "/api/schema", [shared](Request& r) { return schema(*shared, r); });
  router->add("GET", "/metrics", [shared](Request& r) { return metrics(*shared, r); });
  router->add("POST", "/api/share-query", [shared](Request& r) { return share_query(*shared, r); });
  router->add("POST", "/api/feedback", [shared](Request& r) { return feedback(*shared, r); });
  router->add("POST", "/api/ai/chat", [shared](Request& r) { return ai_chat(*shared, r); });
  router->add("GET", "/api/update/download", [shared](Request& r) { return update_download(*shared, r); });
  router->add("POST", "/api/import", [shared](Request& r) { return import_cypher(*shared, r); });
  router->add("POST", "/api/import/csv", [shared](Request& r) { return import_csv_nodes(*shared, r); });
  router->add("POST", "/api/import/csv/edges", [shared](Request& r) { return import_csv_edges(*shared, r); });
  router->add("GET", "/api/studio/queries", [shared](Request& r) { return list_saved_queries(*shared, r); });
  router->add("POST", "/api/studio/queries", [shared](Request& r) { return save_query(*shared, r); });
  router->add("DELETE", "/api/studio/queries/{name}",
              [shared](Request& r) { return delete_saved_query(*shared, r); });
  router->add("GET", "/api/studio/styles", [shared](Request& r) { return get_styles(*shared, r); });
  router->add("PUT", "/api/studio/styles", [shared](Request& r) { return put_styles(*shared, r); });
  router->add("GET", "/api/users", [shared](Request& r) { return list_users(*shared, r); });
  router->add("POST", "/api/users", [shared](Request& r) { return create_user(*shared, r); });
  router->add("PUT", "/api/users/{username}", [shared](Request& r) { return update_user(*shared, r); });
  router->add("DELETE", "/api/users/{username}", [shared](Request& r) { return delete_user(*shared, r); });
  router->add("GET", "/ws", [shared](Request& r) { return ws_upgrade(*shared, r); });
  router->add("GET", "/api/databases", [shared](Request& r) { return list_databases(*shared, r); });
  router->add("POST", "/api/databases", [shared](Request& r) { return create_database(*shared, r); });
  // The literal load is tried before {name}, yet POST /api/databases/load/rename still reaches the
  // rename route, because nothing below the literal matches it.
  router->add("POST", "/api/databases/load", [shared](Request& r) { return load_database(*shared, r); });
  router->add("POST", "/api/databases/{name}/rename",
              [shared](Request& r) { return rename_database(*shared, r); });
  router->add("POST", "/api/databases/{name}/unload",
              [shared](Request& r) { return unload_database(*shared, r); });
  router->add("DELETE", "/api/databases/{name}", [shared](Request& r) { return drop_database(*shared, r); });
  router->add("GET", "/api/aliases", [shared](Request& r) { return list_aliases(*shared, r); });
  router->add("POST", "/api/aliases", [shared](Request& r) { return create_alias(*shared, r); });
  router->add("PUT", "/api/aliases/{name}", [shared](Request& r) { return update_alias(*shared, r); });
  router->add("DELETE", "/api/aliases/{name}", [shared](Request& r) { return delete_alias(*shared, r); });
  router->add("POST", "/api/save", [shared](Request& r) { return save(*shared, r); });
  router->add("GET", "/api/tasks/{id}", [shared](Request& r) { return get_task(*shared, r); });
  router->add("GET", "/api/files", [shared](Request& r) { return list_files(*shared, r); });
  router->add("GET", "/api/files/{name}", [shared](Request& r) { return download_file(*shared, r); });
  router->add("PUT", "/api/files/{name}", [shared](Request& r) { return upload_file(*shared, r); });
  router->add("DELETE", "/api/files/{name}", [shared](Request& r) { return delete_file(*shared, r); });
  // Needs a route of its own: the fallback's API test looks for "/api/" with the final slash and
  // would take this path for a console file.
  router->add("GET", "/api", api_index_redirect);
  router->add("GET", "/api/docs", api_docs_page);
  router->add("GET", "/api/openapi.json", openapi_document);

  // Uploads stream and set their own limits; imports take large bodies.
  router->set_body_limit("/api/files/{name}", std::nullopt);
  // Each limit is 536870912 bytes instead of the default 2097152 and replaces it for every method
  // of the path.
  for (std::string_view path : {"/api/import", "/api/import/csv", "/api/import/csv/edges"})
    router->set_body_limit(path, kImportBodyLimit);

  // HEAD cannot upgrade: it is refused as any method but GET is.
  router->set_head_from_get("/ws", false);

  // Runs behind the middleware like any route and for every method, so console_asset refuses
  // unsuitable methods itself.
  router->set_fallback(console_asset);
  // The raw pointer to sign_in_paces stays valid because the captured state owns it.
  router->set_middleware([shared](Request& request, const Handler& next) {
    return require_api_key(shared->api_key, shared->sign_in_paces.get(), request, next);
  });
  return router;
}

}  // namespace server::http::routes
