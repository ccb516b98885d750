/*
 * Builds the trees for the innermost operands of an expression: literals, parameters, names,
 * calls, CASE, bracketed forms and subqueries. parse_primary_form picks a reader from the current
 * token, with peeks where one token does not settle it, and the readers call parse_expression for
 * whatever is nested. The helpers in the unnamed namespace close their nodes in the Scope that
 * parse_primary_form opened, while the exported readers open their own. A node is closed after its
 * children are read, because close_node takes its height from what they left in the register.
 */
#include "cypher/parser/primary_parser.h"

#include <fmt/format.h>

#include <optional>

#include "core/unicode/case_mapping.h"
#include "core/util/try.h"
#include "cypher/parser/clause_parser.h"
#include "cypher/parser/expression_parser.h"
#include "cypher/parser/pattern_parser.h"

namespace cypher::parser {

using ast::Box;
using ast::Expr;

namespace {

// The pattern lookahead of a bracket looks at most this many tokens for
// the ")" that closes the first node.
constexpr size_t kPatternScanTokens = 50;

// For nodes of a single token. No child has raised the register, so the node gets height 1. The
// value is passed in complete, since the advance moves off the token it came from.
QueryExpected<Expr> leaf(Parser& p, Expr e) {
  p.advance();
  TRY(p.close_node());
  return e;
}

Expr literal(ast::LiteralValue::Value v) { return Expr::Literal{ast::LiteralValue{std::move(v)}}; }

// A number or string token read as an expression.
QueryExpected<Expr> value_leaf(Parser& p, ast::LiteralValue::Value v) {
  // Has to precede leaf, which advances: the mark goes to the current token. NULL, TRUE and FALSE
  // call leaf directly and stay unmarked.
  p.mark_expression_literal();
  return leaf(p, literal(std::move(v)));
}

QueryError unexpected_in_expression(const Parser& p) {
  return p.error(fmt::format("unexpected token in expression: {}", p.current().fmt_debug()));
}

// "(" name IN
bool quantifier_follows(const Parser& p) {
  return p.peek_is(1, TokenKind::LParen) && p.at_name(2) && p.peek_is(3, TokenKind::In);
}

// A pattern element read inside an expression, as a one-part pattern.
ast::MatchClause single_part_match(ast::PatternElement element, std::optional<Expr> where) {
  ast::PatternPart part;
  part.element = std::move(element);
  ast::Pattern pattern;
  pattern.parts.push_back(std::move(part));
  return ast::MatchClause{std::move(pattern), std::move(where)};
}

QueryExpected<std::optional<Expr>> optional_where(Parser& p) {
  if (!p.at(TokenKind::Where)) return std::optional<Expr>();
  p.advance();
  return std::optional<Expr>(TRY(parse_expression(p)));
}

QueryExpected<Expr> variable(Parser& p) {
  std::string name = TRY(p.expect_name());
  TRY(p.close_node());
  return Expr::Variable{std::move(name)};
}

QueryExpected<Expr> identifier(Parser& p) {
  // The special names are compared in lower case, so ANY(x IN xs WHERE x > 1) and any(...) are the
  // same form.
  const std::string lowered = core::unicode::to_lower(p.current().text());
  if (quantifier_follows(p)) {
    // The kind stays empty for other names, so f(x IN xs) goes on to be a function call with the
    // argument x IN xs.
    std::optional<ast::QuantifierKind> kind;
    if (lowered == "any") kind = ast::QuantifierKind::Any;
    if (lowered == "none") kind = ast::QuantifierKind::None;
    if (lowered == "single") kind = ast::QuantifierKind::Single;
    if (kind) {
      // parse_quantifier and parse_reduce start on the "(", so the name is passed here;
      // parse_function_call starts on the name itself and needs it for the call.
      p.advance();
      return parse_quantifier(p, *kind);
    }
  }
  if (lowered == "reduce" && p.peek_is(1, TokenKind::LParen)) {
    p.advance();
    return parse_reduce(p);
  }
  if (p.peek_is(1, TokenKind::LParen)) return parse_function_call(p);
  return variable(p);
}

QueryExpected<Expr> case_expression(Parser& p) {
  p.advance();
  Expr::Case c;
  // A WHEN directly after CASE means there is no operand, and c.operand stays empty.
  if (!p.at(TokenKind::When)) c.operand = box(TRY(parse_expression(p)));
  while (p.at(TokenKind::When)) {
    p.advance();
    Expr condition = TRY(parse_expression(p));
    TRY(p.expect(TokenKind::Then));
    Expr result = TRY(parse_expression(p));
    c.whens.push_back(Expr::CaseBranch{std::move(condition), std::move(result)});
  }
  if (p.at(TokenKind::Else)) {
    p.advance();
    c.else_expr = box(TRY(parse_expression(p)));
  }
  TRY(p.expect(TokenKind::End));
  TRY(p.close_node());
  return c;
}

// "<-", "-[", "->" or "--" at offset k.
bool relationship_starts(const Parser& p, size_t k) {
  // These pairs must stay the same as the arrow tests in parse_pattern_element. If this accepted
  // more, a bracket would be read as a pattern whose element ends after its first node.
  if (p.peek_is(k, TokenKind::Lt)) return p.peek_is(k + 1, TokenKind::Minus);
  if (p.peek_is(k, TokenKind::Minus))
    return p.peek_is(k + 1, TokenKind::LBracket) || p.peek_is(k + 1, TokenKind::Gt) ||
           p.peek_is(k + 1, TokenKind::Minus);
  return false;
}

// Three outcomes: not a node, a node whose ")" is known, and a node whose map outran the scan. In
// the last case the caller has to read on before it can look for an arrow.
struct NodeShape {
  bool node = false;
  std::optional<size_t> close;  // the offset of its ")", when the scan reached it
};

// Whether the tokens from the "(" at offset k have the shape of a node
// pattern: ( [name] {:label} [{map}] ). Only such brackets followed by an
// arrow start a pattern; (1) - -1 or ([1]) - x stay arithmetic. A map too
// long for the scan window counts as node-shaped, its end unknown.
NodeShape node_shape(const Parser& p, size_t k) {
  // The caller makes sure that offset k holds a "(". For (n:A) with k = 0 the name is at 1, the
  // colon and label move k from 2 to 4, and the ")" found there gives {true, 4}.
  ++k;
  if (p.at_name(k)) ++k;
  while (p.peek_is(k, TokenKind::Colon) && p.at_name(k + 1)) k += 2;
  if (p.peek_is(k, TokenKind::LBrace)) {
    // The scan starts on the "{", so depth becomes 1 at once and returns to 0 only at the matching
    // "}", past any nested maps.
    int depth = 0;
    for (size_t scanned = 0;; ++k, ++scanned) {
      // Keeps the map lookahead of one bracket to a fixed cost, however long the map is; nested
      // brackets would otherwise each scan everything inside them.
      if (scanned > kPatternScanTokens) return {true, std::nullopt};
      const TokenKind kind = p.peek(k).kind;
      if (kind == TokenKind::Eof) return {};
      if (kind == TokenKind::LBrace) ++depth;
      if (kind == TokenKind::RBrace && --depth == 0) break;
    }
    ++k;
  }
  if (!p.peek_is(k, TokenKind::RParen)) return {};
  return {true, k};
}

bool node_shaped(const Parser& p, size_t k) { return node_shape(p, k).node; }

QueryExpected<Expr> pattern_predicate(Parser& p) {
  auto element = parse_pattern_element(p);
  // The cache is recognised by token position alone, so whatever the reread did not take is
  // dropped here, on failure as well as on success.
  p.reparse_cache.reset();
  if (!element) return std::unexpected(std::move(element).error());
  Expr result =
      Expr::PatternPredicate{Box<ast::MatchClause>(single_part_match(std::move(*element), std::nullopt))};
  // Adds the 8 body levels and one for the expression node itself: over a property map of height 2
  // the predicate gets height 11.
  TRY(p.close_node(kBodyLevels + 1));
  return result;
}

// "(": a parenthesised expression, or a pattern predicate when it has the
// shape of a node and an arrow follows the ")". When the scan sees both,
// the pattern is read at once: its node need not be an expression ((),
// (:A), (n {k: 1})). Otherwise the bracket is read as an expression first
// and, if an arrow follows, again as a pattern from the "(".
QueryExpected<Expr> parenthesised(Parser& p) {
  const size_t lparen = p.pos();
  const NodeShape shape = node_shape(p, 0);
  if (shape.close && relationship_starts(p, *shape.close + 1)) return pattern_predicate(p);
  p.advance();
  Expr inner = TRY(parse_expression(p));
  // Index of the ")". When the bracket holds a bare map this is also the token after its "}",
  // which is what ParsedMap needs as its end.
  const size_t rparen = p.pos();
  TRY(p.expect(TokenKind::RParen));
  // A plain parenthesised expression gets no node of its own, so the brackets add nothing to the
  // tree's height. A shape whose ")" was known has been decided above, so only a map longer than
  // the scan window gets past this line.
  if (!shape.node || !at_relationship_start(p)) return inner;
  // Node shape and a map result together mean that the "{" is the token right after the "(", hence
  // lparen + 1. The height is saved here because the next step clears it.
  if (inner.is<Expr::MapLiteral>())
    p.reparse_cache = Parser::ParsedMap{lparen + 1, rparen, std::move(inner), p.height()};
  // The first reading is discarded as an expression, so its height must go too; the pattern then
  // raises the register from what it reads itself.
  p.reset_height();
  p.rewind(lparen);
  return pattern_predicate(p);
}

// Whether the "(" after the current "[" closes within the scan window and
// is followed by "<" or "-".
bool bracketed_pattern_follows(const Parser& p) {
  // The caller has checked that offset 1 is a "(". In [(a)-[r]->(b) | b.x] depth returns to 0 at
  // offset 3, and the arrow is looked for at 4. If the ")" lies beyond the window, the bracket is
  // read as a list.
  int depth = 0;
  for (size_t k = 1; k <= kPatternScanTokens; ++k) {
    const TokenKind kind = p.peek(k).kind;
    if (kind == TokenKind::Eof) return false;
    if (kind == TokenKind::LParen) ++depth;
    if (kind == TokenKind::RParen && --depth == 0) return node_shaped(p, 1) && relationship_starts(p, k + 1);
  }
  return false;
}

QueryExpected<Expr> bracket(Parser& p) {
  // The comprehension forms are tried before the list, so [x IN xs] is a comprehension without
  // filter or map, while [(x IN xs)] is a list with one item.
  if (p.at_name(1) && p.peek_is(2, TokenKind::In)) return parse_list_comprehension(p);
  if (p.at_name(1) && p.peek_is(2, TokenKind::Eq) && p.peek_is(3, TokenKind::LParen))
    return parse_pattern_comprehension(p);
  if (p.peek_is(1, TokenKind::LParen) && bracketed_pattern_follows(p)) return parse_pattern_comprehension(p);
  p.advance();
  Expr::ListLiteral list;
  if (!p.at(TokenKind::RBracket)) {
    list.items.push_back(TRY(parse_expression(p)));
    while (p.at(TokenKind::Comma)) {
      p.advance();
      list.items.push_back(TRY(parse_expression(p)));
    }
  }
  TRY(p.expect(TokenKind::RBracket));
  TRY(p.close_node());
  return list;
}

// EXISTS { ... } after both tokens.
QueryExpected<Expr> exists_subquery(Parser& p) {
  p.advance();
  p.advance();
  std::vector<ast::QueryPart> parts;
  std::vector<ast::Clause> clauses;
  std::optional<ast::ReturnClause> return_clause;
  // clauses gathers what was read since the last WITH, and each WITH closes them into a part.
  // MATCH (a) WITH a MATCH (b) RETURN b ends with one part, one clause and a return clause.
  for (bool done = false; !done;) {
    switch (p.current().kind) {
      case TokenKind::Match:
      case TokenKind::Optional:
        clauses.push_back(TRY(parse_match_clause(p)));
        break;
      case TokenKind::With: {
        ast::WithClause with = TRY(parse_with_clause(p));
        parts.push_back(ast::QueryPart{std::move(clauses), std::move(with)});
        // The list was moved into the part, so the next part starts from a fresh one.
        clauses = {};
        break;
      }
      case TokenKind::Return:
        return_clause = TRY(parse_return_clause(p));
        done = true;
        break;
      // Both end the loop without being consumed, so the expect below accepts the "}" and reports
      // an unclosed body at Eof.
      case TokenKind::RBrace:
      case TokenKind::Eof:
        done = true;
        break;
      default: {
        // A bare pattern is allowed only as the very first thing in the body. It is stored as a
        // Match clause, so that it takes the same path as one written with MATCH.
        if (!parts.empty() || !clauses.empty())
          return std::unexpected(
              p.error(fmt::format("unexpected token in subquery: {}", p.current().fmt_debug())));
        ast::Pattern pattern = TRY(parse_pattern_list(p));
        std::optional<Expr> where = TRY(optional_where(p));
        clauses.push_back(
            ast::Clause{ast::Clause::Match{ast::MatchClause{std::move(pattern), std::move(where)}}});
        break;
      }
    }
  }
  TRY(p.expect(TokenKind::RBrace));
  Expr result = [&]() -> Expr {
    // A body that is one Match clause with no WITH becomes the simpler node over a MatchClause;
    // the others are kept as a whole SingleQuery.
    if (parts.empty() && clauses.size() == 1)
      if (auto* match = std::get_if<ast::Clause::Match>(&clauses.front().value))
        return Expr::ExistentialSubquery{Box<ast::MatchClause>(std::move(match->clause))};
    return Expr::FullExistentialSubquery{Box<ast::SingleQuery>(
        ast::SingleQuery{std::move(parts), ast::FinalPart{std::move(clauses), std::move(return_clause)}})};
  }();
  TRY(p.close_node(kBodyLevels + 1));
  return result;
}

// COUNT { [MATCH] pattern [WHERE e] [RETURN e] } after both tokens.
QueryExpected<Expr> count_subquery(Parser& p) {
  p.advance();
  p.advance();
  if (p.at(TokenKind::Match)) p.advance();
  ast::Pattern pattern = TRY(parse_pattern_list(p));
  std::optional<Expr> where = TRY(optional_where(p));
  if (p.at(TokenKind::Return)) {
    p.advance();
    // The expression still has to parse, and its height stays in the register, so it counts
    // towards the nesting bound although no tree keeps it.
    TRY(parse_expression(p));  // read and dropped
  }
  TRY(p.expect(TokenKind::RBrace));
  Expr result =
      Expr::CountSubquery{Box<ast::MatchClause>(ast::MatchClause{std::move(pattern), std::move(where)})};
  TRY(p.close_node(kBodyLevels + 1));
  return result;
}

}  // namespace

bool at_relationship_start(const Parser& p) { return relationship_starts(p, 0); }

QueryExpected<Expr> parse_primary_form(Parser& p) {
  Parser::Scope scope(p);
  // The reference stays usable while the peeks below read further tokens, because the parser keeps
  // them in a deque.
  const Token& t = p.current();
  switch (t.kind) {
    case TokenKind::Integer:
      return value_leaf(p, ast::LiteralValue::Integer{t.integer()});
    case TokenKind::Float:
      return value_leaf(p, ast::LiteralValue::Float{t.float_value()});
    case TokenKind::StringLit:
      return value_leaf(p, ast::LiteralValue::String{t.text()});
    case TokenKind::Null:
      return leaf(p, literal(ast::LiteralValue::Null{}));
    case TokenKind::True:
      return leaf(p, literal(ast::LiteralValue::Bool{true}));
    case TokenKind::False:
      return leaf(p, literal(ast::LiteralValue::Bool{false}));
    case TokenKind::Parameter:
      return leaf(p, Expr::Parameter{t.text()});
    case TokenKind::OverflowInt: {
      // Only the digits' start: the literal can be megabytes long.
      constexpr size_t kMaxShownDigits = 64;
      const std::string& digits = t.text();
      // Built before the advance so that the error points at the literal. A number of 100 digits
      // is shown as its first 64 and an ellipsis.
      QueryError error = p.error(digits.size() <= kMaxShownDigits
                                     ? fmt::format("integer literal out of range: {}", digits)
                                     : fmt::format("integer literal out of range: {}\u2026",
                                                   std::string_view(digits).substr(0, kMaxShownDigits)));
      p.advance();
      return std::unexpected(std::move(error));
    }
    case TokenKind::Ident:
      return identifier(p);
    case TokenKind::All:
      // ALL has its own token kind and never reaches identifier, so its quantifier form is
      // recognised here.
      if (quantifier_follows(p)) {
        p.advance();
        return parse_quantifier(p, ast::QuantifierKind::All);
      }
      return variable(p);
    case TokenKind::Exists:
    case TokenKind::Count:
      // The next token decides: "(" makes a call, "{" a subquery, and with anything else the
      // keyword is an ordinary name.
      if (p.peek_is(1, TokenKind::LParen)) return parse_function_call(p);
      if (p.peek_is(1, TokenKind::LBrace))
        return t.kind == TokenKind::Exists ? exists_subquery(p) : count_subquery(p);
      return variable(p);
    case TokenKind::Case:
      return case_expression(p);
    case TokenKind::LParen:
      return parenthesised(p);
    case TokenKind::LBracket:
      return bracket(p);
    case TokenKind::LBrace:
      return parse_map_literal(p);
    default:
      if (lexer::is_name_keyword(t.kind)) return variable(p);
      return std::unexpected(unexpected_in_expression(p));
  }
}

QueryExpected<Expr> parse_function_call(Parser& p) {
  Parser::Scope scope(p);
  const Token& t = p.current();
  Expr::FunctionCall call;
  // Names are kept in lower case, which lets the tests below compare with plain "count" and
  // "exists" however the query spells them.
  call.name = t.kind == TokenKind::Exists  ? "exists"
              : t.kind == TokenKind::Count ? "count"
                                           : core::unicode::to_lower(t.text());
  p.advance();
  TRY(p.expect(TokenKind::LParen));
  if (p.at(TokenKind::Distinct)) {
    call.distinct = true;
    p.advance();
  }
  // count(*) is stored as a call with no arguments. The star is accepted here for no other
  // function.
  if (call.name == "count" && p.at(TokenKind::Star)) {
    p.advance();
    TRY(p.expect(TokenKind::RParen));
  } else {
    if (!p.at(TokenKind::RParen)) {
      call.args.push_back(TRY(parse_expression(p)));
      while (p.at(TokenKind::Comma)) {
        p.advance();
        call.args.push_back(TRY(parse_expression(p)));
      }
    }
    TRY(p.expect(TokenKind::RParen));
  }
  TRY(p.close_node());
  // exists() of a pattern asks whether the pattern matches: it is the
  // pattern predicate itself. As a function of the predicate's value it
  // would ask whether false is null, and answer true for every row.
  if (call.name == "exists" && !call.distinct && call.args.size() == 1 &&
      call.args.front().is<Expr::PatternPredicate>())
    return std::move(call.args.front());
  return call;
}

// Starts on the "(", with the quantifier's name already passed. The WHERE is required, unlike in a
// list comprehension.
QueryExpected<Expr> parse_quantifier(Parser& p, ast::QuantifierKind kind) {
  Parser::Scope scope(p);
  TRY(p.expect(TokenKind::LParen));
  std::string var = TRY(p.expect_name());
  TRY(p.expect(TokenKind::In));
  Expr list = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::Where));
  Expr predicate = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::RParen));
  TRY(p.close_node());
  return Expr::QuantifierExpr{kind, std::move(var), box(std::move(list)), box(std::move(predicate))};
}

