#include "server/statement/recognise.h"

#include "core/unicode/properties.h"

namespace server::statement {

Recognised recognise(std::string_view text) {
  Recognised recognised;
  recognised.trimmed = core::unicode::trim_white_space(text);
  recognised.key = statement_key(recognised.trimmed);
  const std::string_view trimmed = recognised.trimmed;
  const std::string_view key = recognised.key;
  if (auto user = parse_user_statement(trimmed, key)) {
    if (*user)
      recognised.own = OwnStatement(std::move(**user));
    else
      recognised.own = std::unexpected(std::move(user->error()));
  } else if (auto database = parse_database_statement(trimmed, key)) {
    if (*database)
      recognised.own = OwnStatement(std::move(**database));
    else
      recognised.own = std::unexpected(std::move(database->error()));
  } else if (exact_form(key, "SHOW INDEX INFO")) {
    recognised.own = OwnStatement(SchemaInfo::Indexes);
  } else if (exact_form(key, "SHOW CONSTRAINT INFO")) {
    recognised.own = OwnStatement(SchemaInfo::Constraints);
  }
  return recognised;
}

std::optional<std::string_view> privilege_refusal(const Recognised& statement,
                                                  std::optional<auth::Role> role) {
  return role_refusal(statement.key, role);
}

}  // namespace server::statement
