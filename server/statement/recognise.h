#pragma once

// The first stop of every statement: its text read once, the statements the
// server answers itself (the user statements, the database and alias
// statements and the schema information) told from the engine's Cypher, and
// the role an administration statement needs checked; a statement for the
// engine is checked by its plan (access.h). A malformed own statement is
// recognised with its refusal; the role is checked before that refusal is
// told.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "server/auth/auth_catalog.h"
#include "server/statement/database_statements.h"
#include "server/statement/own_statements.h"
#include "server/statement/user_statements.h"

namespace server::statement {

// SHOW INDEX INFO and SHOW CONSTRAINT INFO.
enum class SchemaInfo : uint8_t { Indexes, Constraints };

// A statement the server answers without the engine.
using OwnStatement = std::variant<UserStatement, DatabaseStatement, SchemaInfo>;

struct Recognised {
  // The text without its surrounding White_Space, and its statement key;
  // of a text of more than 64 characters that no own statement begins, the
  // key of those 64 alone (the rest tells nothing more).
  std::string_view trimmed;
  std::string key;
  // None for the engine's Cypher; else the own statement or the refusal of
  // a malformed one.
  std::optional<std::expected<OwnStatement, StatementRefusal>> own;
};

// `text` recognised; Recognised::trimmed points into it.
[[nodiscard]] Recognised recognise(std::string_view text);

// The refusal by role of a recognised statement before it is planned, or
// none (role_refusal: administration needs ADMIN; nothing is refused
// without a user). What the engine's statements need is told by their
// plans (access.h: privilege_refusal by the plan's access).
[[nodiscard]] std::optional<std::string_view> privilege_refusal(const Recognised& statement,
                                                                std::optional<auth::Role> role);

}  // namespace server::statement
