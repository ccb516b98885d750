/*
 * Turns HTTP requests into reads and changes of the user catalog. The changing handlers check
 * their input first, and stop at the first bad piece with its refusal, so nothing reaches the
 * catalog until all of it has passed. They then give answer_change a lambda holding the actual
 * change, and it maps the outcome to a response. Listing changes nothing, so it skips the blocking
 * pool and reads the catalog in place under a shared lock.
 */
#include "server/http/routes/users.h"

#include <fmt/format.h>

#include <optional>
#include <shared_mutex>
#include <string>

#include <boost/url/pct_string_view.hpp>

#include "core/format/json_writer.h"
#include "server/auth/user_changes.h"
#include "server/http/body.h"
#include "server/http/routes/admin_support.h"
#include "server/runtime/runtime.h"

namespace server::http::routes {

namespace {

namespace json = boost::json;

// The string member `key` of a body that is a non-empty object; none for
// any other body or a member of another kind.
std::optional<std::string> string_member(const json::value& body, std::string_view key) {
  if (!body.is_object()) return std::nullopt;
  const json::value* v = body.get_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// The role a string member "role" names; the refusal of one that names
// none. A missing "role", or one of another kind, gives `absent`.
std::expected<std::optional<auth::Role>, Response> role_member(const json::value& body) {
  const std::optional<std::string> text = string_member(body, "role");
  // This is a success holding an empty optional, so callers must test twice: the expected for a
  // refusal, then the optional for a role. A body with "role": 5 ends here, while "role": "boss"
  // ends in the 400 below.
  if (!text) return std::nullopt;
  if (const std::optional<auth::Role> role = auth::parse_role(*text)) return role;
  return std::unexpected(
      Response::error(400, fmt::format("invalid role '{}': must be admin, editor, or reader", *text)));
}

// The {username} segment, percent-decoded.
std::expected<std::string, Response> username(const Request& request) {
  const std::string_view raw = request.param("username").value_or("");
  // The view checks the escapes before anything is decoded: "a%20b" passes and decodes to "a b",
  // while "a%2" is refused. decode() builds a new string, so the result does not depend on the
  // request's storage.
  auto segment = boost::urls::make_pct_string_view(raw);
  if (!segment)
    return std::unexpected(Response::error(400, fmt::format("invalid percent-encoding in '{}'", raw)));
  return segment->decode();
}

// Runs `change` (an auth:: change on `target`) on the blocking pool and
// answers it: a refusal with `refused_status`, a write that failed 500.
template <typename Change>
boost::asio::awaitable<Response> answer_change(const AppState& state, unsigned refused_status,
                                               Change change) {
  // Must come before the target is built, which dereferences state.auth.
  if (!state.auth) co_return Response::error(500, "the user catalog is not available");
  const auth::CatalogTarget target{*state.auth, state.registry.get()};
  // The lambda refers to `target` and `change` in this coroutine's frame, and `change` in turn
  // refers to locals of the handler. Both frames stay alive because each awaits the result;
  // starting the work without awaiting it would leave those references dangling.
  auto changed = co_await runtime::run_blocking(*state.pool, [&] { return change(target); });
  if (changed) co_return ok_answer();
  // Only a Refused error takes the caller's status, 409 from create_user and 404 from the other
  // two; any other kind becomes 500.
  const bool refused = changed.error().kind == auth::UserChangeError::Kind::Refused;
  co_return Response::error(refused ? refused_status : 500, changed.error().message);
}

}  // namespace

boost::asio::awaitable<Response> list_users(const AppState& state, Request&) {
  if (!state.auth) co_return Response::error(500, "the user catalog is not available");
  std::string out;
  core::format::JsonWriter w(out);
  w.begin_array();
  {
    // The lock covers the call and the whole loop. Keep co_await out of this block: a shared_mutex
    // must be unlocked by the thread that locked it, and a coroutine may resume on another one.
    const std::shared_lock lock(state.auth->mutex);
    for (const auto& [name, role] : state.auth->catalog.list_users()) {
      w.begin_object();
      w.key("role");
      w.string(auth::role_name(role));
      w.key("username");
      w.string(name);
      w.end_object();
    }
  }
  w.end_array();
  co_return Response::json(200, std::move(out));
}

boost::asio::awaitable<Response> create_user(const AppState& state, Request& request) {
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  const std::optional<std::string> name = string_member(*body, "username");
  if (!name) co_return Response::error(400, "missing 'username'");
  if (!auth::valid_user_name(*name))
    co_return Response::error(400, fmt::format("invalid user name '{}'", *name));
  const std::optional<std::string> password = string_member(*body, "password");
  if (!password) co_return Response::error(400, "missing 'password'");
  auto role = role_member(*body);
  if (!role) co_return std::move(role).error();
  co_return co_await answer_change(state, 409, [&](auth::CatalogTarget target) {
    // `role` is an expected around an optional, so the arrow reaches the optional and value_or
    // fills in READER when the body named no role.
    return auth::create_user(target, *name, *password, role->value_or(auth::Role::READER));
  });
}

boost::asio::awaitable<Response> update_user(const AppState& state, Request& request) {
  // The path is checked before the body is read, so a malformed name is answered without waiting
  // for the body.
  auto name = username(request);
  if (!name) co_return std::move(name).error();
  auto body = co_await read_json_body(request);
  if (!body) co_return std::move(body).error();
  auto role = role_member(*body);
  if (!role) co_return std::move(role).error();
  const std::optional<std::string> password = string_member(*body, "password");
  // Absent members are passed on as empty optionals instead of defaults. Filling in READER here,
  // as create_user does, would demote an editor whose body holds only a new password.
  co_return co_await answer_change(state, 404, [&](auth::CatalogTarget target) {
    return auth::update_user(target, *name, password, *role);
  });
}

boost::asio::awaitable<Response> delete_user(const AppState& state, Request& request) {
  auto name = username(request);
  if (!name) co_return std::move(name).error();
  co_return co_await answer_change(
      state, 404, [&](auth::CatalogTarget target) { return auth::remove_user(target, *name); });
}

}  // namespace server::http::routes
