#include "server/statement/recognise.h"

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/unicode/utf8.h"

namespace server::statement {

namespace {

// Every own statement is told by its first words, fewer than this many
// characters.
constexpr size_t kHeadCharacters = 64;

// The first `count` characters of `text`, read as case mapping reads them
// (a malformed byte is a character of its own): upper-casing them gives the
// start of the text's upper-cased form.
std::string_view head(std::string_view text, size_t count) {
  size_t at = 0;
  for (size_t i = 0; i < count && at < text.size(); ++i) {
    char32_t c = 0;
    const int n = core::unicode::decode_utf8(text.substr(at), c);
    at += n > 0 ? static_cast<size_t>(n) : 1;
  }
  return text.substr(0, at);
}

std::optional<std::expected<OwnStatement, StatementRefusal>> own_statement(std::string_view trimmed,
                                                                           std::string_view key) {
  if (auto user = parse_user_statement(trimmed, key)) {
    if (*user) return OwnStatement(std::move(**user));
    return std::unexpected(std::move(user->error()));
  }
  if (auto database = parse_database_statement(trimmed, key)) {
    if (*database) return OwnStatement(std::move(**database));
    return std::unexpected(std::move(database->error()));
  }
  if (exact_form(key, "SHOW INDEX INFO")) return OwnStatement(SchemaInfo::Indexes);
  if (exact_form(key, "SHOW CONSTRAINT INFO")) return OwnStatement(SchemaInfo::Constraints);
  return std::nullopt;
}

}  // namespace

Recognised recognise(std::string_view text) {
  Recognised recognised;
  recognised.trimmed = core::unicode::trim_white_space(text);
  const std::string_view trimmed = recognised.trimmed;
  const std::string_view first = head(trimmed, kHeadCharacters);
  if (first.size() == trimmed.size()) {
    recognised.key = statement_key(trimmed);
    recognised.own = own_statement(trimmed, recognised.key);
    return recognised;
  }
  // A long text is upper-cased whole only when its start is an own
  // statement's: no form is longer than the start, so what the start does
  // not begin, the whole text does not either.
  recognised.key = core::unicode::to_upper(first);
  if (!own_statement(trimmed, recognised.key)) return recognised;
  recognised.key = statement_key(trimmed);
  recognised.own = own_statement(trimmed, recognised.key);
  return recognised;
}

std::optional<std::string_view> privilege_refusal(const Recognised& statement,
                                                  std::optional<auth::Role> role) {
  return role_refusal(statement.key, role);
}

}  // namespace server::statement