// Starts on the "(". In reduce(s = 0, x IN xs | s + x) the accumulator is s, the initial value 0,
// the variable x, the list xs and the update s + x. All three expressions are read before the node
// is closed, so the tallest one sets its height.
QueryExpected<Expr> parse_reduce(Parser& p) {
  Parser::Scope scope(p);
  TRY(p.expect(TokenKind::LParen));
  std::string accumulator = TRY(p.expect_name());
  TRY(p.expect(TokenKind::Eq));
  Expr initial = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::Comma));
  std::string var = TRY(p.expect_name());
  TRY(p.expect(TokenKind::In));
  Expr list = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::Pipe));
  Expr update = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::RParen));
  TRY(p.close_node());
  return Expr::Reduce{std::move(accumulator), box(std::move(initial)), std::move(var), box(std::move(list)),
                      box(std::move(update))};
}

QueryExpected<Expr> parse_list_comprehension(Parser& p) {
  Parser::Scope scope(p);
  TRY(p.expect(TokenKind::LBracket));
  // The empty Variable only fills the box until the list is read two steps later; if reading fails
  // before that, c is dropped with it.
  Expr::ListComprehension c{TRY(p.expect_name()), box(Expr::Variable{}), std::nullopt, std::nullopt};
  TRY(p.expect(TokenKind::In));
  c.list_expr = box(TRY(parse_expression(p)));
  if (p.at(TokenKind::Where)) {
    p.advance();
    c.filter = box(TRY(parse_expression(p)));
  }
  if (p.at(TokenKind::Pipe)) {
    p.advance();
    c.map_expr = box(TRY(parse_expression(p)));
  }
  TRY(p.expect(TokenKind::RBracket));
  TRY(p.close_node());
  return c;
}

