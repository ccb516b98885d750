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

namespace {

Box<Expr> box(Expr e) { return Box<Expr>(std::move(e)); }

std::optional<ast::BinaryOperator> additive_op(const Parser& p) {
  if (p.at(TokenKind::Plus)) return ast::BinaryOperator::Add;
  // A "-" before "[" or ">" starts a relationship arrow, not a subtraction.
  if (p.at(TokenKind::Minus) && !p.peek_is(1, TokenKind::LBracket) && !p.peek_is(1, TokenKind::Gt))
    return ast::BinaryOperator::Sub;
  return std::nullopt;
}

std::optional<ast::BinaryOperator> multiplicative_op(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Star: return ast::BinaryOperator::Mul;
    case TokenKind::Slash: return ast::BinaryOperator::Div;
    case TokenKind::Percent: return ast::BinaryOperator::Mod;
    default: return std::nullopt;
  }
}

std::optional<ast::ComparisonOperator> comparison_op(const Parser& p) {
  switch (p.current().kind) {
    case TokenKind::Eq: return ast::ComparisonOperator::Eq;
    case TokenKind::Neq: return ast::ComparisonOperator::Neq;
    case TokenKind::Lt:
      // "<" "-" "[" and "<" "-" "-" are a relationship arrow after the operand.
      if (p.peek_is(1, TokenKind::Minus) && (p.peek_is(2, TokenKind::LBracket) || p.peek_is(2, TokenKind::Minus)))
        return std::nullopt;
      return ast::ComparisonOperator::Lt;
    case TokenKind::Lte: return ast::ComparisonOperator::Lte;
    case TokenKind::Gt: return ast::ComparisonOperator::Gt;
    case TokenKind::Gte: return ast::ComparisonOperator::Gte;
    default: return std::nullopt;
  }
}

// A left-associative level: operands from `next`, operators from `op_of`.
template <typename Next, typename OpOf>
QueryExpected<Expr> binary_level(Parser& p, Next next, OpOf op_of) {
  Parser::Scope scope(p);
  Expr left = TRY(next(p));
  while (auto op = op_of(p)) {
    p.advance();
    Expr right = TRY(next(p));
    left = Expr::BinaryOp{box(std::move(left)), *op, box(std::move(right))};
    TRY(p.close_node());
  }
  return left;
}

template <ast::BinaryOperator Op, TokenKind Kind>
std::optional<ast::BinaryOperator> keyword_op(const Parser& p) {
  if (p.at(Kind)) return Op;
  return std::nullopt;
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
    const unsigned digit = c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>((c | 0x20) - 'a' + 10);
    auto scaled = core::util::checked_mul<uint64_t>(value, radix);
    auto next = scaled ? core::util::checked_add<uint64_t>(*scaled, digit) : std::nullopt;
    if (!next) return false;
    value = *next;
  }
  return value == uint64_t{1} << 63;
}

bool is_temporal_namespace(std::string_view lowered) {
  return lowered == "date" || lowered == "time" || lowered == "datetime" || lowered == "duration" ||
         lowered == "localtime" || lowered == "localdatetime";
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

// [..e], [e], [s..], [s..e] after the "[".
QueryExpected<Expr> index_or_slice(Parser& p, Expr target) {
  p.advance();
  if (p.at(TokenKind::DotDot)) {
    p.advance();
    Expr to = TRY(parse_expression(p));
    TRY(p.expect(TokenKind::RBracket));
    return Expr::ListSlice{box(std::move(target)), std::nullopt, box(std::move(to))};
  }
  Expr index = TRY(parse_expression(p));
  if (p.at(TokenKind::DotDot)) {
    p.advance();
    std::optional<Box<Expr>> to;
    if (!p.at(TokenKind::RBracket)) to = box(TRY(parse_expression(p)));
    TRY(p.expect(TokenKind::RBracket));
    return Expr::ListSlice{box(std::move(target)), box(std::move(index)), std::move(to)};
  }
  TRY(p.expect(TokenKind::RBracket));
  return Expr::ListIndex{box(std::move(target)), box(std::move(index))};
}

QueryExpected<Expr> postfix(Parser& p, Expr e) {
  for (;;) {
    switch (p.current().kind) {
      case TokenKind::LBracket:
        e = TRY(index_or_slice(p, std::move(e)));
        TRY(p.close_node());
        continue;
      case TokenKind::Dot: {
        const auto* var = e.get_if<Expr::Variable>();
        if (var && p.peek_is(2, TokenKind::LParen) && p.at_name(1)) {
          std::string space = core::unicode::to_lower(var->name);
          if (is_temporal_namespace(space)) {
            p.advance();
            std::string key = TRY(p.expect_name());
            p.advance();  // "("
            std::vector<Expr> args = TRY(call_arguments(p));
            e = Expr::FunctionCall{space + "." + core::unicode::to_lower(key), false, std::move(args)};
            TRY(p.close_node());
            continue;
          }
        }
        p.advance();
        std::string key = TRY(p.expect_name());
        e = Expr::Property{box(std::move(e)), std::move(key)};
        TRY(p.close_node());
        continue;
      }
      case TokenKind::Colon: {
        const auto* var = e.get_if<Expr::Variable>();
        if (!var) return e;
        const Expr subject = *var;
        bool first = true;
        while (p.at(TokenKind::Colon)) {
          p.advance();
          std::string label = TRY(p.expect_name());
          std::vector<Expr> args;
          args.push_back(subject);
          args.push_back(Expr::Literal{{ast::LiteralValue::String{std::move(label)}}});
          Expr test = Expr::FunctionCall{ast::kHasLabel, false, std::move(args)};
          e = first ? std::move(test) : Expr(Expr::BinaryOp{box(std::move(e)), ast::BinaryOperator::And, box(std::move(test))});
          first = false;
          TRY(p.close_node());
        }
        continue;
      }
      case TokenKind::LBrace: {
        if (!e.is<Expr::Variable>() || !p.peek_is(1, TokenKind::Dot)) return e;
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
        TRY(p.close_node());
        continue;
      }
      default:
        return e;
    }
  }
}

}  // namespace

