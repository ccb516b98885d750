/*
 * Turns one query's tokens into a statement tree. Both parse overloads build a Parser and hand it
 * to parse_all, which counts the call, runs read_all and then lets a lexical error replace the
 * result. read_all takes an EXPLAIN or PROFILE prefix, calls parse_statement and requires Eof
 * after an optional semicolon. parse_statement chooses by lookahead and consumes a command's
 * leading keywords, so the schema helpers start on the token after them; what matches no command
 * goes to query unread.
 */
#include "cypher/parser/parse.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/lexer/lexer.h"
#include "cypher/parser/clause_parser.h"

namespace cypher::parser {

using ast::Statement;

namespace {

// IF NOT EXISTS, where it is allowed: whether it was written.
QueryExpected<bool> if_not_exists(Parser& p) {
  // IF is matched as an identifier, while NOT and EXISTS are token kinds. Once IF is consumed the
  // other two are mandatory, so a lone IF is an error, not false.
  if (!is_word(p.current(), "if")) return false;
  p.advance();
  TRY(p.expect(TokenKind::Not));
  TRY(p.expect(TokenKind::Exists));
  return true;
}

// The name of an index or constraint being created. IF NOT EXISTS written
// where the name belongs is refused by name rather than read as a name.
QueryExpected<std::string> created_name(Parser& p, std::string_view what) {
  // Two tokens are checked because "if" alone can be a name: CREATE INDEX if FOR ... creates an
  // index called "if".
  if (is_word(p.current(), "if") && p.peek_is(1, TokenKind::Not))
    return std::unexpected(p.error(
        fmt::format("IF NOT EXISTS follows the {0}'s name, as in CREATE {1} name IF NOT EXISTS FOR ...", what,
                    what == "index" ? "INDEX" : "CONSTRAINT")));
  return p.expect_name();
}

// The name after DROP INDEX or DROP EDGE INDEX, which take no IF EXISTS.
QueryExpected<std::string> dropped_index_name(Parser& p) {
  // The name is read first, so the check catches DROP INDEX a IF EXISTS; otherwise read_all would
  // report IF as a mere unexpected token.
  std::string name = TRY(p.expect_name());
  if (is_word(p.current(), "if"))
    return std::unexpected(p.error("DROP INDEX takes no IF EXISTS; an index that is not there is an error"));
  return name;
}

// FOR ( variable : label ): the label.
QueryExpected<std::string> for_label(Parser& p) {
  TRY(p.expect(TokenKind::For));
  TRY(p.expect(TokenKind::LParen));
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Colon));
  std::string label = TRY(p.expect_name());
  TRY(p.expect(TokenKind::RParen));
  return label;
}

// Reads ON :Type or ON :Type(property) and derives the index name: KNOWS gives eidx_KNOWS with no
// property, KNOWS(since) gives eidx_KNOWS_since.
QueryExpected<Statement> create_edge_index(Parser& p) {
  TRY(p.expect(TokenKind::On));
  TRY(p.expect(TokenKind::Colon));
  std::string type = TRY(p.expect_name());
  if (!p.at(TokenKind::LParen))
    return Statement{Statement::CreateEdgeIndex{fmt::format("eidx_{}", type), type, std::nullopt}};
  p.advance();
  std::string property = TRY(p.expect_name());
  TRY(p.expect(TokenKind::RParen));
  return Statement{Statement::CreateEdgeIndex{fmt::format("eidx_{}_{}", type, property), type, property}};
}

// ON as the first token selects the unnamed form, where ON :Person(age) is named idx_Person_age
// and IF NOT EXISTS has no place. Otherwise a name must come first.
QueryExpected<Statement> create_index(Parser& p) {
  if (p.at(TokenKind::On)) {
    p.advance();
    TRY(p.expect(TokenKind::Colon));
    std::string label = TRY(p.expect_name());
    TRY(p.expect(TokenKind::LParen));
    std::string property = TRY(p.expect_name());
    TRY(p.expect(TokenKind::RParen));
    return Statement{Statement::CreateIndex{fmt::format("idx_{}_{}", label, property), label, property}};
  }
  std::string name = TRY(created_name(p, "index"));
  const bool unless_present = TRY(if_not_exists(p));
  std::string label = TRY(for_label(p));
  TRY(p.expect(TokenKind::On));
  TRY(p.expect(TokenKind::LParen));
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Dot));
  std::string property = TRY(p.expect_name());
  TRY(p.expect(TokenKind::RParen));
  return Statement{
      Statement::CreateIndex{std::move(name), std::move(label), std::move(property), unless_present}};
}

QueryExpected<Statement> create_constraint(Parser& p) {
  std::string name = TRY(created_name(p, "constraint"));
  const bool unless_present = TRY(if_not_exists(p));
  std::string label = TRY(for_label(p));
  TRY(p.expect(TokenKind::Require));
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Dot));
  std::string property = TRY(p.expect_name());
  TRY(p.expect(TokenKind::Is));
  // Set from the token kind rather than copied from the source, so the tree holds one of exactly
  // two spellings.
  std::string kind;
  if (p.at(TokenKind::Unique)) {
    p.advance();
    kind = "UNIQUE";
  } else if (p.at(TokenKind::Not)) {
    p.advance();
    TRY(p.expect(TokenKind::Null));
    kind = "NOT NULL";
  } else {
    return std::unexpected(p.error("expected UNIQUE or NOT NULL after IS"));
  }
  return Statement{Statement::CreateConstraint{std::move(name), std::move(label), std::move(property),
                                               std::move(kind), unless_present}};
}

