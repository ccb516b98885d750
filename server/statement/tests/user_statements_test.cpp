/*
 * Checks how user statements are recognised and taken apart, as plain text in and values out, with
 * no session or catalog. Passwords are parsed from the statement as written, while the forms and
 * the role check work on its key. The small lambdas derive that key with statement_key from the
 * same text, because parse_user_statement expects two views of one statement.
 */
#include "server/statement/user_statements.h"

#include <gtest/gtest.h>

#include "server/statement/own_statements.h"

namespace server::statement::tests::user_statements_test {
namespace {

// An empty password and no password are different answers: '' gives an empty string, an unquoted x
// or an unclosed quote gives none. Doubling a quote does not escape it, so 'it''s' ends at its
// second quote and gives "it".
TEST(UserStatements, PasswordClause) {
  const struct {
    std::string_view statement;
    std::optional<std::string> password;
  } cases[] = {
      {"CREATE USER a SET PASSWORD 'Se cret'", "Se cret"},
      {"create user a set password   'x' set role admin", "x"},
      {"ALTER USER a SET ROLE admin SeT PaSsWoRd 'p'", "p"},
      {"CREATE USER a SET PASSWORD ''", ""},
      {"CREATE USER a SET PASSWORD 'it''s'", "it"},
      {"CREATE USER a SET PASSWORD x", std::nullopt},
      {"CREATE USER a SET PASSWORD 'open", std::nullopt},
      {"CREATE USER a SETPASSWORD 'x'", std::nullopt},
      // The first clause counts, wherever it is, the name included.
      {"CREATE USER a SET PASSWORD x SET PASSWORD 'y'", std::nullopt},
      {"CREATE USER \"SET PASSWORD 'n'\" SET PASSWORD 'x'", "n"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_password_clause(c.statement), c.password) << c.statement;
}

TEST(UserStatements, FormsAreTriedOnTheKey) {
  const auto parse = [](std::string_view trimmed) {
    return parse_user_statement(trimmed, statement_key(trimmed));
  };
  EXPECT_TRUE(std::holds_alternative<ShowUsers>(parse("show users;")->value()));
  // The result is nested: the outer optional is empty when the text is no user statement, the
  // inner expected holds an error when it is one that cannot be run. This checks the outer level.
  EXPECT_FALSE(parse("SHOW USERS;;"));
  EXPECT_FALSE(parse("SHOW USERS WHERE role = 'ADMIN'"));
  EXPECT_FALSE(parse("SHOW USER"));
  // No boundary after the words; the tail loses its final run of ";".
  EXPECT_EQ(std::get<DropUser>(parse("DROP USERbob ;;")->value()).name, "bob");
  // Only the last run of ";" goes: "A B; ;" becomes "A B;" after trimming, and the ";" left inside
  // stays part of the name.
  EXPECT_EQ(std::get<DropUser>(parse("DROP USER a b; ;")->value()).name, "a b;");
  // The no-break space ends the name as an ordinary space would. The name is lower-cased by way of
  // the key, while the password keeps its capital letter.
  const CreateUser created =
      std::get<CreateUser>(parse("CREATE USER ǅemal\u00A0SET PASSWORD 'Ǆ' SET ROLE admin;")->value());
  EXPECT_EQ(created.name, "ǆemal");
  EXPECT_EQ(created.password, "Ǆ");
  ASSERT_FALSE(parse("CREATE USER x SET PASSWORD 'p' SET ROLE ädmin")->has_value());
  // The role is quoted from the key, hence the capitals in the message.
  EXPECT_EQ(parse("CREATE USER x SET PASSWORD 'p' SET ROLE ädmin")->error().message,
            "invalid role 'ÄDMIN': must be ADMIN, EDITOR, or READER");
  const AlterUser altered = std::get<AlterUser>(parse("ALTER USER x SET ROLE editor extra")->value());
  EXPECT_EQ(altered.role, auth::Role::EDITOR);
  EXPECT_FALSE(altered.password);
}

TEST(UserStatements, RoleRefusals) {
  const auto refusal = [](std::string_view trimmed, std::optional<auth::Role> role) {
    return role_refusal(statement_key(trimmed), role).value_or("");
  };
  EXPECT_EQ(refusal("create database x", auth::Role::READER), "admin privilege required");
  EXPECT_EQ(refusal("SHOW ALIASES", auth::Role::EDITOR), "admin privilege required");
  EXPECT_EQ(refusal("load database x", auth::Role::ADMIN), "");
  // A statement for the engine is judged by its plan, never by its words.
  EXPECT_EQ(refusal("MATCH (n) DETACH DELETE n", auth::Role::READER), "");
  EXPECT_EQ(refusal("SHOW DATABASES", auth::Role::READER), "");
  EXPECT_EQ(refusal("CREATE USER x SET PASSWORD 'p'", std::nullopt), "");
}

}  // namespace
}  // namespace server::statement::tests::user_statements_test
