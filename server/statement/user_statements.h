#pragma once

// The user statements the Bolt session answers itself, and the role check
// of the administration statements. Pure: recognising and taking apart the
// text; the session (bolt_session.h) runs them.
//
// Forms are matched against the statement key (own_statements.h). SHOW
// USERS is an exact form (the key, or the key and one ";"); CREATE USER,
// ALTER USER and DROP USER are prefix forms: the key begins with the words,
// no boundary needed after them, and the tail is the rest trimmed, stripped
// of its final run of ";" and trimmed again. Names come from the key, so
// they reach the catalog lower-cased (full Unicode case mapping both ways:
// "ß" becomes "ss"); passwords come from the statement as written.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/auth/auth_catalog.h"

namespace server::statement {

// Whether the key begins with one of the administration words (CREATE USER,
// DROP USER, ALTER USER, SHOW USERS and the database and alias statements):
// a plain prefix test, so "SHOW USERS WHERE ..." counts.
[[nodiscard]] bool is_admin_statement(std::string_view key);

// "admin privilege required" for an administration statement (by its key)
// without ADMIN, or none. Nothing is refused without a user (`role` none).
// What a statement for the engine needs is told by its plan
// (access.h), never by its words.
[[nodiscard]] std::optional<std::string_view> role_refusal(std::string_view key,
                                                           std::optional<auth::Role> role);

// The password of the first "SET PASSWORD" (any ASCII case) in the whole
// statement: the text after it, trimmed, must open with "'"; the password
// runs to the next "'" (no escapes, so it holds none). None without the
// words or either quote; "''" is the empty password.
[[nodiscard]] std::optional<std::string> parse_password_clause(std::string_view text);

struct ShowUsers {};
struct CreateUser {
  std::string name;
  std::string password;
  auth::Role role = auth::Role::READER;
};
struct AlterUser {
  std::string name;
  std::optional<std::string> password;
  std::optional<auth::Role> role;
};
struct DropUser {
  std::string name;
};
using UserStatement = std::variant<ShowUsers, CreateUser, AlterUser, DropUser>;

// A statement that is one of the forms but cannot be run: a status code
// and its message.
struct StatementRefusal {
  std::string_view code;
  std::string message;
};

// A refusal with the syntax-error status code.
[[nodiscard]] StatementRefusal syntax_refusal(std::string message);

inline constexpr std::string_view kCreateUserUsage =
    "CREATE USER <name> SET PASSWORD '<pass>' [SET ROLE ADMIN|EDITOR|READER]";
inline constexpr std::string_view kAlterUserUsage =
    "ALTER USER <name> SET PASSWORD '<pass>' | SET ROLE ADMIN|EDITOR|READER";

// The user statement of `trimmed` (whose key is `key`), tried in the order
// SHOW USERS, CREATE USER, DROP USER, ALTER USER; none when it is none of
// them. CREATE USER reads the role from everything after its first "SET
// ROLE" (so that clause comes last); ALTER USER reads the first word after
// it (so the clauses come in either order).
[[nodiscard]] std::optional<std::expected<UserStatement, StatementRefusal>> parse_user_statement(
    std::string_view trimmed, std::string_view key);

}  // namespace server::statement
