#include "cypher/parser/expression_parser.h"

#include <limits>

#include <fmt/format.h>

#include "core/unicode/case_mapping.h"
#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/parser/primary_parser.h"

namespace cypher::parser {

using ast::Box;
using ast::Expr;

Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

namespace {

std::optional<ast::BinaryOperator> additive_op(const Parser& p) {
  if (p.at(TokenKind::Plus)) return ast::BinaryOperator::Add;
  // A "-" before ">" can only be an arrow. A "-" before "[" is a subtraction
  // (i - [1]): a pattern's first node is read by the bracket rule, with its
  // arrows, before any operator sees them.
  if (p.at(TokenKind::Minus) && !p.peek_is(1, TokenKind::Gt)) return ast::BinaryOperator::Sub;
  return std::nullopt;
}

std::optional<ast::BinaryOperator> multiplicative_op(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Star:
      return ast::BinaryOperator::Mul;
    case TokenKind::Slash:
      return ast::BinaryOperator::Div;
    case TokenKind::Percent:
      return ast::BinaryOperator::Mod;
    default:
      return std::nullopt;
  }
}

std::optional<ast::ComparisonOperator> comparison_op(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Eq:
      return ast::ComparisonOperator::Eq;
    case TokenKind::Neq:
      return ast::ComparisonOperator::Neq;
    case TokenKind::Lt:
      // "<" "-" "[" and "<" "-" "-" are a relationship arrow after the operand.
      if (p.peek_is(1, TokenKind::Minus) &&
          (p.peek_is(2, TokenKind::LBracket) || p.peek_is(2, TokenKind::Minus)))
        return std::nullopt;
      return ast::ComparisonOperator::Lt;
    case TokenKind::Lte:
      return ast::ComparisonOperator::Lte;
    case TokenKind::Gt:
      return ast::ComparisonOperator::Gt;
    case TokenKind::Gte:
      return ast::ComparisonOperator::Gte;
    default:
      return std::nullopt;
  }
}

// The precedence levels, loosest first. Every two-operand level is
// left-associative; Not is the level of the NOT prefix, whose operand and
// the operands around it are read one level tighter.
enum class Level : uint8_t {
  Or,
  Xor,
  And,
  Not,
  Comparison,
  Predicate,  // IN, IS [NOT] NULL, STARTS WITH, ENDS WITH, CONTAINS, =~
  Additive,
  Multiplicative,
  Power,
};

// The level of the operator at the current token, if it is one.
std::optional<Level> operator_level(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Or:
      return Level::Or;
    case TokenKind::Xor:
      return Level::Xor;
    case TokenKind::And:
      return Level::And;
    case TokenKind::In:
    case TokenKind::Is:
    case TokenKind::StartsWith:
    case TokenKind::EndsWith:
    case TokenKind::Contains:
    case TokenKind::RegexMatch:
      return Level::Predicate;
    case TokenKind::Plus:
      return Level::Additive;
    case TokenKind::Star:
    case TokenKind::Slash:
    case TokenKind::Percent:
      return Level::Multiplicative;
    case TokenKind::Caret:
      return Level::Power;
    default:
      break;
  }
  if (additive_op(p)) return Level::Additive;
  if (comparison_op(p)) return Level::Comparison;
  return std::nullopt;
}

Level tighter(Level level) { return static_cast<Level>(static_cast<uint8_t>(level) + 1); }

std::optional<ast::BinaryOperator> binary_op(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Or:
      return ast::BinaryOperator::Or;
    case TokenKind::Xor:
      return ast::BinaryOperator::Xor;
    case TokenKind::And:
      return ast::BinaryOperator::And;
    case TokenKind::Caret:
      return ast::BinaryOperator::Pow;
    default:
      break;
  }
  if (auto op = multiplicative_op(p)) return op;
  return additive_op(p);
}

// The node of a two-operand predicate (IN, STARTS WITH, ..), named by the
// operator's token.
Expr combine(Expr left, TokenKind kind, Expr right) {
  ast::StringOperator op = ast::StringOperator::Regex;
  switch (kind) {
    case TokenKind::In:
      return Expr::In{box(std::move(left)), box(std::move(right))};
    case TokenKind::StartsWith:
      op = ast::StringOperator::StartsWith;
      break;
    case TokenKind::EndsWith:
      op = ast::StringOperator::EndsWith;
      break;
    case TokenKind::Contains:
      op = ast::StringOperator::Contains;
      break;
    default:
      break;
  }
  return Expr::StringOp{box(std::move(left)), op, box(std::move(right))};
}

// [NOT] NULL after IS, over `left` in place.
QueryExpected<void> is_null(Parser& p, Expr& left) {
  const bool negated = p.at(TokenKind::Not);
  if (negated) p.advance();
  TRY(p.expect(TokenKind::Null));
  if (negated)
    left = Expr::IsNotNull{box(std::move(left))};
  else
    left = Expr::IsNull{box(std::move(left))};
  return p.close_node();
}

