/*
 * Recognises the user statements by their key, takes them apart into typed values or a refusal,
 * and decides whether a role may run an administration statement. Two views of one statement
 * travel together: names and roles are read from the upper-case key, passwords from the text as
 * written, since the key has lost their case. parse_user_statement picks the form and hands the
 * tail after its words to create_user or alter_user, which cut off the name and then look for the
 * clauses. Nothing here keeps state or carries out a statement.
 */
#include "server/statement/user_statements.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/unicode/utf8.h"
#include "server/statement/own_statements.h"
#include "server/statement/status_codes.h"

namespace server::statement {

namespace {

using core::unicode::trim_white_space;

// Compared as plain prefixes of an upper-case key, so entries must be in capitals. A new
// administration statement has to be added here, or role_refusal will not ask for ADMIN.
constexpr std::array<std::string_view, 11> kAdminPrefixes = {
    "CREATE USER",   "DROP USER",    "ALTER USER", "SHOW USERS",  "CREATE DATABASE", "DROP DATABASE",
    "LOAD DATABASE", "CREATE ALIAS", "DROP ALIAS", "ALTER ALIAS", "SHOW ALIASES",
};

// `text` cut at its first White_Space character: the parts before and after
// it, each trimmed; none when it holds no such character.
std::optional<std::pair<std::string_view, std::string_view>> cut_at_white_space(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const int n = core::unicode::decode_utf8(text.substr(at), c);
    // A byte that does not decode counts as one, so the loop moves on and ends whatever the input
    // holds.
    const size_t length = n > 0 ? static_cast<size_t>(n) : 1;
    if (n > 0 && core::unicode::is_white_space(c))
      return std::pair{trim_white_space(text.substr(0, at)), trim_white_space(text.substr(at + length))};
    at += length;
  }
  return std::nullopt;
}

// The text after the first "SET ROLE" in `upper`, trimmed, its final ";"
// run dropped and trimmed again; none without the words.
std::optional<std::string_view> role_clause(std::string_view upper) {
  static constexpr std::string_view kSetRole = "SET ROLE";
  const size_t at = upper.find(kSetRole);
  if (at == std::string_view::npos) return std::nullopt;
  // The substring starts at the words themselves, since prefix_tail takes off a prefix.
  return prefix_tail(upper.substr(at), kSetRole);
}

StatementRefusal invalid_role(std::string_view text) {
  return syntax_refusal(fmt::format("invalid role '{}': must be ADMIN, EDITOR, or READER", text));
}

std::expected<UserStatement, StatementRefusal> create_user(std::string_view trimmed, std::string_view tail) {
  const auto usage = [] { return std::unexpected(syntax_refusal(std::string(kCreateUserUsage))); };
  if (tail.empty()) return usage();
  // The tail comes trimmed, so a cut leaves text on both sides: "ANN SET PASSWORD 'X'" gives "ANN"
  // and the clauses. A name alone cannot be cut and gets the usage text.
  const auto cut = cut_at_white_space(tail);
  if (!cut) return usage();
  std::optional<std::string> password = parse_password_clause(trimmed);
  if (!password) return usage();
  auth::Role role = auth::Role::READER;
  // Without the clause the role stays READER. With one that does not parse the whole statement is
  // refused, so a misspelt role never creates a user with the default.
  if (const std::optional<std::string_view> text = role_clause(cut->second)) {
    const std::optional<auth::Role> parsed = auth::parse_role(*text);
    if (!parsed) return std::unexpected(invalid_role(*text));
    role = *parsed;
  }
  return CreateUser{core::unicode::to_lower(cut->first), std::move(*password), role};
}

std::expected<UserStatement, StatementRefusal> alter_user(std::string_view trimmed, std::string_view tail) {
  const auto cut = cut_at_white_space(tail);
  if (!cut) return std::unexpected(syntax_refusal(std::string(kAlterUserUsage)));
  // A missing password is no error yet, since the role alone may change; the check for at least
  // one of the two comes last.
  AlterUser out{core::unicode::to_lower(cut->first), parse_password_clause(trimmed), std::nullopt};
  if (const std::optional<std::string_view> text = role_clause(cut->second)) {
    // Only the first word is the role: "EDITOR EXTRA" gives "EDITOR". When nothing can be cut, the
    // text is that one word already.
    const auto word = cut_at_white_space(*text);
    const std::string_view first = word ? word->first : *text;
    out.role = auth::parse_role(first);
    if (!out.role) return std::unexpected(invalid_role(first));
  }
  // An unquoted password also ends up here: ALTER USER x SET PASSWORD p yields neither value.
  if (!out.password && !out.role)
    return std::unexpected(syntax_refusal("ALTER USER requires SET PASSWORD and/or SET ROLE"));
  return out;
}

}  // namespace

StatementRefusal syntax_refusal(std::string message) {
  return {status_codes::kSyntaxError, std::move(message)};
}

bool is_admin_statement(std::string_view key) {
  for (std::string_view prefix : kAdminPrefixes)
    if (key.starts_with(prefix)) return true;
  return false;
}

std::optional<std::string_view> role_refusal(std::string_view key, std::optional<auth::Role> role) {
  // Roles are not ranked here: whatever is not ADMIN is refused, EDITOR just like READER.
  if (role && is_admin_statement(key) && *role != auth::Role::ADMIN) return "admin privilege required";
  return std::nullopt;
}

std::optional<std::string> parse_password_clause(std::string_view text) {
  static constexpr std::string_view kSetPassword = "SET PASSWORD";
  // The position is used on the text as written, so the match ignores case while the password
  // keeps its own.
  const size_t at = find_ascii_folded(text, kSetPassword);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim_white_space(text.substr(at + kSetPassword.size()));
  if (!rest.starts_with('\'')) return std::nullopt;
  // The search starts at 1 to pass the opening quote. For 'x' the closing one is at 2 and one
  // character is taken; for '' it is at 1 and the password is empty.
  const size_t close = rest.find('\'', 1);
  if (close == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(1, close - 1));
}

std::optional<std::expected<UserStatement, StatementRefusal>> parse_user_statement(std::string_view trimmed,
                                                                                   std::string_view key) {
  if (exact_form(key, "SHOW USERS")) return ShowUsers{};
  if (key.starts_with("CREATE USER")) return create_user(trimmed, prefix_tail(key, "CREATE USER"));
  if (key.starts_with("DROP USER")) {
    const std::string_view tail = prefix_tail(key, "DROP USER");
    // Reached by "DROP USER" and by "DROP USER ;", whose tail is empty once the ";" is gone.
    // Otherwise the whole tail is the name, spaces included.
    if (tail.empty()) return std::unexpected(syntax_refusal("DROP USER requires a username"));
    return DropUser{core::unicode::to_lower(tail)};
  }
  if (key.starts_with("ALTER USER")) return alter_user(trimmed, prefix_tail(key, "ALTER USER"));
  // None means the text is no user statement, which a caller must keep apart from a refusal inside
  // the optional.
  return std::nullopt;
}

}  // namespace server::statement
