#pragma once

// What the administration handlers (databases, aliases, files, tasks and
// saving) share: names from the path and the body, the user catalog as a
// save's auxiliary blob, and the way a long operation runs on the blocking
// pool, waited for or as a task.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "server/http/app_state.h"
#include "server/http/message.h"
#include "server/registry/database_name.h"

namespace server::http::routes {

// The longest database or alias name a client may give, in bytes.
inline constexpr size_t kNameLimit = registry::kMaxNameBytes;

// "Database name exceeds 42-character limit (...)".
[[nodiscard]] std::string database_name_limit_text();

// The 400 answer of a (normalised) name that cannot name a new database or
// alias (registry::name_fault): `empty_text` for an empty one, the limit
// text past 42 bytes, "invalid {kind} name '{}'" for other characters;
// none when it can.
[[nodiscard]] std::optional<Response> name_refusal(std::string_view name, std::string_view empty_text,
                                                   std::string_view kind = "database");

// The percent-decoded path parameter `name`, or the 400 answer of one that
// does not decode.
[[nodiscard]] std::expected<std::string, Response> path_param(const Request& request, std::string_view name);

// The path parameter `name` as a database or alias name
// (registry::normalise_database_name), or the 400 answer of one that does
// not decode.
[[nodiscard]] std::expected<std::string, Response> name_param(const Request& request, std::string_view name);

// The string member `key` of a JSON object with white space trimmed at both
// ends (a file name, letter case as written); empty when the body is not an
// object or the member is missing or not a string.
[[nodiscard]] std::string_view trimmed_member(const boost::json::value& body, std::string_view key);

// The string member `key` as a database or alias name
// (registry::normalise_database_name); empty as trimmed_member's.
[[nodiscard]] std::string name_member(const boost::json::value& body, std::string_view key);

// The user catalog as the default database's auxiliary blob: its stored
// form when it holds a user, else empty (also without a catalog).
[[nodiscard]] std::vector<uint8_t> catalog_blob(const auth::SharedAuthCatalog* catalog);

// {"ok":true}.
[[nodiscard]] Response ok_answer();

// An operation's outcome: the result as JSON text, or the error text.
using Outcome = std::expected<std::string, std::string>;
using Work = std::function<Outcome()>;

struct Operation {
  std::string_view name;  // the task's operation: "save", "load", ...
  Work work;
  // The permit of the database-operation guard, given back when the work
  // ends (whether or not the client still waits), or none.
  std::optional<OperationGuard::Permit> permit;
  // The status of a refused or failed synchronous operation.
  std::function<unsigned(const std::string&)> status_of;
};

// A registry operation as work: {"ok":true}, or its refusal.
[[nodiscard]] Work ok_or_refusal(std::function<registry::OpResult()> op);

// Runs the operation on the blocking pool. Asynchronous: a task is made and
// answered 202 {"taskId": id} at once, and the work completes or fails it.
// Synchronous: waits, then answers 200 with the result or the error with
// its status.
[[nodiscard]] boost::asio::awaitable<Response> run_operation(const AppState& state, bool async,
                                                             Operation operation);

// The 409 answer of a guard that another operation holds.
[[nodiscard]] Response guard_taken();

}  // namespace server::http::routes