QueryExpected<Expr> parse_level(Parser& p, Level min);

// OR and AND are associative in the three-valued logic and evaluated left
// to right with the same short cuts however their runs are grouped, so a
// run of one of them (a OR b OR ... OR z) is built as a balanced tree: a
// long flat chain is wide, not deep.
bool balanced_run(std::optional<ast::BinaryOperator> op) {
  return op == ast::BinaryOperator::Or || op == ast::BinaryOperator::And;
}

// The rest of a run of `op` after its first operand `first` (whose height
// the register holds) and the first operator (already read), its operands
// read at `operand_level`: the balanced
// tree of them all, in order, with the register at its height. Subtrees of
// equal size merge as they come (a binary counter), then the rest fold from
// the right, so no node is higher than log2 of the operands above the
// highest of them.
QueryExpected<Expr> read_balanced_run(Parser& p, Expr first, ast::BinaryOperator op, Level operand_level) {
  struct Part {
    Expr tree;
    uint32_t height;
    size_t leaves;
  };
  std::vector<Part> parts;
  parts.push_back(Part{std::move(first), p.height(), 1});
  const auto merge_top = [&]() -> QueryExpected<void> {
    Part right = std::move(parts.back());
    parts.pop_back();
    Part& left = parts.back();
    left.tree = Expr::BinaryOp{box(std::move(left.tree)), op, box(std::move(right.tree))};
    left.height = std::max(left.height, right.height) + 1;
    left.leaves += right.leaves;
    if (left.height > kMaxNestingDepth)
      return std::unexpected(
          p.error(fmt::format("query nested too deeply: more than {} levels", kMaxNestingDepth)));
    return {};
  };
  for (;;) {
    uint32_t height = 0;
    std::optional<Expr> operand;
    {
      Parser::Scope scope(p);
      operand.emplace(TRY(parse_level(p, operand_level)));
      height = p.height();
    }
    parts.push_back(Part{std::move(*operand), height, 1});
    while (parts.size() > 1 && parts[parts.size() - 2].leaves == parts.back().leaves) TRY(merge_top());
    if (binary_op(p) != op) break;
    p.advance();
  }
  while (parts.size() > 1) TRY(merge_top());
  p.reset_height();
  p.note_height(parts.back().height);
  return std::move(parts.back().tree);
}

// The rest of a run of `level`'s operators (arithmetic or XOR) after its
// first operand `first` (whose height the register holds) and its first
// operator `op` (already read). A short run is nested BinaryOps, one level
// per operator, ((a + b) - c) + d; a longer one, or one whose nesting would
// pass the depth bound, is one OperatorChain one level above its tallest
// operand, so a generated sum of thousands of terms is wide, not deep. These
// operators are not associative (overflow, float rounding, string and list
// concatenation, which operand's type error comes first), so unlike OR and
// AND a run keeps its left-to-right fold rather than being regrouped.
QueryExpected<Expr> read_operator_run(Parser& p, Expr first, ast::BinaryOperator op, Level level) {
  uint32_t nested = p.height();  // of the nested form so far
  uint32_t tallest = nested;
  std::vector<Expr::ChainLink> links;
  for (;;) {
    uint32_t height = 0;
    std::optional<Expr> operand;
    {
      Parser::Scope scope(p);
      operand.emplace(TRY(level == Level::Power ? parse_primary(p) : parse_level(p, tighter(level))));
      height = p.height();
    }
    tallest = std::max(tallest, height);
    nested = std::max(nested, height) + 1;
    links.push_back(Expr::ChainLink{op, std::move(*operand)});
    if (operator_level(p) != level) break;
    op = *binary_op(p);
    p.advance();
  }
  p.reset_height();
  if (links.size() <= kNestedRunLinks && nested <= kMaxNestingDepth) {
    Expr tree = std::move(first);
    for (Expr::ChainLink& link : links)
      tree = Expr::BinaryOp{box(std::move(tree)), link.op, box(std::move(link.operand))};
    p.note_height(nested);
    return tree;
  }
  p.note_height(tallest);
  TRY(p.close_node());
  return Expr(Expr::OperatorChain{box(std::move(first)), std::move(links)});
}

