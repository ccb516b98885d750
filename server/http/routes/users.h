#pragma once

// The users of the server over HTTP, on the one catalog that Bolt signs in
// against (server/auth):
//
//   GET    /api/users             [{"role": "ADMIN", "username": "ann"}, ...]
//                                 sorted by name in byte order
//   POST   /api/users             {"username", "password", "role"?}: a new
//                                 user, READER unless "role" says otherwise
//   PUT    /api/users/{username}  {"password"?, "role"?}: either or both
//   DELETE /api/users/{username}
//
// Changes answer {"ok":true}. Refusals: 400 "missing 'username'", 400
// "missing 'password'" (each unless the body is an object holding it as a
// string), 400 "invalid role '{}': must be admin, editor, or reader" (the
// text as sent; "role" counts only as a string, case does not matter), 409
// for a name taken, 404 "user '{}' does not exist" (also for a password
// that cannot be hashed, such as one holding a NUL byte). A change whose
// catalog cannot be written into the default database's file is undone and
// answers 500 "failed to persist auth catalog: {}". No route looks at a
// role: the API key guards them all. Hashing and the file write run on the
// blocking pool.

#include <boost/asio/awaitable.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"

namespace server::http::routes {

[[nodiscard]] boost::asio::awaitable<Response> list_users(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> create_user(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> update_user(const AppState& state, Request& request);
[[nodiscard]] boost::asio::awaitable<Response> delete_user(const AppState& state, Request& request);

}  // namespace server::http::routes
