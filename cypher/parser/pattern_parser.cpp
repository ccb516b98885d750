/*
 * Reads one pattern into the AST by recursive descent: a part holds an element, an element
 * alternates nodes and hops, and a hop may carry types, a range and a map. Each function starts on
 * the first token of its form, stops just after the last, and passes the first error straight out.
 * Property maps come from parse_map_literal, whose values are full expressions, so patterns and
 * expressions can nest in each other. No node is closed here: the heights of those maps stay in
 * the parser's register for the caller that wraps the pattern.
 */
#include "cypher/parser/pattern_parser.h"

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/parser/primary_parser.h"

namespace cypher::parser {

namespace {

// A pattern's properties are a map literal; a parameter in their place is
// refused by name rather than as an unexpected token.
QueryError parameter_as_properties(const Parser& p) {
  return p.error("a parameter cannot stand for a pattern's properties; write a map such as {k: $k}");
}

// The spelling must match exactly, case included, unlike is_word: shortestpath is not taken for
// shortestPath.
bool at_ident(const Parser& p, std::string_view text) {
  return p.at(TokenKind::Ident) && p.current().text() == text;
}

// The bound at the current Integer token. A count that does not fit the
// 32 bits of a bound is refused rather than cut to its low bits.
QueryExpected<uint32_t> bound(Parser& p) {
  const int64_t value = p.current().integer();
  // The cast below would turn 4294967296 into 0. The test runs before the advance so that the
  // error points at the number.
  if (value < 0 || value > int64_t{UINT32_MAX})
    return std::unexpected(p.error(fmt::format("hop count {} does not fit in 32 bits", value)));
  p.advance();
  return static_cast<uint32_t>(value);
}

// *wShortest(rel, node | var.key) [total], after the star.
QueryExpected<void> weighted_form(Parser& p, ast::RelPattern& rel) {
  p.advance();
  TRY(p.expect(TokenKind::LParen));
  // The two names in front of the pipe and the one before the dot are checked as names and
  // dropped; only the key after the dot is kept, as the weight.
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Comma));
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Pipe));
  TRY(p.expect_name());
  TRY(p.expect(TokenKind::Dot));
  rel.wshortest_weight = TRY(p.expect_name());
  TRY(p.expect(TokenKind::RParen));
  if (p.at(TokenKind::Ident)) rel.wshortest_cost_var = TRY(p.expect_name());
  // Gives the hop a range without bounds, as a bare star does, so that it counts as
  // variable-length.
  rel.range = ast::HopRange{};
  return {};
}

// [variable :TYPE|OTHER *range {map}], on the "[".
QueryExpected<ast::RelPattern> relationship_detail(Parser& p) {
  p.advance();
  ast::RelPattern rel;
  if (p.at(TokenKind::Ident)) {
    rel.variable = TRY(p.expect_name());
  } else if (p.at_name()) {
    // A keyword is taken as the variable only if the token behind it is one of these. Otherwise it
    // stays in place, and the expect of the closing bracket reports it.
    switch (p.peek(1).kind) {
      case TokenKind::RBracket:
      case TokenKind::LBrace:
      case TokenKind::Colon:
      case TokenKind::Pipe:
      case TokenKind::Star:
        rel.variable = TRY(p.expect_name());
        break;
      default:
        break;
    }
  }
  if (p.at(TokenKind::Colon)) {
    p.advance();
    rel.types.push_back(TRY(p.expect_name()));
    while (p.at(TokenKind::Pipe)) {
      p.advance();
      // The colon may be repeated or left out after a pipe: :A|:B and :A|B give the same two
      // types.
      if (p.at(TokenKind::Colon)) p.advance();
      rel.types.push_back(TRY(p.expect_name()));
    }
  }
  if (p.at(TokenKind::Parameter)) return std::unexpected(parameter_as_properties(p));
  if (p.at(TokenKind::Integer) || p.at(TokenKind::DotDot))
    return std::unexpected(p.error("a relationship's hop range starts with '*' (as in *1..3)"));
  if (p.at(TokenKind::Star)) {
    p.advance();
    if (at_ident(p, "wShortest"))
      TRY(weighted_form(p, rel));
    else
      rel.range = TRY(parse_range(p));
  }
  if (p.at(TokenKind::LBrace)) rel.properties = TRY(parse_map_literal(p));
  TRY(p.expect(TokenKind::RBracket));
  return rel;
}

}  // namespace