QueryExpected<Expr> parse_pattern_comprehension(Parser& p) {
  Parser::Scope scope(p);
  TRY(p.expect(TokenKind::LBracket));
  std::optional<std::string> path;
  if (p.at_name() && p.peek_is(1, TokenKind::Eq)) {
    path = TRY(p.expect_name());
    TRY(p.expect(TokenKind::Eq));
  }
  // Reads an element rather than a whole part, so the shortestPath wrappers are not accepted here;
  // the path name has been handled above for the same reason.
  ast::PatternElement element = TRY(parse_pattern_element(p));
  std::optional<Expr> where = TRY(optional_where(p));
  // The projection is mandatory, whereas a list comprehension may leave its map expression out.
  TRY(p.expect(TokenKind::Pipe));
  Expr projection = TRY(parse_expression(p));
  TRY(p.expect(TokenKind::RBracket));
  TRY(p.close_node(kBodyLevels + 1));
  return Expr::PatternComprehension{
      std::move(path), Box<ast::MatchClause>(single_part_match(std::move(element), std::move(where))),
      box(std::move(projection))};
}

QueryExpected<Expr> parse_map_literal(Parser& p) {
  Parser::Scope scope(p);
  // Only parenthesised fills the cache, just before it rewinds. The start index must match, so
  // that a map elsewhere in the pattern is parsed normally.
  if (p.reparse_cache && p.reparse_cache->start == p.pos()) {
    Parser::ParsedMap cached = std::move(*p.reparse_cache);
    p.reparse_cache.reset();
    p.skip_to(cached.end);
    // The saved height already includes the map's own node, so it is noted and close_node is not
    // called again, which would count that level twice.
    p.note_height(cached.height);
    return std::move(cached.map);
  }
  TRY(p.expect(TokenKind::LBrace));
  Expr::MapLiteral map;
  if (p.at(TokenKind::RBrace)) {
    p.advance();
  } else {
    for (;;) {
      // A name is required after each comma too, so {a: 1,} fails at the "}". Entries keep the
      // order of the query, and a repeated key is stored twice.
      std::string key = TRY(p.expect_name());
      TRY(p.expect(TokenKind::Colon));
      Expr value = TRY(parse_expression(p));
      map.entries.push_back(Expr::MapEntry{std::move(key), std::move(value)});
      if (!p.at(TokenKind::Comma)) break;
      p.advance();
    }
    TRY(p.expect(TokenKind::RBrace));
  }
  TRY(p.close_node());
  return map;
}

}  // namespace cypher::parser