// Every level from `min` up by precedence climbing: one frame reads an
// operand and then every operator of level `min` or tighter, and each right
// operand is read by one call (of the next tighter level), so a nesting of
// parentheses costs a few frames per level instead of one per level of the
// ladder. The nesting height of each node is what the ladder of one
// function per level gives (see Parser::Scope): a comparison chain is one
// node, closed when the chain ends.
QueryExpected<Expr> parse_level(Parser& p, Level min) {
  Parser::Scope scope(p);
  std::optional<Expr> left;
  if (min <= Level::Not && p.at(TokenKind::Not)) {
    Parser::Recursion recursion(p);
    TRY(recursion.check());
    p.advance();
    Expr operand = TRY(parse_level(p, Level::Not));
    left.emplace(Expr::UnaryOp{ast::UnaryOperator::Not, box(std::move(operand))});
    TRY(p.close_node());
  } else {
    left.emplace(TRY(parse_primary(p)));
  }
  bool chain = false;  // `left` is a Comparison that further links join
  for (;;) {
    const std::optional<Level> level = operator_level(p);
    if (chain && level != Level::Comparison) {
      chain = false;
      TRY(p.close_node());
    }
    if (!level || *level < min) return std::move(*left);
    const TokenKind kind = p.current().kind;
    const std::optional<ast::BinaryOperator> binary = binary_op(p);
    const std::optional<ast::ComparisonOperator> compare = comparison_op(p);
    p.advance();
    if (kind == TokenKind::Is) {
      TRY(is_null(p, *left));
      continue;
    }
    if (kind == TokenKind::StartsWith || kind == TokenKind::EndsWith) TRY(p.expect(TokenKind::With));
    if (balanced_run(binary)) {
      left.emplace(TRY(read_balanced_run(p, std::move(*left), *binary, tighter(*level))));
      continue;
    }
    if (binary) {
      left.emplace(TRY(read_operator_run(p, std::move(*left), *binary, *level)));
      continue;
    }
    Expr right = TRY(parse_level(p, tighter(*level)));
    if (compare) {
      if (!chain) left.emplace(Expr::Comparison{box(std::move(*left)), {}});
      chain = true;
      left->get_if<Expr::Comparison>()->links.push_back(Expr::ComparisonLink{*compare, std::move(right)});
      continue;
    }
    left.emplace(combine(std::move(*left), kind, std::move(right)));
    TRY(p.close_node());
  }
}

// Whether an OverflowInt's text is exactly 2^63 in its notation, the one
// magnitude that a minus sign brings back into range.
bool is_min_magnitude(std::string_view text) {
  unsigned radix = 10;
  if (text.starts_with("0x")) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    radix = 8;
    text.remove_prefix(2);
  }
  uint64_t value = 0;
  for (char c : text) {
    const unsigned digit =
        c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    auto scaled = core::util::checked_mul<uint64_t>(value, radix);
    auto next = scaled ? core::util::checked_add<uint64_t>(*scaled, digit) : std::nullopt;
    if (!next) return false;
    value = *next;
  }
  return value == uint64_t{1} << 63;
}

// Arguments after "(" up to and including ")".
QueryExpected<std::vector<Expr>> call_arguments(Parser& p) {
  std::vector<Expr> args;
  if (!p.at(TokenKind::RParen)) {
    args.push_back(TRY(parse_expression(p)));
    while (p.at(TokenKind::Comma)) {
      p.advance();
      args.push_back(TRY(parse_expression(p)));
    }
  }
  TRY(p.expect(TokenKind::RParen));
  return args;
}

// Each postfix form below reads itself and the nodes it builds over `e` in
// place, closing each node; the postfix loop keeps only a small frame,
// since indexes nest inside each other through it.

// [..e], [e], [s..], [s..e] after the "[".
QueryExpected<void> index_or_slice(Parser& p, Expr& target) {
  p.advance();
  if (p.at(TokenKind::DotDot)) {
    p.advance();
    Expr to = TRY(parse_expression(p));
    TRY(p.expect(TokenKind::RBracket));
    target = Expr::ListSlice{box(std::move(target)), std::nullopt, box(std::move(to))};
    return p.close_node();
  }
  Expr index = TRY(parse_expression(p));
  if (p.at(TokenKind::DotDot)) {
    p.advance();
    std::optional<Box<Expr>> to;
    if (!p.at(TokenKind::RBracket)) to = box(TRY(parse_expression(p)));
    TRY(p.expect(TokenKind::RBracket));
    target = Expr::ListSlice{box(std::move(target)), box(std::move(index)), std::move(to)};
    return p.close_node();
  }
  TRY(p.expect(TokenKind::RBracket));
  target = Expr::ListIndex{box(std::move(target)), box(std::move(index))};
  return p.close_node();
}

// The name a.b.c that `e` spells: a variable, or properties of one.
std::optional<std::string> dotted_name(const Expr& e) {
  std::vector<const std::string*> keys;
  const Expr* at = &e;
  while (const auto* property = at->get_if<Expr::Property>()) {
    keys.push_back(&property->key);
    at = &*property->object;
  }
  const auto* var = at->get_if<Expr::Variable>();
  if (var == nullptr) return std::nullopt;
  std::string name = var->name;
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) name += "." + **key;
  return name;
}

