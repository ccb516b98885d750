#pragma once

// The HTTP API's router: every route of the API by method and path, the
// body limits, the console fallback, the API key and CORS (router.h has the
// order).

#include <memory>

#include "server/http/app_state.h"
#include "server/http/router.h"

namespace server::http::routes {

// The upload limit of the import routes.
inline constexpr uint64_t kImportBodyLimit = 512ull * 1024 * 1024;

// Called once per start of the HTTP listener; `state` is kept by the router.
[[nodiscard]] std::shared_ptr<const Router> build_router(AppState state);

}  // namespace server::http::routes