QueryExpected<Expr> parse_expression(Parser& p) {
  Parser::Recursion recursion(p);
  TRY(recursion.check());
  return binary_level(p, parse_xor, keyword_op<ast::BinaryOperator::Or, TokenKind::Or>);
}

QueryExpected<Expr> parse_xor(Parser& p) {
  return binary_level(p, parse_and, keyword_op<ast::BinaryOperator::Xor, TokenKind::Xor>);
}

QueryExpected<Expr> parse_and(Parser& p) {
  return binary_level(p, parse_not, keyword_op<ast::BinaryOperator::And, TokenKind::And>);
}

QueryExpected<Expr> parse_not(Parser& p) {
  Parser::Scope scope(p);
  if (p.at(TokenKind::Not)) {
    Parser::Recursion recursion(p);
    TRY(recursion.check());
    p.advance();
    Expr operand = TRY(parse_not(p));
    Expr result = Expr::UnaryOp{ast::UnaryOperator::Not, box(std::move(operand))};
    TRY(p.close_node());
    return result;
  }
  Expr first = TRY(parse_predicate(p));
  std::vector<Expr::ComparisonLink> links;
  while (auto op = comparison_op(p)) {
    p.advance();
    links.push_back(Expr::ComparisonLink{*op, TRY(parse_predicate(p))});
  }
  if (links.empty()) return first;
  Expr result = Expr::Comparison{box(std::move(first)), std::move(links)};
  TRY(p.close_node());
  return result;
}

QueryExpected<Expr> parse_predicate(Parser& p) {
  Parser::Scope scope(p);
  Expr left = TRY(parse_additive(p));
  for (;;) {
    switch (p.current().kind) {
      case TokenKind::In: {
        p.advance();
        Expr list = TRY(parse_additive(p));
        left = Expr::In{box(std::move(left)), box(std::move(list))};
        break;
      }
      case TokenKind::Is: {
        p.advance();
        const bool negated = p.at(TokenKind::Not);
        if (negated) p.advance();
        TRY(p.expect(TokenKind::Null));
        if (negated)
          left = Expr::IsNotNull{box(std::move(left))};
        else
          left = Expr::IsNull{box(std::move(left))};
        break;
      }
      case TokenKind::StartsWith:
      case TokenKind::EndsWith: {
        const auto op = p.at(TokenKind::StartsWith) ? ast::StringOperator::StartsWith : ast::StringOperator::EndsWith;
        p.advance();
        TRY(p.expect(TokenKind::With));
        Expr right = TRY(parse_additive(p));
        left = Expr::StringOp{box(std::move(left)), op, box(std::move(right))};
        break;
      }
      case TokenKind::Contains:
      case TokenKind::RegexMatch: {
        const auto op = p.at(TokenKind::Contains) ? ast::StringOperator::Contains : ast::StringOperator::Regex;
        p.advance();
        Expr right = TRY(parse_additive(p));
        left = Expr::StringOp{box(std::move(left)), op, box(std::move(right))};
        break;
      }
      default:
        return left;
    }
    TRY(p.close_node());
  }
}

QueryExpected<Expr> parse_additive(Parser& p) { return binary_level(p, parse_multiplicative, additive_op); }

QueryExpected<Expr> parse_multiplicative(Parser& p) { return binary_level(p, parse_power, multiplicative_op); }

QueryExpected<Expr> parse_power(Parser& p) {
  return binary_level(p, parse_primary, keyword_op<ast::BinaryOperator::Pow, TokenKind::Caret>);
}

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
