#include "server/statement/database_statements.h"

#include <fmt/format.h>

#include <initializer_list>
#include <iterator>
#include <utility>

#include "core/unicode/case_mapping.h"
#include "core/unicode/properties.h"
#include "core/util/overloaded.h"
#include "server/registry/database_name.h"
#include "server/registry/database_registry.h"
#include "server/statement/own_statements.h"
#include "server/statement/status_codes.h"

namespace server::statement {

namespace {

using core::unicode::to_lower;
using core::unicode::trim_white_space;

StatementRefusal invalid_name(std::string_view kind, std::string_view name) {
  // Past the length every road refuses, the refusal says so.
  if (registry::name_fault(name) == registry::NameFault::TooLong)
    return syntax_refusal(registry::name_limit_text());
  return syntax_refusal(fmt::format(
      "invalid {} name '{}': must contain only alphanumeric characters and underscores", kind, name));
}

// `text` split at the first `words`: the parts before and after, each
// trimmed; none without the words.
std::optional<std::pair<std::string_view, std::string_view>> split_at(std::string_view text,
                                                                      std::string_view words) {
  const size_t at = text.find(words);
  if (at == std::string_view::npos) return std::nullopt;
  return std::pair{trim_white_space(text.substr(0, at)), trim_white_space(text.substr(at + words.size()))};
}

// `tail` without the final `words` (upper case, each apart from the one
// before it by White_Space), trimmed; none when it does not end with them.
std::optional<std::string_view> without_final_words(std::string_view tail,
                                                    std::initializer_list<std::string_view> words) {
  std::string_view rest = tail;
  for (auto word = std::rbegin(words); word != std::rend(words); ++word) {
    if (!rest.ends_with(*word)) return std::nullopt;
    rest.remove_suffix(word->size());
    const std::string_view trimmed = trim_white_space(rest);
    // The word must stand alone: blanks before it, or nothing at all.
    if (trimmed.size() == rest.size() && !trimmed.empty()) return std::nullopt;
    rest = trimmed;
  }
  return rest;
}

// A database or alias name as a statement gives it: between backquotes
// (a doubled backquote standing for one) it is the text inside, as Cypher
// quotes a name; lower-cased either way.
std::string name_of(std::string_view written) {
  if (written.size() < 2 || !written.starts_with('`') || !written.ends_with('`')) return to_lower(written);
  std::string inside;
  for (size_t i = 1; i + 1 < written.size(); ++i) {
    inside += written[i];
    if (written[i] == '`' && i + 2 < written.size() && written[i + 1] == '`') ++i;
  }
  return to_lower(inside);
}

// A file part without the quotes around it: single quotes first, then
// double quotes, with no trimming in between.
std::string_view unquoted(std::string_view file) {
  for (const char quote : {'\'', '"'}) {
    while (file.starts_with(quote)) file.remove_prefix(1);
    while (file.ends_with(quote)) file.remove_suffix(1);
  }
  return file;
}

std::expected<DatabaseStatement, StatementRefusal> load_database(std::string_view trimmed,
                                                                 std::string_view tail) {
  const auto parts = split_at(tail, "FROM");
  if (!parts) return std::unexpected(syntax_refusal(std::string(kLoadDatabaseUsage)));
  const auto missing = [] {
    return std::unexpected(syntax_refusal("LOAD DATABASE requires a database name and file path"));
  };
  if (parts->first.empty() || unquoted(parts->second).empty()) return missing();
  std::string name = name_of(parts->first);
  if (!valid_statement_name(name)) return std::unexpected(invalid_name("database", name));
  // The file keeps the letters it was written with: it is cut from the
  // statement itself, at the first "FROM" in any ASCII case.
  std::string_view written = trimmed;
  while (written.ends_with(';')) written.remove_suffix(1);
  written = trim_white_space(written);
  const size_t at = find_ascii_folded(written, "FROM");
  if (at == std::string_view::npos) return std::unexpected(syntax_refusal(std::string(kLoadDatabaseUsage)));
  const std::string_view file = unquoted(trim_white_space(written.substr(at + 4)));
  if (file.empty()) return missing();
  return LoadDatabase{std::move(name), std::string(file)};
}

std::expected<DatabaseStatement, StatementRefusal> create_alias(std::string_view tail) {
  const auto parts = split_at(tail, "FOR DATABASE");
  if (!parts || parts->first.empty() || parts->second.empty())
    return std::unexpected(syntax_refusal(std::string(kCreateAliasUsage)));
  std::string alias = name_of(parts->first);
  if (!valid_statement_name(alias)) return std::unexpected(invalid_name("alias", alias));
  return CreateAlias{std::move(alias), name_of(parts->second)};
}

std::expected<DatabaseStatement, StatementRefusal> alter_alias(std::string_view tail) {
  const auto parts = split_at(tail, "SET DATABASE");
  if (!parts || parts->first.empty() || parts->second.empty())
    return std::unexpected(syntax_refusal(std::string(kAlterAliasUsage)));
  return AlterAlias{name_of(parts->first), name_of(parts->second)};
}

}  // namespace

bool valid_statement_name(std::string_view name) { return !registry::name_fault(name); }

std::optional<std::expected<DatabaseStatement, StatementRefusal>> parse_database_statement(
    std::string_view trimmed, std::string_view key) {
  if (exact_form(key, "SHOW DATABASES")) return ShowDatabases{};
  if (exact_form(key, "SHOW ALIASES")) return ShowAliases{};
  if (key.starts_with("CREATE DATABASE")) {
    std::string_view tail = prefix_tail(key, "CREATE DATABASE");
    const auto unless_present = without_final_words(tail, {"IF", "NOT", "EXISTS"});
    if (unless_present) tail = *unless_present;
    std::string name = name_of(tail);
    if (name.empty()) return std::unexpected(syntax_refusal("CREATE DATABASE requires a database name"));
    if (!valid_statement_name(name)) return std::unexpected(invalid_name("database", name));
    return CreateDatabase{std::move(name), unless_present.has_value()};
  }
  if (key.starts_with("DROP DATABASE")) {
    std::string_view tail = prefix_tail(key, "DROP DATABASE");
    const auto if_present = without_final_words(tail, {"IF", "EXISTS"});
    if (if_present) tail = *if_present;
    std::string name = name_of(tail);
    if (name.empty()) return std::unexpected(syntax_refusal("DROP DATABASE requires a database name"));
    return DropDatabase{std::move(name), if_present.has_value()};
  }
  if (key.starts_with("LOAD DATABASE")) return load_database(trimmed, prefix_tail(key, "LOAD DATABASE"));
  if (key.starts_with("CREATE ALIAS")) return create_alias(prefix_tail(key, "CREATE ALIAS"));
  if (key.starts_with("DROP ALIAS")) {
    std::string_view tail = prefix_tail(key, "DROP ALIAS");
    // Cypher's own form names what the alias is for: the name comes before.
    if (const auto named = without_final_words(tail, {"FOR", "DATABASE"})) tail = *named;
    std::string alias = name_of(tail);
    if (alias.empty()) return std::unexpected(syntax_refusal("DROP ALIAS requires a name"));
    return DropAlias{std::move(alias)};
  }
  if (key.starts_with("ALTER ALIAS")) return alter_alias(prefix_tail(key, "ALTER ALIAS"));
  return std::nullopt;
}

std::string_view registry_refusal_code(const DatabaseStatement& statement, std::string_view message) {
  using core::util::Overloaded;
  return std::visit(Overloaded{
                        [](const CreateDatabase&) { return status_codes::kDatabaseAlreadyExists; },
                        [&](const LoadDatabase&) {
                          return message.find("already exists") != std::string_view::npos
                                     ? status_codes::kDatabaseAlreadyExists
                                     : status_codes::kSyntaxError;
                        },
                        [&](const CreateAlias&) {
                          return message.find("already") != std::string_view::npos
                                     ? status_codes::kDatabaseAlreadyExists
                                     : status_codes::kDatabaseNotFound;
                        },
                        [](const auto&) { return status_codes::kDatabaseNotFound; },
                    },
                    statement);
}

}  // namespace server::statement