QueryExpected<Statement> drop_constraint(Parser& p) {
  std::string name = TRY(p.expect_name());
  bool if_exists = false;
  // IF EXISTS comes after the name, as in DROP CONSTRAINT c IF EXISTS.
  if (is_word(p.current(), "if")) {
    p.advance();
    TRY(p.expect(TokenKind::Exists));
    if_exists = true;
  }
  return Statement{Statement::DropConstraint{std::move(name), if_exists}};
}

// LABEL must be followed by at least one name, so an empty label list only ever means that LABEL
// was not written.
QueryExpected<Statement> analyze_graph(Parser& p) {
  Statement::AnalyzeGraph analyze;
  if (is_word(p.current(), "label")) {
    p.advance();
    analyze.labels.push_back(TRY(p.expect_name()));
    while (p.at(TokenKind::Comma)) {
      p.advance();
      analyze.labels.push_back(TRY(p.expect_name()));
    }
  }
  return Statement{std::move(analyze)};
}

QueryExpected<ParsedStatement> read_all(Parser& p) {
  // ShowIndexes only fills the slot until parse_statement's result replaces it; if that fails,
  // `out` is dropped.
  ParsedStatement out{Statement{Statement::ShowIndexes{}}, ExplainMode::Normal};
  if (p.at(TokenKind::Explain)) {
    out.mode = ExplainMode::Explain;
    p.advance();
  } else if (p.at(TokenKind::Profile)) {
    out.mode = ExplainMode::Profile;
    p.advance();
  }
  out.statement = TRY(parse_statement(p));
  if (p.at(TokenKind::Semicolon)) p.advance();
  if (!(p.current() == Token{TokenKind::Eof, {}, 0, 0}))
    return std::unexpected(p.error(fmt::format("unexpected token after query: {}", p.current().fmt_debug())));
  return out;
}

// The first part goes into the Query itself and each later one into unions, with the flag of the
// UNION before it: a UNION ALL b UNION c stores b with true and c with false.
QueryExpected<Statement> query(Parser& p) {
  Statement::Query q{TRY(parse_clauses(p)), {}};
  while (p.at(TokenKind::Union)) {
    p.advance();
    const bool all = p.at(TokenKind::All);
    if (all) p.advance();
    q.unions.push_back(ast::QueryUnion{TRY(parse_clauses(p)), all});
  }
  return Statement{std::move(q)};
}

}  // namespace

// Nothing is consumed until a whole keyword prefix has matched, so CREATE (n) reaches query with
// its CREATE still current. The EDGE forms need a third token, since "edge" is an ordinary
// identifier that counts only when INDEX follows.
QueryExpected<Statement> parse_statement(Parser& p) {
  const TokenKind t0 = p.current().kind;
  const Token& t1 = p.peek(1);
  const bool t2_index = p.peek_is(2, TokenKind::Index);
  auto skip = [&](int n) {
    for (int i = 0; i < n; ++i) p.advance();
  };
  if (t0 == TokenKind::Create && is_word(t1, "edge") && t2_index) {
    skip(3);
    return create_edge_index(p);
  }
  if (t0 == TokenKind::Drop && is_word(t1, "edge") && t2_index) {
    skip(3);
    return Statement{Statement::DropEdgeIndex{TRY(dropped_index_name(p))}};
  }
  if (t0 == TokenKind::Create && t1.kind == TokenKind::Index) {
    skip(2);
    return create_index(p);
  }
  if (t0 == TokenKind::Drop && t1.kind == TokenKind::Index) {
    skip(2);
    return Statement{Statement::DropIndex{TRY(dropped_index_name(p))}};
  }
  if (t0 == TokenKind::Create && t1.kind == TokenKind::Constraint) {
    skip(2);
    return create_constraint(p);
  }
  if (t0 == TokenKind::Drop && t1.kind == TokenKind::Constraint) {
    skip(2);
    return drop_constraint(p);
  }
  // The singular forms are keyword tokens and the plurals plain words, so both are tested. SHOW
  // before anything else falls through to query.
  if (t0 == TokenKind::Show) {
    if (t1.kind == TokenKind::Index || is_word(t1, "indexes")) {
      skip(2);
      return Statement{Statement::ShowIndexes{}};
    }
    if (t1.kind == TokenKind::Constraint || is_word(t1, "constraints")) {
      skip(2);
      return Statement{Statement::ShowConstraints{}};
    }
  }
  if (t0 == TokenKind::Analyze && t1.kind == TokenKind::Graph) {
    skip(2);
    return analyze_graph(p);
  }
  return query(p);
}

QueryExpected<ParsedStatement> parse(std::string_view text) {
  Parser p(text);
  return parse_all(p);
}

// The text is still needed beside the tokens: Parser::expect_name cuts a name spelled like a
// keyword out of it by the token's offsets.
QueryExpected<ParsedStatement> parse(std::vector<Token> tokens, std::string_view text) {
  Parser p(std::move(tokens), text);
  return parse_all(p);
}

namespace {
// One counter per thread needs no locking, and parses on other threads do not disturb a test's
// count.
thread_local uint64_t parse_all_calls = 0;
}  // namespace

// The count is never reset, so the parses of a step are the difference between two readings.
uint64_t parses_on_this_thread() { return parse_all_calls; }

QueryExpected<ParsedStatement> parse_all(Parser& p) {
  // Counted before reading, so failed parses are included.
  ++parse_all_calls;
  auto out = read_all(p);
  // This must follow read_all, because tokens are lexed on demand. The parser sees Eof where
  // lexing stopped, so read_all may have blamed a missing token or even accepted the shortened
  // query; the stored error is the real cause.
  if (p.lexical_error()) return std::unexpected(*p.lexical_error());
  return out;
}

}  // namespace cypher::parser