// .key, or namespace.name(args) after the ".": a call of a namespaced
// function (date.truncate, or one that does not exist, which the checks
// then name).
QueryExpected<void> dot(Parser& p, Expr& e) {
  if (p.peek_is(2, TokenKind::LParen) && p.at_name(1)) {
    if (std::optional<std::string> space = dotted_name(e)) {
      p.advance();
      std::string key = TRY(p.expect_name());
      p.advance();  // "("
      std::vector<Expr> args = TRY(call_arguments(p));
      e = Expr::FunctionCall{core::unicode::to_lower(*space) + "." + core::unicode::to_lower(key), false,
                             std::move(args)};
      return p.close_node();
    }
  }
  p.advance();
  std::string key = TRY(p.expect_name());
  e = Expr::Property{box(std::move(e)), std::move(key)};
  return p.close_node();
}

// :A:B after a variable: one label test per label, joined by AND.
QueryExpected<void> label_tests(Parser& p, Expr& e) {
  const Expr subject = e;
  bool first = true;
  while (p.at(TokenKind::Colon)) {
    p.advance();
    std::string label = TRY(p.expect_name());
    std::vector<Expr> args;
    args.push_back(subject);
    args.push_back(Expr::Literal{{ast::LiteralValue::String{std::move(label)}}});
    Expr test = Expr::FunctionCall{ast::kHasLabel, false, std::move(args)};
    e = first ? std::move(test)
              : Expr(Expr::BinaryOp{box(std::move(e)), ast::BinaryOperator::And, box(std::move(test))});
    first = false;
    TRY(p.close_node());
  }
  return {};
}

// {.a, .b} after a variable, on the "{".
QueryExpected<void> map_projection(Parser& p, Expr& e) {
  p.advance();
  std::vector<std::string> names;
  for (;;) {
    TRY(p.expect(TokenKind::Dot));
    names.push_back(TRY(p.expect_name()));
    if (!p.at(TokenKind::Comma)) break;
    p.advance();
  }
  TRY(p.expect(TokenKind::RBrace));
  e = Expr::MapProjection{box(std::move(e)), std::move(names)};
  return p.close_node();
}

QueryExpected<Expr> postfix(Parser& p, Expr e) {
  for (;;) {
    switch (p.current().kind) {
      case TokenKind::LBracket:
        TRY(index_or_slice(p, e));
        break;
      case TokenKind::Dot:
        TRY(dot(p, e));
        break;
      case TokenKind::Colon:
        if (!e.is<Expr::Variable>()) return e;
        TRY(label_tests(p, e));
        break;
      case TokenKind::LBrace:
        if (!e.is<Expr::Variable>() || !p.peek_is(1, TokenKind::Dot)) return e;
        TRY(map_projection(p, e));
        break;
      default:
        return e;
    }
  }
}

}  // namespace

QueryExpected<Expr> parse_expression(Parser& p) {
  Parser::Recursion recursion(p);
  TRY(recursion.check());
  return parse_level(p, Level::Or);
}

QueryExpected<Expr> parse_xor(Parser& p) { return parse_level(p, Level::Xor); }

QueryExpected<Expr> parse_and(Parser& p) { return parse_level(p, Level::And); }

QueryExpected<Expr> parse_not(Parser& p) { return parse_level(p, Level::Not); }

QueryExpected<Expr> parse_predicate(Parser& p) { return parse_level(p, Level::Predicate); }

QueryExpected<Expr> parse_additive(Parser& p) { return parse_level(p, Level::Additive); }

QueryExpected<Expr> parse_multiplicative(Parser& p) { return parse_level(p, Level::Multiplicative); }

QueryExpected<Expr> parse_power(Parser& p) { return parse_level(p, Level::Power); }

QueryExpected<Expr> parse_primary(Parser& p) {
  Parser::Scope scope(p);
  while (p.at(TokenKind::Plus)) p.advance();
  if (p.at(TokenKind::Minus)) {
    Parser::Recursion recursion(p);
    TRY(recursion.check());
    p.advance();
    if (p.at(TokenKind::OverflowInt) && is_min_magnitude(p.current().text())) {
      p.advance();
      Expr min = Expr::Literal{{ast::LiteralValue::Integer{std::numeric_limits<int64_t>::min()}}};
      TRY(p.close_node());
      return min;
    }
    Expr operand = TRY(parse_primary(p));
    Expr result = Expr::UnaryOp{ast::UnaryOperator::Neg, box(std::move(operand))};
    TRY(p.close_node());
    return result;
  }
  Expr e = TRY(parse_primary_form(p));
  return postfix(p, std::move(e));
}

}  // namespace cypher::parser
