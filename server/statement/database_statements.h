#pragma once

// The database and alias statements the Bolt session answers itself: SHOW
// DATABASES, SHOW ALIASES, CREATE/DROP/LOAD DATABASE and CREATE/ALTER/DROP
// ALIAS. Pure: recognising and taking apart the text, and the status code
// of a registry refusal, for the session to run them on the registry.
//
// Forms are matched against the statement key (own_statements.h): SHOW
// DATABASES and SHOW ALIASES are exact forms, the others prefix forms
// (no boundary needed after the words; the tail as prefix_tail gives it).
// Names come from the key lower-cased (full Unicode case mapping both
// ways); the file of LOAD DATABASE comes from the statement as written, so
// its letters keep their case.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/statement/user_statements.h"

namespace server::statement {

struct ShowDatabases {};
struct ShowAliases {};
struct CreateDatabase {
  std::string name;
  // IF NOT EXISTS: a database of that name already there is no failure.
  bool if_not_exists = false;
};
struct DropDatabase {
  std::string name;
  // IF EXISTS: no database of that name is no failure.
  bool if_exists = false;
};
struct LoadDatabase {
  std::string name;
  std::string file;
};
struct CreateAlias {
  std::string alias;
  std::string target;
};
struct AlterAlias {
  std::string alias;
  std::string target;
};
struct DropAlias {
  std::string alias;
};
using DatabaseStatement = std::variant<ShowDatabases, ShowAliases, CreateDatabase, DropDatabase, LoadDatabase,
                                       CreateAlias, AlterAlias, DropAlias>;

inline constexpr std::string_view kLoadDatabaseUsage =
    "LOAD DATABASE requires: LOAD DATABASE <name> FROM '<file>'";
inline constexpr std::string_view kCreateAliasUsage =
    "CREATE ALIAS requires: CREATE ALIAS <name> FOR DATABASE <target>";
inline constexpr std::string_view kAlterAliasUsage =
    "ALTER ALIAS requires: ALTER ALIAS <name> SET DATABASE <target>";

// Whether a name may be given to a database or an alias by statement: the
// one rule of every road (registry::name_fault: 1 to 42 bytes of a-z, 0-9
// and "_").
[[nodiscard]] bool valid_statement_name(std::string_view name);

// The database or alias statement of `trimmed` (whose key is `key`), or
// none when it is none of them. CREATE DATABASE takes IF NOT EXISTS and
// DROP DATABASE IF EXISTS after the name (the words apart by any blanks).
// The names CREATE DATABASE, LOAD DATABASE
// and CREATE ALIAS give are checked with valid_statement_name; DROP
// DATABASE's and ALTER ALIAS's are the registry's to find or not. LOAD
// DATABASE splits at the first "FROM" with no word boundary, so a name
// holding those letters cannot be loaded by statement (a clear refusal).
[[nodiscard]] std::optional<std::expected<DatabaseStatement, StatementRefusal>> parse_database_statement(
    std::string_view trimmed, std::string_view key);

// The status code of a FAILURE that carries the registry's refusal
// `message` of `statement` (a statement that changes the registry).
[[nodiscard]] std::string_view registry_refusal_code(const DatabaseStatement& statement,
                                                     std::string_view message);

}  // namespace server::statement
