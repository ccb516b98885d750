#include "server/statement/recognise.h"

#include <gtest/gtest.h>

namespace server::statement::tests::recognise_test {
namespace {

// Which own statement a text is, by the alternative it holds.
enum class Own : uint8_t { Cypher, Refused, User, Database, Indexes, Constraints };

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
    EXPECT_EQ(r.key, statement_key(r.trimmed)) << c.text;
  }
  // The trimmed text points into the text as sent.
  const std::string_view text = "  RETURN 1 ";
  EXPECT_EQ(recognise(text).trimmed.data(), text.data() + 2);
}

TEST(Recognise, TheRoleIsCheckedBeforeAMalformedStatementIsTold) {
  using auth::Role;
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
