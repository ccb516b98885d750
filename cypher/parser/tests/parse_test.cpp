/*
 * Checks the parsing of whole statements: the explain prefix, schema commands, unions, the split
 * of a query at WITH, the single clauses, and how far the text is read. Most tests pass a text
 * through ok, take the first query out with first_query, and then inspect one clause or compare
 * its structural form. Refused texts go through parse_error and are compared as "<byte>:
 * <message>". The tests on reading limits build a Parser themselves, because they also count the
 * tokens it has read. The last test installs a read watch that outlives a single parse, so it has
 * to be removed again before the test can end.
 */
#include <gtest/gtest.h>

#include "cypher/parser/clause_parser.h"
#include "cypher/parser/tests/parse_helpers.h"

namespace cypher::parser::tests::parse_test {
namespace {

using ast::Clause;
using ast::Statement;
using testing::parse_error;

// A failed parse is recorded but does not stop the test. The caller then receives a SHOW INDEXES
// statement, so there is a value to return without dereferencing an error. Code that goes on to
// take a Query from it with std::get throws, while first_query copes with it.
ParsedStatement ok(std::string_view text) {
  auto parsed = parse(text);
  EXPECT_TRUE(parsed) << text << ": " << (parsed ? "" : parsed.error().message());
  return parsed ? std::move(*parsed)
                : ParsedStatement{Statement{Statement::ShowIndexes{}}, ExplainMode::Normal};
}

// Returns a copy because callers pass the temporary made by ok; a reference into it would dangle
// once the full expression ends. A statement of another kind is recorded as a failure and yields
// an empty query.
ast::SingleQuery first_query(const ParsedStatement& s) {
  const auto* q = std::get_if<Statement::Query>(&s.statement.value);
  EXPECT_NE(q, nullptr);
  return q ? q->first : ast::SingleQuery{};
}

// Each name is followed by a space, the last one included, so expected strings end in a space: one
// MATCH gives "Match ".
std::string clause_kinds(const std::vector<Clause>& clauses) {
  std::string out;
  for (const Clause& c : clauses) out += testing::head(ast::debug_form(c)) + " ";
  return out;
}

// One prefix at most is accepted: after EXPLAIN, the word PROFILE at byte 8 is an unexpected
// token. The same goes for the end, where one semicolon is consumed and a second is reported as
// text after the query.
TEST(ParseTest, ExplainModesAndEnd) {
  EXPECT_EQ(ok("EXPLAIN MATCH (n) RETURN n").mode, ExplainMode::Explain);
  EXPECT_EQ(ok("PROFILE RETURN 1").mode, ExplainMode::Profile);
  EXPECT_EQ(ok("explain return 1").mode, ExplainMode::Explain);
  EXPECT_EQ(ok("RETURN 1").mode, ExplainMode::Normal);
  EXPECT_EQ(parse_error("EXPLAIN PROFILE RETURN 1"), "8: unexpected token: Profile");
  ok("MATCH (n) RETURN n;");
  EXPECT_EQ(parse_error("MATCH (n) RETURN n;;"), "19: unexpected token after query: Semicolon");
  EXPECT_EQ(parse_error("RETURN 1 RETURN 2"), "9: unexpected token after query: Return");
  EXPECT_EQ(parse_error("MATCH (n) RETURN n)"), "18: unexpected token after query: RParen");

  // Empty text is a valid query with no parts, no clauses and no return clause, not an error.
  // Callers of parse therefore have to expect a query that does nothing.
  const ast::SingleQuery empty = first_query(ok(""));
  EXPECT_TRUE(empty.parts.empty());
  EXPECT_TRUE(empty.final_part.clauses.empty());
  EXPECT_FALSE(empty.final_part.return_clause);
  // A text holding just a comment is accepted like an empty one.
  ok("  // nothing\n");
}

// Tokens are read only as far as the parser gets: the first error reached
// is the one reported, and the text after it is never read.
TEST(ParseTest, ReadsTokensOnlyAsFarAsTheFirstError) {
  // Several rows contain two errors, and the expected one tells how far reading went. In "RETURN
  // 1, ) 'open" the parenthesis at byte 10 is reported and the open string at 12 never is. In
  // "RETURN 1 + 'open" the parser needs an operand, so it does reach the string and reports that.
  const std::pair<const char*, const char*> cases[] = {
      {"RETURN 1, ) 'open", "10: unexpected token in expression: RParen"},
      {"RETURN 1 RETURN 'open", "9: unexpected token after query: Return"},
      {"RETURN 'open", "7: unterminated string literal"},
      {"RETURN 1 + 'open", "11: unterminated string literal"},
      // Reached through the parser's lookahead, the lexical error wins.
      {"RETURN [(a)-->(b) | 1] + [(a) ? ]", "30: unexpected character '?'"},
      {"MATCH (n) RETURN n /* open", "19: unterminated block comment"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_error(text), expected) << text;

  // 16 MiB of statement after a syntax error at byte 9.
  std::string text = "RETURN 1 RETURN ";
  while (text.size() < (size_t{16} << 20)) text += "n.name + 'long text', ";
  // Placed at the very end as a trap: a lexer that ran over the whole text first would report this
  // string instead of the error at byte 9.
  text += "'unterminated";
  // Built by hand instead of calling parse, so that its token count can be read afterwards.
  Parser p(text);
  auto parsed = parse_all(p);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(testing::error_text(parsed.error()), "9: unexpected token after query: Return");
  // RETURN, 1 and the second RETURN are three tokens, so the bound leaves room for one more and
  // still fails if reading runs ahead into the long tail.
  EXPECT_LE(p.tokens_read().size(), 4u);
}

// A syntax error quotes the first 64 characters of a token and marks the
// cut with an ellipsis: the token may be as long as the query, and the
// message must not cost time in proportion to it.
TEST(ParseTest, SyntaxErrorQuotesOnlyTheStartOfALongToken) {
  // The single character U+2026, which stands after the closing quote in the expected messages, so
  // it cannot be mistaken for part of the token.
  const std::string kCut = "\u2026";
  const std::string mib(size_t{1} << 20, 'x');
  const auto repeat = [](std::string_view unit, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  const std::string a64(64, 'a');
  // Each unit is one quote in the token but prints as two characters, a backslash and a quote. The
  // expected text is thus 128 characters long for 64 counted ones.
  const std::string q64 = repeat(R"(\")", 64);
  // 64 characters that take 128 bytes in UTF-8. A cut made after 64 bytes would keep 32 of them
  // and fail the comparison.
  const std::string e64 = repeat("\u00e9", 64);
  // 64 digits are far beyond a 64-bit integer. The token is therefore an OverflowInt where none is
  // expected, and an out-of-range literal where an expression is.
  const std::string d64(64, '7');
  // The rows stand on both sides of the bound: 64 characters are quoted whole, 65 lose the last
  // one and gain the ellipsis, and a megabyte more gives the same message as one extra character.
  const std::pair<std::string, std::string> cases[] = {
      // At the bound, the token is shown whole as before; one more is cut.
      {a64, fmt::format(R"(0: unexpected token: Ident("{}"))", a64)},
      {a64 + "b", fmt::format(R"(0: unexpected token: Ident("{}"{}))", a64, kCut)},
      {a64 + mib, fmt::format(R"(0: unexpected token: Ident("{}"{}))", a64, kCut)},
      {"RETURN 1 '" + a64 + mib + "'",
       fmt::format(R"(9: unexpected token after query: StringLit("{}"{}))", a64, kCut)},
      // Characters, not bytes: a two-byte character and an escaped quote
      // count as one each, and the cut never splits a character.
      {"RETURN 1 `" + repeat("\u00e9", (size_t{1} << 19) + 1) + "`",
       fmt::format(R"(9: unexpected token after query: Ident("{}"{}))", e64, kCut)},
      {"RETURN 1 `" + repeat("\"", size_t{1} << 20) + "`",
       fmt::format(R"(9: unexpected token after query: Ident("{}"{}))", q64, kCut)},
      {"RETURN 1 " + d64 + std::string(size_t{1} << 20, '7'),
       fmt::format(R"(9: unexpected token after query: OverflowInt("{}"{}))", d64, kCut)},
      {"RETURN " + d64, fmt::format("7: integer literal out of range: {}", d64)},
      {"RETURN " + d64 + "7", fmt::format("7: integer literal out of range: {}\u2026", d64)},
      {"RETURN " + d64 + std::string(size_t{1} << 20, '7'), "7: integer literal out of range: " + d64 + kCut},
  };
  // The failure text shows at most 100 bytes of the query plus its size, since some inputs are
  // over a megabyte long.
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_error(text), expected) << text.substr(0, 100) << " (" << text.size() << " bytes)";

  // The client's text is the message whole: it is short enough not to be
  // cut further.
  auto parsed = parse(a64 + mib);
  ASSERT_FALSE(parsed);
  // message() puts "syntax error at position 0: " in front of what error_text shows, so this
  // checks the complete text after that prefix is added.
  EXPECT_EQ(parsed.error().message(),
            fmt::format(R"(syntax error at position 0: unexpected token: Ident("{}"{}))", a64, kCut));
}

// Compares whole statements by value, so a field left out of an expected initializer is checked
// too, against its default.
TEST(ParseTest, SchemaCommands) {
  using S = Statement;
  // An index without a name gets one built from its parts: idx_Person_name from label and
  // property, eidx_KNOWS from a relationship type, eidx_KNOWS_since with a property added. The
  // trailing true in some rows records IF NOT EXISTS or IF EXISTS. Limit shows that such a keyword
  // can serve as an index name with its spelling kept.
  const std::pair<const char*, Statement> cases[] = {
      {"create index on :Person(name)", S{S::CreateIndex{"idx_Person_name", "Person", "name"}}},
      {"CREATE INDEX i IF NOT EXISTS FOR (n:Person) ON (m.age)",
       S{S::CreateIndex{"i", "Person", "age", true}}},
      {"CREATE INDEX Limit FOR (n:L) ON (n.p)", S{S::CreateIndex{"Limit", "L", "p"}}},
      {"DROP INDEX idx_Person_name", S{S::DropIndex{"idx_Person_name"}}},
      {"CREATE EDGE INDEX ON :KNOWS", S{S::CreateEdgeIndex{"eidx_KNOWS", "KNOWS", std::nullopt}}},
      {"create Edge index on :KNOWS(since)", S{S::CreateEdgeIndex{"eidx_KNOWS_since", "KNOWS", "since"}}},
      {"DROP EDGE INDEX eidx_KNOWS", S{S::DropEdgeIndex{"eidx_KNOWS"}}},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS UNIQUE",
       S{S::CreateConstraint{"c", "Person", "email", "UNIQUE"}}},
      {"CREATE CONSTRAINT c IF NOT EXISTS FOR (p:Person) REQUIRE p.email IS NOT NULL",
       S{S::CreateConstraint{"c", "Person", "email", "NOT NULL", true}}},
      {"DROP CONSTRAINT c", S{S::DropConstraint{"c"}}},
      {"DROP CONSTRAINT c IF EXISTS", S{S::DropConstraint{"c", true}}},
      {"SHOW indexes", S{S::ShowIndexes{}}},
      {"SHOW INDEX", S{S::ShowIndexes{}}},
      {"show Constraints", S{S::ShowConstraints{}}},
      {"SHOW CONSTRAINT;", S{S::ShowConstraints{}}},
      {"ANALYZE GRAPH LABEL Person, City", S{S::AnalyzeGraph{{"Person", "City"}}}},
      {"ANALYZE GRAPH", S{S::AnalyzeGraph{}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ok(text).statement, expected) << text;

  // In "CREATE INDEX FOR (n:L)" the word FOR is taken as the index's name, so the complaint comes
  // at byte 17, where a second FOR should stand. A missing name before IF NOT EXISTS gets a
  // message of its own instead. SHOW USERS and a lone ANALYZE are reported at byte 0, on the first
  // word and not on what follows it.
  const std::pair<const char*, const char*> errors[] = {
      {"CREATE INDEX FOR (n:L) ON (n.p)", "17: expected For, found LParen"},
      {"CREATE INDEX IF NOT EXISTS FOR (n:L) ON (n.p)",
       "13: IF NOT EXISTS follows the index's name, as in CREATE INDEX name IF NOT EXISTS FOR ..."},
      {"CREATE CONSTRAINT if not exists FOR (p:P) REQUIRE p.k IS UNIQUE",
       "18: IF NOT EXISTS follows the constraint's name, as in CREATE CONSTRAINT name IF NOT EXISTS FOR ..."},
      {"CREATE EDGE INDEX FOR :T", "18: expected On, found For"},
      {"DROP INDEX i IF EXISTS", "13: DROP INDEX takes no IF EXISTS; an index that is not there is an error"},
      {"DROP EDGE INDEX e if exists",
       "18: DROP INDEX takes no IF EXISTS; an index that is not there is an error"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS NULL",
       "54: expected UNIQUE or NOT NULL after IS"},
      {"CREATE CONSTRAINT c FOR (p:Person) REQUIRE p.email IS NOT UNIQUE", "58: expected Null, found Unique"},
      {"SHOW USERS", "0: unexpected token: Show"},
      {"ANALYZE", "0: unexpected token: Analyze"},
      {"CREATE INDEX ON :Person name", R"(24: expected LParen, found Ident("name"))"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_error(text), message) << text;
}

// Covers how a query is cut up: UNION separates whole queries, and WITH separates parts inside one
// query.
TEST(ParseTest, UnionsAndParts) {
  auto all = ok("MATCH (a) RETURN a UNION ALL MATCH (b) RETURN b");
  // A copy, not a reference, so it does not depend on the parsed statement it came from.
  const auto q = std::get<Statement::Query>(all.statement.value);
  ASSERT_EQ(q.unions.size(), 1u);
  EXPECT_TRUE(q.unions[0].all);
  auto distinct = ok("MATCH (a) RETURN a UNION MATCH (b) RETURN b");
  EXPECT_FALSE(std::get<Statement::Query>(distinct.statement.value).unions[0].all);
  auto three = ok("RETURN 1 AS a UNION ALL RETURN 2 AS a UNION RETURN 3 AS a");
  const auto q3 = std::get<Statement::Query>(three.statement.value);
  // The first query is held apart, so three queries give two union entries. Each entry has its own
  // flag, and the mixed text keeps true then false in written order.
  ASSERT_EQ(q3.unions.size(), 2u);
  EXPECT_TRUE(q3.unions[0].all);
  EXPECT_FALSE(q3.unions[1].all);

  // WITH closes a part: MATCH (a) goes to parts[0] together with that WITH, and what follows
  // belongs to the final part along with the RETURN.
  auto parts = ok("MATCH (a) WITH a MATCH (b) RETURN a, b");
  const ast::SingleQuery sq = first_query(parts);
  ASSERT_EQ(sq.parts.size(), 1u);
  EXPECT_EQ(clause_kinds(sq.parts[0].clauses), "Match ");
  EXPECT_EQ(clause_kinds(sq.final_part.clauses), "Match ");
  EXPECT_TRUE(sq.final_part.return_clause);

  // A query need not end in RETURN; the clause then still lands in the final part, with the return
  // clause unset.
  const ast::SingleQuery create = first_query(ok("CREATE (n)"));
  EXPECT_EQ(clause_kinds(create.final_part.clauses), "Create ");
  EXPECT_FALSE(create.final_part.return_clause);
  // Ending on a WITH parses as well and leaves a final part with no clauses.
  const ast::SingleQuery with_last = first_query(ok("MATCH (n) WITH n"));
  EXPECT_EQ(with_last.parts.size(), 1u);
  EXPECT_TRUE(with_last.final_part.clauses.empty());
  const ast::SingleQuery only_return = first_query(ok("RETURN 1"));
  EXPECT_TRUE(only_return.final_part.clauses.empty());
  EXPECT_TRUE(only_return.final_part.return_clause);

  // With no WITH in the text, the nine clauses stay in the final part in written order. SET after
  // MERGE has no ON before it, so it is a clause by itself, and DETACH DELETE counts as a second
  // Delete.
  EXPECT_EQ(clause_kinds(first_query(ok("OPTIONAL MATCH (a) UNWIND [1] AS x MERGE (b) SET b.x = 1 REMOVE b.x "
                                        "DELETE a DETACH DELETE b LOAD CSV FROM 'f' AS row CALL db.labels"))
                             .final_part.clauses),
            "OptionalMatch Unwind Merge Set Remove Delete Delete LoadCsv Call ");
}

TEST(ParseTest, Projections) {
  // The dereference relies on the query having a RETURN. The clause is copied out, since the query
  // is a temporary that is gone after this statement.
  const ast::ReturnClause r = *first_query(ok("RETURN a.name, count(*) AS c")).final_part.return_clause;
  const auto items = std::get<ast::ProjectionItems::Explicit>(r.items.value).items;
  ASSERT_EQ(items.size(), 2u);
  // The written text of an item is kept beside its expression, and an item without AS has no
  // alias; the parser does not fill one in from the text.
  EXPECT_EQ(items[0].source_text, "a.name");
  EXPECT_FALSE(items[0].alias);
  EXPECT_EQ(items[1].source_text, "count(*)");
  EXPECT_EQ(items[1].alias, "c");
  // The text is taken verbatim from the item's first token to its last. Inner spaces and the
  // comment survive, while the spaces before the item and the alias after it do not belong to it.
  auto spaced = ok("RETURN  a  +  /* c */ 1 AS x");
  EXPECT_EQ(
      std::get<ast::ProjectionItems::Explicit>(first_query(spaced).final_part.return_clause->items.value)
          .items[0]
          .source_text,
      "a  +  /* c */ 1");

  EXPECT_TRUE(std::holds_alternative<ast::ProjectionItems::All>(
      first_query(ok("MATCH (n) RETURN *")).final_part.return_clause->items.value));
  // A star stands alone: the query is complete after it, so the comma at byte 8 counts as text
  // after the end.
  EXPECT_EQ(parse_error("RETURN *, a"), "8: unexpected token after query: Comma");

  // DESC clears the flag for its own key, and a key without a direction is ascending.
  const ast::ReturnClause sorted =
      *first_query(ok("RETURN n ORDER BY n.age DESC, n.name SKIP 1 LIMIT 2")).final_part.return_clause;
  ASSERT_TRUE(sorted.order_by);
  ASSERT_EQ(sorted.order_by->size(), 2u);
  EXPECT_FALSE((*sorted.order_by)[0].ascending);
  EXPECT_TRUE((*sorted.order_by)[1].ascending);
  EXPECT_TRUE(sorted.skip);
  EXPECT_TRUE(sorted.limit);
  // The order is fixed as SKIP then LIMIT. Written the other way, the query ends after LIMIT 2 and
  // SKIP is left over.
  EXPECT_EQ(parse_error("RETURN n LIMIT 2 SKIP 1"), "17: unexpected token after query: Skip");
  EXPECT_EQ(parse_error("RETURN n ORDER n"), "15: expected By, found Ident(\"n\")");

  // This WHERE is stored on the WITH clause, so it filters the projected rows and is not mixed up
  // with the WHERE of a MATCH.
  const ast::SingleQuery w = first_query(ok("WITH DISTINCT n WHERE n.x > 1 RETURN n"));
  EXPECT_TRUE(w.parts[0].with.distinct);
  EXPECT_TRUE(w.parts[0].with.where_clause);
  // WHERE is the last piece of a WITH, so an ORDER BY after it is refused.
  EXPECT_EQ(parse_error("WITH n WHERE n.x ORDER BY n RETURN n"), "17: unexpected token: Order");

  // A word such as count can be an alias, while the check below shows that return cannot.
  EXPECT_EQ(std::get<ast::ProjectionItems::Explicit>(
                first_query(ok("RETURN n.x AS count")).final_part.return_clause->items.value)
                .items[0]
                .alias,
            "count");
  EXPECT_EQ(parse_error("RETURN 1 AS return"), "12: expected name, found Return");
}

TEST(ParseTest, UpdatingClauses) {
  using S = ast::SetItem;
  const auto set_items = [](std::string_view text) {
    const auto c = first_query(ok(text)).final_part.clauses.at(0);
    return std::get<Clause::Set>(c.value).clause.items;
  };
  auto lit = [](int64_t v) { return ast::Expr(ast::Expr::Literal{{ast::LiteralValue::Integer{v}}}); };
  EXPECT_EQ(set_items("SET n.x = 1")[0], (S{S::Property{{"n", "x"}, lit(1)}}));
  // Parentheses around the variable are dropped, so this must equal the item of the row above.
  EXPECT_EQ(set_items("SET (n).x = 1")[0], (S{S::Property{{"n", "x"}, lit(1)}}));
  // "=" and "+=" with a map give different items, since one replaces the properties and the other
  // merges into them.
  EXPECT_TRUE(std::holds_alternative<S::AllProperties>(set_items("SET n = {a: 1}")[0].value));
  EXPECT_TRUE(std::holds_alternative<S::MergeProperties>(set_items("SET n += {a: 1}")[0].value));
  // Items are counted by comma, not by label: n:A:B is one item holding two labels.
  EXPECT_EQ(set_items("SET n:A:B, m.k = 2").size(), 2u);
  EXPECT_EQ(set_items("SET n:A:B")[0], (S{S::Label{"n", {"A", "B"}}}));
  EXPECT_EQ(parse_error("SET n"), "5: expected '.', '=', '+=', or ':' in SET item, found Eof");
  // The target is a variable and one key. After n.a the parser wants "=", so the second dot at
  // byte 7 is the error.
  EXPECT_EQ(parse_error("SET n.a.b = 1"), "7: expected Eq, found Dot");

  const auto remove =
      std::get<Clause::Remove>(first_query(ok("REMOVE n.x, n:A")).final_part.clauses[0].value);
  ASSERT_EQ(remove.clause.items.size(), 2u);
  EXPECT_EQ(remove.clause.items[1], (ast::RemoveItem{ast::RemoveItem::Label{"n", {"A"}}}));
  EXPECT_EQ(parse_error("REMOVE n"), "8: expected '.' or ':' in REMOVE item, found Eof");

  const auto merge = std::get<Clause::Merge>(
      first_query(ok("MERGE (n:P {id: 1}) ON CREATE SET n.c = 1 ON MATCH SET n.m = 2, n.k = 3"))
          .final_part.clauses[0]
          .value);
  // These two must hold before on_match is dereferenced below.
  ASSERT_TRUE(merge.clause.on_create);
  ASSERT_TRUE(merge.clause.on_match);
  // The comma continues the ON MATCH list, so both n.m and n.k belong to it.
  EXPECT_EQ(merge.clause.on_match->items.size(), 2u);
  const auto plain = std::get<Clause::Merge>(first_query(ok("MERGE (n)")).final_part.clauses[0].value);
  // Without ON the two actions are unset, which differs from being present with an empty list.
  EXPECT_FALSE(plain.clause.on_create);
  EXPECT_FALSE(plain.clause.on_match);
  EXPECT_EQ(parse_error("MERGE (n) ON DELETE SET n.x = 1"),
            "13: expected CREATE or MATCH after ON, found Delete");

  const auto del =
      std::get<Clause::Delete>(first_query(ok("DETACH DELETE a, b")).final_part.clauses[0].value);
  EXPECT_TRUE(del.clause.detach);
  EXPECT_EQ(del.clause.exprs.size(), 2u);
  EXPECT_EQ(parse_error("DETACH a"), R"(7: expected Delete, found Ident("a"))");
  EXPECT_EQ(parse_error("OPTIONAL CREATE (n)"), "9: expected Match, found Create");
  // A MATCH takes one WHERE. The second is read as the start of a new clause, which no clause
  // begins with.
  EXPECT_EQ(parse_error("MATCH (n) WHERE n.a = 1 WHERE n.b = 2"), "24: unexpected token: Where");
  EXPECT_EQ(parse_error("UNWIND [1] x"), R"(11: expected As, found Ident("x"))");
  EXPECT_EQ(parse_error("FOO"), R"(0: unexpected token: Ident("FOO"))");
}

TEST(ParseTest, CallAndLoadCsv) {
  auto call = [](std::string_view text) {
    return std::get<Clause::Call>(first_query(ok(text)).final_part.clauses.at(0).value).clause;
  };
  // No parentheses and empty parentheses are kept apart: args is unset for "CALL db.labels" and an
  // empty list for "CALL db.labels()". Code that reads args has to handle both.
  EXPECT_FALSE(call("CALL db.labels").args);
  EXPECT_EQ(call("CALL db.labels").procedure_name, "db.labels");
  ASSERT_TRUE(call("CALL db.labels()").args);
  EXPECT_TRUE(call("CALL db.labels()").args->empty());
  EXPECT_EQ(call("CALL a.b.c(1, 2)").args->size(), 2u);
  EXPECT_EQ(call("CALL db.labels() YIELD label AS l").yield_items,
            (ast::YieldItems{ast::YieldItems::Explicit{{ast::YieldItem{"label", "l"}}}}));
  EXPECT_EQ(call("CALL x.y YIELD *").yield_items, ast::YieldItems{ast::YieldItems::All{}});
  // A missing YIELD is likewise unset, distinct from YIELD *.
  EXPECT_FALSE(call("CALL x.y").yield_items);

  auto load = [](std::string_view text) {
    return std::get<Clause::LoadCsv>(first_query(ok(text)).final_part.clauses.at(0).value).clause;
  };
  auto with_headers = load("LOAD CSV WITH HEADERS FROM 'f.csv' AS row FIELDTERMINATOR ';'");
  EXPECT_TRUE(with_headers.with_headers);
  // The terminator is stored as one character value, not as a string, which is why the comparison
  // uses a U literal.
  EXPECT_EQ(with_headers.field_terminator, U';');
  EXPECT_EQ(with_headers.row_alias, "row");
  EXPECT_FALSE(load("LOAD CSV FROM $url AS row").field_terminator);
  // The source is an expression, so a parameter is accepted and stays unresolved at this stage.
  EXPECT_TRUE(load("LOAD CSV FROM $url AS row").url.is<ast::Expr::Parameter>());
  // The C++ escape leaves a backslash and a t in the query, and decoding the query's string turns
  // these two into one tab. The length check therefore applies after decoding.
  EXPECT_EQ(load("load csv from 'f' as r fieldterminator '\\t'").field_terminator, U'\t');
  EXPECT_EQ(
      ast::debug_form(load("LOAD CSV FROM 'f' AS r FIELDTERMINATOR '\\''")),
      R"(LoadCsvClause { with_headers: false, url: Literal(String("f")), row_alias: "r", field_terminator: Some('\'') })");

  // A literal of the wrong length is judged after it has been consumed, so the position is that of
  // the next token. 'ab' starts at byte 41 and the end is 45, and after '' the next token is
  // RETURN at 44. When there is no literal at all, as with x, nothing is consumed and the position
  // is 41.
  const std::pair<const char*, const char*> errors[] = {
      {"LOAD CSV FROM 'f' AS row FIELDTERMINATOR 'ab'", "45: FIELDTERMINATOR must be a single character"},
      // The reader splits at one byte: 'é' would have been the byte 0xE9.
      {"LOAD CSV FROM 'f' AS row FIELDTERMINATOR 'é'", "45: FIELDTERMINATOR must be an ASCII character"},
      {"LOAD CSV FROM 'f' AS row FIELDTERMINATOR '' RETURN 1",
       "44: FIELDTERMINATOR must be a single character"},
      {"LOAD CSV FROM 'f' AS row FIELDTERMINATOR x", R"(41: expected string literal after FIELDTERMINATOR)"},
      {"LOAD CSV FROM 'f' row", R"(18: expected As, found Ident("row"))"},
      {"LOAD CSV 'f' AS row", "9: expected FROM after LOAD CSV"},
      {"LOAD 'f'", R"(5: expected Csv, found StringLit("f"))"},
      {"LOAD CSV WITH x FROM 'f' AS r", "9: expected FROM after LOAD CSV"},
      {"CALL db.labels(1", "16: expected RParen, found Eof"},
  };
  for (const auto& [text, message] : errors) EXPECT_EQ(parse_error(text), message) << text;
}

// Pins complete structural forms, so that an added, renamed or reordered field in the printed
// output shows up here.
TEST(ParseTest, StructuralForms) {
  const auto match = std::get<Clause::Match>(first_query(ok("MATCH (n)")).final_part.clauses[0].value).clause;
  EXPECT_TRUE(ast::debug_form(match).ends_with("where_clause: None }"));
  // "*2" is stored as a range with both ends 2, meaning exactly two steps. The alias x and the
  // source text "a" are separate fields, and the part before WITH prints apart from the final one.
  EXPECT_EQ(
      ast::debug_form(first_query(ok("MATCH (a)-[*2]->(b) WITH a RETURN a AS x ORDER BY x DESC LIMIT 1"))),
      R"(SingleQuery { parts: [QueryPart { clauses: [Match(MatchClause { pattern: Pattern { parts: [PatternPart { variable: None, element: PatternElement { node: NodePattern { variable: Some("a"), labels: [], properties: None }, chain: [PatternChain { rel: RelPattern { variable: None, direction: Outgoing, types: [], range: Some((Some(2), Some(2))), properties: None, wshortest_weight: None, wshortest_cost_var: None }, node: NodePattern { variable: Some("b"), labels: [], properties: None } }] }, shortest_path: None, weight_property: None, total_cost_var: None }] }, where_clause: None })], with: WithClause { distinct: false, items: Explicit([ProjectionItem { expr: Variable("a"), alias: None, source_text: Some("a") }]), order_by: None, skip: None, limit: None, where_clause: None } }], final_part: FinalPart { clauses: [], return_clause: Some(ReturnClause { distinct: false, items: Explicit([ProjectionItem { expr: Variable("a"), alias: Some("x"), source_text: Some("a") }]), order_by: Some([SortItem { expr: Variable("x"), ascending: false }]), skip: None, limit: Some(Literal(Integer(1))) }) } })");
  // Puts the four kinds of SET item in one clause, in written order, and checks that a small float
  // prints with its exponent.
  EXPECT_EQ(
      ast::debug_form(
          std::get<Clause::Set>(
              first_query(ok("SET n:A, n.k = 1.5e-5, n += $m, n = {}")).final_part.clauses[0].value)
              .clause),
      R"(SetClause { items: [Label("n", ["A"]), Property(PropertyAccess { expr_or_var: "n", key: "k" }, Literal(Float(1.5e-5))), MergeProperties("n", Parameter("m")), AllProperties("n", MapLiteral([]))] })");
}

// The watch is asked every kWatchedTokens tokens with the bytes read since
// it was last asked, and its error ends the read there: the statement fails
// with that error and the text after it is never read. A statement shorter
// than that is never asked about.
TEST(ParseTest, TheReadWatchStopsTheRead) {
  // Static, so that the lambda below can use the counters without capturing them.
  static int asked = 0;
  static uint64_t bytes = 0;
  set_read_watch([](uint64_t more) -> QueryExpected<void> {
    bytes += more;
    // Allows two calls and refuses the third, which shows that reading continues while the watch
    // agrees.
    if (++asked < 3) return {};
    return std::unexpected(QueryError::runtime("stop").with_kind(QueryError::Kind::Memory));
  });
  std::string text = "RETURN [0";
  // Each round adds two tokens, a comma and a number, so the text has about 8 times kWatchedTokens
  // tokens, far more than the three intervals that are read.
  for (size_t i = 1; i < 4 * kWatchedTokens; ++i) text += ", 1";
  text += "] AS l";
  Parser p(text);
  auto parsed = parse_all(p);
  // Removed before the first ASSERT, because a failing ASSERT leaves the function at once and the
  // watch would stay installed for later tests.
  set_read_watch(nullptr);
  ASSERT_FALSE(parsed.has_value());
  // The kind shows that the watch's own error came through, not a syntax error caused by the text
  // breaking off.
  EXPECT_EQ(parsed.error().kind(), QueryError::Kind::Memory);
  EXPECT_EQ(asked, 3);
  // A lower bound: the reported bytes cover at least the tokens themselves for three intervals.
  EXPECT_GE(bytes, 3 * kWatchedTokens * sizeof(Token));
  EXPECT_EQ(p.tokens_read().size(), 3 * kWatchedTokens + 1);  // and the Eof that ends it

  asked = 0;
  // This watch refuses at its first call, so a parse that succeeds under it cannot have asked.
  set_read_watch([](uint64_t) -> QueryExpected<void> {
    ++asked;
    return std::unexpected(QueryError::runtime("stop").with_kind(QueryError::Kind::Memory));
  });
  EXPECT_TRUE(parse("MATCH (n) WHERE n.k IN [1, 2, 3] RETURN n").has_value());
  auto long_text = parse(text);
  set_read_watch(nullptr);
  EXPECT_FALSE(long_text.has_value());
  // One call across both parses: none for the short statement, and one for the long text, whose
  // reading ended there.
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace cypher::parser::tests::parse_test