QueryExpected<ast::PatternPart> parse_pattern(Parser& p) {
  ast::PatternPart part;
  if (p.at(TokenKind::Ident) && p.peek_is(1, TokenKind::Eq)) {
    part.variable = TRY(p.expect_name());
    TRY(p.expect(TokenKind::Eq));
  }
  std::optional<ast::ShortestPathKind> wrapper;
  // The two names are wrappers only in front of a bracket. The advances then pass both tokens and
  // leave the parser on the inner element.
  if (p.peek_is(1, TokenKind::LParen)) {
    if (at_ident(p, "shortestPath")) wrapper = ast::ShortestPathKind::Single;
    if (at_ident(p, "allShortestPaths")) wrapper = ast::ShortestPathKind::All;
    if (wrapper) {
      p.advance();
      p.advance();
    }
  }
  part.element = TRY(parse_pattern_element(p));
  const auto& chain = part.element.chain;
  if (wrapper) {
    TRY(p.expect(TokenKind::RParen));
    // Must come before chain[0] is read: shortestPath((a)) has an empty chain.
    if (chain.size() != 1)
      return std::unexpected(p.error("shortestPath requires exactly one relationship in the pattern"));
    if (!chain[0].rel.range)
      return std::unexpected(p.error("shortestPath requires a variable-length relationship (e.g. -[*]->)"));
    part.shortest_path = *wrapper;
  } else if (!chain.empty() && chain[0].rel.wshortest_weight) {
    if (chain.size() != 1)
      return std::unexpected(p.error("wShortest requires exactly one relationship in the pattern"));
    part.shortest_path = ast::ShortestPathKind::WeightedSingle;
    part.weight_property = chain[0].rel.wshortest_weight;
    part.total_cost_var = chain[0].rel.wshortest_cost_var;
  }
  return part;
}

QueryExpected<ast::PatternElement> parse_pattern_element(Parser& p) {
  ast::PatternElement element;
  element.node = TRY(parse_node_pattern(p));
  for (;;) {
    bool left_head = false;
    // An arrow is consumed only once two tokens prove it. A lone '<' or '-', such as the minus in
    // (a) - 1, stays in place for the caller.
    if (p.at(TokenKind::Lt) && p.peek_is(1, TokenKind::Minus)) {
      p.advance();
      p.advance();
      left_head = true;
    } else if (p.at(TokenKind::Minus) && (p.peek_is(1, TokenKind::LBracket) || p.peek_is(1, TokenKind::Gt) ||
                                          p.peek_is(1, TokenKind::Minus))) {
      p.advance();
    } else {
      return element;
    }
    ast::PatternChain hop;
    if (p.at(TokenKind::LBracket)) hop.rel = TRY(relationship_detail(p));
    // A hop needs two dashes even without a detail, so (a)->(b) enters the branch above and fails
    // here, at the '>'.
    TRY(p.expect(TokenKind::Minus));
    bool right_head = false;
    if (p.at(TokenKind::Gt)) {
      p.advance();
      right_head = true;
    }
    // Equal flags mean no head or two, so -- and <--> are both read as Both, while <-- has only
    // the left head and is Incoming.
    hop.rel.direction = left_head == right_head ? ast::Direction::Both
                        : left_head             ? ast::Direction::Incoming
                                                : ast::Direction::Outgoing;
    hop.node = TRY(parse_node_pattern(p));
    element.chain.push_back(std::move(hop));
  }
}

QueryExpected<ast::NodePattern> parse_node_pattern(Parser& p) {
  TRY(p.expect(TokenKind::LParen));
  ast::NodePattern node;
  if (p.at(TokenKind::Ident) ||
      (p.at_name() && (p.peek_is(1, TokenKind::RParen) || p.peek_is(1, TokenKind::LBrace) ||
                       p.peek_is(1, TokenKind::Colon))))
    node.variable = TRY(p.expect_name());
  while (p.at(TokenKind::Colon)) {
    p.advance();
    node.labels.push_back(TRY(p.expect_name()));
  }
  if (p.at(TokenKind::Parameter)) return std::unexpected(parameter_as_properties(p));
  if (p.at(TokenKind::LBrace)) node.properties = TRY(parse_map_literal(p));
  TRY(p.expect(TokenKind::RParen));
  return node;
}

// Starts after the star. *3 sets both bounds to 3, *2.. sets only min, *..4 only max, and a bare
// star consumes nothing and leaves both as they were.
QueryExpected<ast::HopRange> parse_range(Parser& p) {
  ast::HopRange range;
  auto negative = [&] { return std::unexpected(p.error("a hop count cannot be negative")); };
  if (p.at(TokenKind::Minus)) return negative();
  if (p.at(TokenKind::Integer)) {
    range.min = TRY(bound(p));
    if (!p.at(TokenKind::DotDot)) {
      range.max = range.min;
      return range;
    }
    p.advance();
  } else if (p.at(TokenKind::DotDot)) {
    p.advance();
  } else {
    return range;
  }
  // The earlier test covers only the lower bound. This one catches *1..-3, which would otherwise
  // be reported as a missing bracket.
  if (p.at(TokenKind::Minus)) return negative();
  if (p.at(TokenKind::Integer)) range.max = TRY(bound(p));
  return range;
}

}  // namespace cypher::parser
