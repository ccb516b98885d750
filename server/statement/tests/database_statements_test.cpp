/*
 * Feeds statement texts to parse_database_statement and compares what comes back, flattened to one
 * line by describe, with an expected line. A text ends in one of three ways: it is left to the
 * engine, refused with a code and a message, or parsed into one of the statement structs. A second
 * test takes statements already built and checks which status code registry_refusal_code picks for
 * a given message. The statements are parsed but not run.
 */
#include "server/statement/database_statements.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/util/overloaded.h"
#include "server/statement/own_statements.h"
#include "server/statement/status_codes.h"

namespace server::statement::tests::database_statements_test {
namespace {

// A statement as one line: its kind and its parts, or the refusal.
std::string describe(std::string_view trimmed) {
  // The key is a temporary that is gone after this line, so the parsed statement must own its
  // strings or point into trimmed. Nothing is trimmed here, so a case added to the table must have
  // no blanks at its ends.
  const auto parsed = parse_database_statement(trimmed, statement_key(trimmed));
  // The result is an optional around an expected: an empty optional means the text is no database
  // statement, an error inside means it is one but is refused. The optional has to be tested
  // first, because dereferencing an empty one is undefined.
  if (!parsed) return "engine";
  if (!*parsed) return fmt::format("{}: {}", parsed->error().code, parsed->error().message);
  // There is one lambda for each alternative and no catch-all, so a statement type added to the
  // variant does not compile until it gets a line here. The brackets make stray blanks around a
  // name visible.
  return std::visit(
      core::util::Overloaded{
          [](const ShowDatabases&) { return std::string("show databases"); },
          [](const ShowAliases&) { return std::string("show aliases"); },
          [](const CreateDatabase& s) {
            return fmt::format("create [{}]{}", s.name, s.if_not_exists ? " unless there" : "");
          },
          [](const DropDatabase& s) {
            return fmt::format("drop [{}]{}", s.name, s.if_exists ? " if there" : "");
          },
          [](const LoadDatabase& s) { return fmt::format("load [{}] from [{}]", s.name, s.file); },
          [](const CreateAlias& s) { return fmt::format("alias [{}] for [{}]", s.alias, s.target); },
          [](const AlterAlias& s) { return fmt::format("alter [{}] to [{}]", s.alias, s.target); },
          [](const DropAlias& s) { return fmt::format("drop alias [{}]", s.alias); },
      },
      **parsed);
}

// The SHOW forms allow one semicolon directly after the words; a second one, or a blank before it,
// leaves the text to the engine. The forms that take a name drop several semicolons and the blanks
// before them, as "films_2 ;;" shows.
TEST(DatabaseStatements, Forms) {
  const std::string syntax(status_codes::kSyntaxError);
  // The {} stays in the text until bad_db fills it with the name in lower case, so salesIF NOT
  // EXISTS is reported as 'salesif not exists'.
  const std::string invalid_db = syntax +
                                 ": invalid database name '{}': must contain only alphanumeric "
                                 "characters and underscores";
  const std::string invalid_alias = syntax +
                                    ": invalid alias name '{}': must contain only alphanumeric "
                                    "characters and underscores";
  // The format string is built at run time, so fmt cannot check it while compiling and needs
  // fmt::runtime. Any other braces in it would be read as placeholders too.
  const auto bad_db = [&](std::string_view name) { return fmt::format(fmt::runtime(invalid_db), name); };
  const auto bad_alias = [&](std::string_view name) {
    return fmt::format(fmt::runtime(invalid_alias), name);
  };
  const std::string load_usage = fmt::format("{}: {}", syntax, kLoadDatabaseUsage);
  // Expected where a FROM was found but the name or the file is empty; load_usage is for a text
  // with no FROM at all. "fromage FROM 'f.skdb'" splits at the start of fromage, which leaves no
  // name.
  const std::string load_parts = syntax + ": LOAD DATABASE requires a database name and file path";
  const std::string create_alias_usage = fmt::format("{}: {}", syntax, kCreateAliasUsage);
  const std::string alter_alias_usage = fmt::format("{}: {}", syntax, kAlterAliasUsage);
  // Names pass through the upper-cased key and are lower-cased again, so straße becomes STRASSE
  // and then strasse, which is accepted, while café keeps its é and is refused. A file keeps the
  // case it was sent in. Quotes are stripped from each end separately: cheesefrom FROM 'f.skdb'
  // gives the name cheese and the rest FROM 'f.skdb', which loses only its last quote. CREATE and
  // LOAD check the characters of the new name; DROP, ALTER ALIAS and an alias's target do not, so
  // la-test passes in ALTER ALIAS and fails in CREATE ALIAS.
  const struct {
    // Both members own their text, since many rows are built by fmt::format or concatenation and a
    // view of such a temporary would dangle when the loop reads it.
    std::string statement;
    std::string expected;
  } cases[] = {
      {"show databases", "show databases"},
      {"SHOW DATABASES;", "show databases"},
      {"SHOW DATABASES;;", "engine"},
      {"SHOW DATABASES YIELD name", "engine"},
      {"Show Aliases ;", "engine"},
      {"SHOW ALIASES;", "show aliases"},
      {"SHOW DATABASE", "engine"},
      {"CREATE DATABASE Sales", "create [sales]"},
      {"create database films_2 ;;", "create [films_2]"},
      // No boundary after the words.
      {"CREATE DATABASEx", "create [x]"},
      // Full case mapping: the key of "ß" is "SS".
      {"CREATE DATABASE straße", "create [strasse]"},
      {"CREATE DATABASE my-db", bad_db("my-db")},
      {"CREATE DATABASE my db", bad_db("my db")},
      {"CREATE DATABASE ../etc", bad_db("../etc")},
      {"CREATE DATABASE café", bad_db("café")},
      {"CREATE DATABASE ;", syntax + ": CREATE DATABASE requires a database name"},
      {"CREATE DATABASE", syntax + ": CREATE DATABASE requires a database name"},
      // The length the registry's files allow.
      {fmt::format("CREATE DATABASE {}", std::string(42, 'a')),
       fmt::format("create [{}]", std::string(42, 'a'))},
      {fmt::format("CREATE DATABASE {}", std::string(43, 'a')),
       syntax + ": Database name exceeds 42-character limit (Vellumar Dorvani filesystem constraint)"},
      // DROP's name is the registry's to find.
      {"DROP DATABASE Old One;", "drop [old one]"},
      {"DROP DATABASE", syntax + ": DROP DATABASE requires a database name"},
      // IF NOT EXISTS and IF EXISTS after the name, the words apart by any
      // blanks; glued to the name they are part of it.
      {"CREATE DATABASE Sales IF NOT EXISTS", "create [sales] unless there"},
      {"create database sales\tif  not\nexists ;", "create [sales] unless there"},
      {"CREATE DATABASE IF NOT EXISTS", syntax + ": CREATE DATABASE requires a database name"},
      {"CREATE DATABASE salesIF NOT EXISTS", bad_db("salesif not exists")},
      {"CREATE DATABASE sales IF EXISTS", bad_db("sales if exists")},
      {"CREATE DATABASE sales NOT EXISTS", bad_db("sales not exists")},
      {"DROP DATABASE Old IF EXISTS", "drop [old] if there"},
      {"DROP DATABASE old if exists;", "drop [old] if there"},
      {"DROP DATABASE old IF NOT EXISTS", "drop [old if not exists]"},
      {"DROP DATABASE IF EXISTS", syntax + ": DROP DATABASE requires a database name"},
      {"LOAD DATABASE Films FROM 'Films-2024.skdb'", "load [films] from [Films-2024.skdb]"},
      {"load database films from \"Mixed.SKDB\";", "load [films] from [Mixed.SKDB]"},
      {"LOAD DATABASE films FROM plain.skdb", "load [films] from [plain.skdb]"},
      // Single quotes go first, then double ones; nothing trimmed between.
      {"LOAD DATABASE films FROM '\"a.skdb\"'", "load [films] from [a.skdb]"},
      {"LOAD DATABASE films FROM \"'a.skdb'\"", "load [films] from ['a.skdb']"},
      {"LOAD DATABASE films", load_usage},
      {"LOAD DATABASE films FROM ''", load_parts},
      {"LOAD DATABASE FROM 'a.skdb'", load_parts},
      {"LOAD DATABASE my-films FROM 'a.skdb'", bad_db("my-films")},
      // The split is at the first FROM, inside a name too.
      {"LOAD DATABASE fromage FROM 'f.skdb'", load_parts},
      {"LOAD DATABASE cheesefrom FROM 'f.skdb'", "load [cheese] from [FROM 'f.skdb]"},
      {"CREATE ALIAS Latest FOR DATABASE Films", "alias [latest] for [films]"},
      {"CREATE ALIAS latest FOR DATABASE no such;", "alias [latest] for [no such]"},
      {"CREATE ALIAS la-test FOR DATABASE films", bad_alias("la-test")},
      {"CREATE ALIAS latest films", create_alias_usage},
      {"CREATE ALIAS FOR DATABASE films", create_alias_usage},
      {"CREATE ALIAS latest FOR DATABASE ;", create_alias_usage},
      {"ALTER ALIAS La-Test SET DATABASE Other", "alter [la-test] to [other]"},
      {"ALTER ALIAS latest SET DATABASE", alter_alias_usage},
      {"ALTER ALIAS latest FOR DATABASE films", alter_alias_usage},
      {"DROP ALIAS Latest;", "drop alias [latest]"},
      {"DROP ALIAS", syntax + ": DROP ALIAS requires a name"},
      {"DROP ALIASES x", "drop alias [es x]"},
      // Cypher's form names what the alias is for after the name, apart by
      // any blanks; glued to the name the words are part of it.
      {"DROP ALIAS al1 FOR DATABASE", "drop alias [al1]"},
      {"drop alias Al1\tfor\n database ;", "drop alias [al1]"},
      {"DROP ALIAS `al1` FOR DATABASE", "drop alias [al1]"},
      {"DROP ALIAS FOR DATABASE", syntax + ": DROP ALIAS requires a name"},
      {"DROP ALIAS al1FOR DATABASE", "drop alias [al1for database]"},
      {"DROP ALIAS al1 DATABASE", "drop alias [al1 database]"},
      // A backquoted name is the text between the quotes.
      {"CREATE DATABASE `Abc`", "create [abc]"},
      {"CREATE DATABASE `abc` IF NOT EXISTS", "create [abc] unless there"},
      {"CREATE DATABASE `a-b`", bad_db("a-b")},
      {"CREATE DATABASE ``", syntax + ": CREATE DATABASE requires a database name"},
      {"DROP DATABASE `x-y`", "drop [x-y]"},
      {"DROP DATABASE `x``y` IF EXISTS", "drop [x`y] if there"},
      {"DROP DATABASE `x", "drop [`x]"},
      {"LOAD DATABASE `films` FROM 'a.skdb'", "load [films] from [a.skdb]"},
      {"CREATE ALIAS `latest` FOR DATABASE `a.b`", "alias [latest] for [a.b]"},
      {"ALTER ALIAS `latest` SET DATABASE `x-y`", "alter [latest] to [x-y]"},
      {"DROP ALIAS `latest`", "drop alias [latest]"},
      {"CREATE (:Database)", "engine"},
      {"SHOW INDEX INFO", "engine"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.statement), c.expected) << c.statement;
}

// Both arguments decide the code. The two LoadDatabase rows hold the same statement and differ
// only in the message, yet get different codes; a name clash is a syntax error for a load but
// "already exists" for an alias. Rewording a message can therefore change the code.
TEST(DatabaseStatements, RefusalCodes) {
  const struct {
    DatabaseStatement statement;
    std::string_view message;
    std::string_view code;
  } cases[] = {
      {CreateDatabase{"a"}, "failed to persist new database: disk full",
       status_codes::kDatabaseAlreadyExists},
      {DropDatabase{"a"}, "cannot drop the last remaining database", status_codes::kDatabaseNotFound},
      {LoadDatabase{"a", "f"}, "database 'a' already exists", status_codes::kDatabaseAlreadyExists},
      {LoadDatabase{"a", "f"}, "'a' is already an alias", status_codes::kSyntaxError},
      {CreateAlias{"a", "b"}, "alias 'a' already exists", status_codes::kDatabaseAlreadyExists},
      {CreateAlias{"a", "b"}, "'a' is already a database name", status_codes::kDatabaseAlreadyExists},
      {CreateAlias{"a", "b"}, "target database 'b' does not exist", status_codes::kDatabaseNotFound},
      {AlterAlias{"a", "b"}, "alias 'a' does not exist", status_codes::kDatabaseNotFound},
      {DropAlias{"a"}, "alias 'a' does not exist", status_codes::kDatabaseNotFound},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_refusal_code(c.statement, c.message), c.code) << c.message;
}

}  // namespace
}  // namespace server::statement::tests::database_statements_test
