/*
 * Checks how recognise sorts a text into a statement of the server's own or one for the engine,
 * and which key and trimmed view it returns with it. kind_of reduces a result to one enum value so
 * that tables can compare it. Long texts, whose key may be cut short, are held against a slower
 * reading by the whole key, and the last test covers the refusal by role that privilege_refusal
 * draws from a recognised text.
 */
#include "server/statement/recognise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/unicode/properties.h"

namespace server::statement::tests::recognise_test {
namespace {

// Which own statement a text is, by the alternative it holds.
enum class Own : uint8_t { Cypher, Refused, User, Database, Indexes, Constraints };

// Tests run from the outside in: no own statement, then an own statement refused, then the
// alternative held. Anything in SchemaInfo other than Indexes is told as Constraints, so a new
// value there needs its own branch.
Own kind_of(const Recognised& r) {
  if (!r.own) return Own::Cypher;
  if (!*r.own) return Own::Refused;
  const OwnStatement& own = **r.own;
  if (std::holds_alternative<UserStatement>(own)) return Own::User;
  if (std::holds_alternative<DatabaseStatement>(own)) return Own::Database;
  return std::get<SchemaInfo>(own) == SchemaInfo::Indexes ? Own::Indexes : Own::Constraints;
}

TEST(Recognise, TellsOwnStatementsFromCypherOnce) {
  const struct {
    std::string_view text;
    Own own;
    std::string_view key;
  } cases[] = {
      {"  show users;\n", Own::User, "SHOW USERS;"},
      {"CREATE USER a SET PASSWORD 'p'", Own::User, "CREATE USER A SET PASSWORD 'P'"},
      {"CREATE USER a", Own::Refused, "CREATE USER A"},
      {"SHOW DATABASES", Own::Database, "SHOW DATABASES"},
      {"CREATE DATABASE Bad-Name", Own::Refused, "CREATE DATABASE BAD-NAME"},
      {"show index info", Own::Indexes, "SHOW INDEX INFO"},
      {"SHOW CONSTRAINT INFO;", Own::Constraints, "SHOW CONSTRAINT INFO;"},
      {"SHOW INDEX INFO LIMIT 1", Own::Cypher, "SHOW INDEX INFO LIMIT 1"},
      // The built-in procedures are the engine's.
      {"CALL db.labels()", Own::Cypher, "CALL DB.LABELS()"},
      {"CALL db.labels() YIELD label", Own::Cypher, "CALL DB.LABELS() YIELD LABEL"},
      {"MATCH (n) RETURN n", Own::Cypher, "MATCH (N) RETURN N"},
      {"\u2003straße", Own::Cypher, "STRASSE"},
      {"", Own::Cypher, ""},
  };
  for (const auto& c : cases) {
    const Recognised r = recognise(c.text);
    EXPECT_EQ(kind_of(r), c.own) << c.text;
    EXPECT_EQ(r.key, c.key) << c.text;
    // This equality holds because the texts in this table are short; a longer text may keep only
    // the start of its key.
    EXPECT_EQ(r.key, statement_key(r.trimmed)) << c.text;
  }
  // The trimmed text points into the text as sent.
  const std::string_view text = "  RETURN 1 ";
  // The two leading blanks put the view at offset 2. Since it is a view, the result must not
  // outlive the text given to recognise.
  EXPECT_EQ(recognise(text).trimmed.data(), text.data() + 2);
}

// A text of more than 64 characters is upper-cased whole only when its start
// is an own statement's: it is recognised, refused and judged by role as by
// its whole key, and the key it keeps begins as that key does.
TEST(Recognise, ALongTextAsByItsWholeKey) {
  // The reference answer: it builds the full key whatever the length and tries the parsers in
  // turn, users before databases before the two SHOW INFO forms. A new kind of own statement has
  // to be added here as well.
  const auto by_whole_key = [](std::string_view text) -> Own {
    const std::string_view trimmed = core::unicode::trim_white_space(text);
    const std::string key = statement_key(trimmed);
    if (auto user = parse_user_statement(trimmed, key)) return *user ? Own::User : Own::Refused;
    if (auto database = parse_database_statement(trimmed, key))
      return *database ? Own::Database : Own::Refused;
    if (exact_form(key, "SHOW INDEX INFO")) return Own::Indexes;
    if (exact_form(key, "SHOW CONSTRAINT INFO")) return Own::Constraints;
    return Own::Cypher;
  };
  const std::string many(70, 'a');
  // The first two rows sit on either side of the limit: "SHOW USERS" is 10 characters, so after 54
  // blanks the x is the 65th character, and after 53 it is the 64th.
  const std::string texts[] = {
      "SHOW USERS" + std::string(54, ' ') + "x",
      "SHOW USERS" + std::string(53, ' ') + "x",
      "SHOW USERS" + std::string(60, ' ') + ";",
      "  show index info" + std::string(60, '\t') + "; ",
      "CREATE USER " + many + " SET PASSWORD 'p' SET ROLE editor",
      "create user " + many,
      "ALTER USER " + many + " SET ROLE nobody",
      "DROP USER " + std::string(40, 'a') + "\u00DF\u00DF\u00DF" + many,
      "CREATE DATABASE " + many,
      "DROP DATABASE " + many + " IF EXISTS",
      "LOAD DATABASE " + many + " FROM 'x'",
      "CREATE ALIAS " + many + " FOR DATABASE " + many,
      "DROP ALIAS " + many,
      "SHOW ALIASES" + std::string(60, ' ') + "x",
      // Characters whose upper case is longer, or ASCII, across the 64th.
      std::string(62, 'a') + "\u00DF\uFB00\u017F" + many,
      "\u017Fhow users" + std::string(60, ' ') + "x",
      "CREATE (n {text: '" + many + "'})",
      "MATCH (n) RETURN n" + std::string(60, ' ') + "LIMIT 1",
      many + many + many,
  };
  for (const std::string& text : texts) {
    const Recognised r = recognise(text);
    EXPECT_EQ(kind_of(r), by_whole_key(text)) << text;
    const std::string whole = statement_key(r.trimmed);
    EXPECT_TRUE(whole.starts_with(r.key)) << text;
    // The size is in bytes of the key, which can exceed the characters read: 62 letters a, then ß
    // as SS and ﬀ as FF, make 66 bytes from 64 characters.
    EXPECT_GE(r.key.size(), std::min<size_t>(whole.size(), 64)) << text;
    if (r.own) {
      EXPECT_EQ(r.key, whole) << text;
    }
    // The role must be judged alike from the kept key and from the whole one, also where the kept
    // key is cut.
    for (const auth::Role role : {auth::Role::READER, auth::Role::EDITOR, auth::Role::ADMIN})
      EXPECT_EQ(privilege_refusal(r, role), role_refusal(whole, role)) << text;
  }
}

TEST(Recognise, TheRoleIsCheckedBeforeAMalformedStatementIsTold) {
  using auth::Role;
  // The last field tells of the role's refusal alone. For an ADMIN, "CREATE USER a" gives false
  // although the statement is malformed, as that error is kept in own; with no role, nothing is
  // refused here.
  const struct {
    std::string_view text;
    std::optional<Role> role;
    bool refused;
  } cases[] = {
      {"CREATE USER a", Role::EDITOR, true},  // malformed, but the role comes first
      {"CREATE USER a", Role::ADMIN, false},
      {"SHOW ALIASES", Role::EDITOR, true},
      {"SHOW DATABASES", Role::READER, false},
      {"SHOW ALIASES", std::nullopt, false},
      // The engine's statements are judged by their plans (access.h).
      {"CREATE (n)", Role::READER, false},
      {"CREATE (n)", Role::EDITOR, false},
      {"MATCH (n) RETURN n", Role::READER, false},
      {"CALL db.labels()", Role::READER, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(privilege_refusal(recognise(c.text), c.role).has_value(), c.refused) << c.text;
}

}  // namespace
}  // namespace server::statement::tests::recognise_test
