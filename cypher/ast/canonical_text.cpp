/*
 * Turns an expression tree into one line of text by recursion, with every piece appended to a
 * single output string. Two public entry points, canonical_text and Expr::to_text, share the same
 * recursive append and differ only in the Style handed down to each child. In the short style,
 * kinds outside a small set leave this recursion and are written whole by fmt_debug. The
 * operator_symbol overloads supply the operator spellings, and projection_column_name falls back
 * to the canonical text last.
 */
#include "cypher/ast/canonical_text.h"

#include <string_view>
#include <utility>

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/ast/debug_form.h"
#include "cypher/number_text.h"

namespace cypher::ast {

namespace {

using core::util::Overloaded;

// Function names are held in lower case; these few print in their usual
// casing, which also folds aliases into one name.
std::string_view function_name(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kCanonical[] = {
      {"toint", "toInteger"},
      {"tointeger", "toInteger"},
      {"stdev", "stDev"},
      {"stdevp", "stDevP"},
      {"tofloat", "toFloat"},
      {"toupper", "toUpper"},
      {"touppercase", "toUpper"},
      {"tolower", "toLower"},
      {"tolowercase", "toLower"},
      {"endnode", "endNode"},
      {"startnode", "startNode"},
      {"tostring", "toString"},
      {"typename", "valueType"},
      {"valuetype", "valueType"},
      {"toboolean", "toBoolean"},
      {"localtime", "localTime"},
      {"localdatetime", "localDateTime"},
      {"percentilecont", "percentileCont"},
      {"percentiledisc", "percentileDisc"},
  };
  // The match is byte for byte, so a name held in another casing is not recognised and prints
  // unchanged.
  for (const auto& [held, shown] : kCanonical)
    if (held == name) return shown;
  // This view points into the caller's string, while table hits point at static literals; the
  // result must therefore not outlive the name passed in.
  return name;
}

// The canonical text, or the short text of Expr::to_text: the same forms
// for literals, variables, properties, binary operators and calls (names as
// held), and the structural form for every other kind.
enum class Style : uint8_t { Canonical, Short };

// Declared ahead because append_infix and append call each other.
void append(std::string& out, const Expr& e, Style style);

// Operands are written without regard to precedence: a - (b - c), held as a nested right operand,
// gives "a - b - c".
void append_infix(std::string& out, const Expr& left, std::string_view op, const Expr& right, Style style) {
  append(out, left, style);
  out += ' ';
  out += op;
  out += ' ';
  append(out, right, style);
}

// The visitor names each kind of literal and has no catch-all, so a new alternative in the variant
// stops the build here until it is given a text.
void append_literal(std::string& out, const LiteralValue& v) {
  std::visit(Overloaded{
                 [&](const LiteralValue::Null&) { out += "null"; },
                 [&](const LiteralValue::Bool& b) { out += b.value ? "true" : "false"; },
                 [&](const LiteralValue::Integer& i) { out += format_integer(i.value); },
                 [&](const LiteralValue::Float& f) { out += format_float(f.value); },
                 [&](const LiteralValue::String& s) {
                   // The quotes keep the string null, printed as "null", apart from the null
                   // literal, printed bare.
                   out += '"';
                   out += s.value;
                   out += '"';
                 },
             },
             v.value);
}

void append(std::string& out, const Expr& e, Style style) {
  using E = Expr;
  // Takes any node and ignores its contents. It is reached only in the canonical style, since the
  // short style has already returned for the kinds that use it.
  auto opaque = [&](const auto&) { out += "expr"; };
  // An operator run or a comparison chain: its first operand, then each
  // link's operator and operand.
  auto run = [&](const auto& x) {
    // With first = a and links (Sub, b), (Add, c) this gives "a - b + c". The links are walked in
    // a loop, so a long run adds no recursion depth per link; the type of link.op picks the
    // operator_symbol overload.
    append(out, *x.first, style);
    for (const auto& link : x.links) {
      out += ' ';
      out += operator_symbol(link.op);
      out += ' ';
      append(out, link.operand, style);
    }
  };
  // The test runs again at each level, so a short text can mix both forms: a + (b < c) starts as
  // "a + " and continues with "Comparison(". Once fmt_debug takes over, everything below that node
  // is structural too.
  if (style == Style::Short && !e.is<E::Literal>() && !e.is<E::Variable>() && !e.is<E::Property>() &&
      !e.is<E::BinaryOp>() && !e.is<E::OperatorChain>() && !e.is<E::FunctionCall>()) {
    fmt_debug(out, e);
    return;
  }
  std::visit(
      Overloaded{
          [&](const E::Literal& x) { append_literal(out, x.value); },
          [&](const E::Variable& x) { out += x.name; },
          [&](const E::Parameter& x) { opaque(x); },
          [&](const E::Property& x) {
            // The object is itself an expression, so n.a.b is two nested properties: the inner one
            // writes "n.a" and the outer one adds ".b".
            append(out, *x.object, style);
            out += '.';
            out += x.key;
          },
          [&](const E::BinaryOp& x) { append_infix(out, *x.left, operator_symbol(x.op), *x.right, style); },
          [&](const E::UnaryOp& x) {
            // NOT needs its trailing space to stay apart from the operand, while the minus sign
            // touches it. Whatever is not Not prints as minus.
            out += x.op == UnaryOperator::Not ? "NOT " : "-";
            append(out, *x.operand, style);
          },
          [&](const E::OperatorChain& x) { run(x); },
          [&](const E::Comparison& x) { run(x); },
          [&](const E::FunctionCall& x) {
            out += style == Style::Canonical ? function_name(x.name) : x.name;
            out += x.distinct ? "(DISTINCT " : "(";
            // DISTINCT and the star are decided separately, so a distinct call with an empty
            // argument list gives "(DISTINCT *)".
            if (x.args.empty()) out += '*';
            for (size_t i = 0; i < x.args.size(); ++i) {
              if (i > 0) out += ", ";
              append(out, x.args[i], style);
            }
            out += ')';
          },
          [&](const E::ListLiteral& x) {
            out += '[';
            for (size_t i = 0; i < x.items.size(); ++i) {
              if (i > 0) out += ", ";
              append(out, x.items[i], style);
            }
            out += ']';
          },
          [&](const E::In& x) { append_infix(out, *x.element, "IN", *x.list, style); },
          [&](const E::IsNull& x) {
            append(out, *x.operand, style);
            out += " IS NULL";
          },
          [&](const E::IsNotNull& x) {
            append(out, *x.operand, style);
            out += " IS NOT NULL";
          },
          [&](const E::StringOp& x) { append_infix(out, *x.left, operator_symbol(x.op), *x.right, style); },
          [&](const E::ListIndex& x) {
            append(out, *x.collection, style);
            out += '[';
            append(out, *x.index, style);
            out += ']';
          },
          [&](const E::MapLiteral& x) { opaque(x); },
          [&](const E::Case& x) { opaque(x); },
          [&](const E::ListSlice& x) { opaque(x); },
          [&](const E::ListComprehension& x) { opaque(x); },
          [&](const E::ExistentialSubquery& x) { opaque(x); },
          [&](const E::FullExistentialSubquery& x) { opaque(x); },
          [&](const E::PatternPredicate& x) { opaque(x); },
          [&](const E::CountSubquery& x) { opaque(x); },
          [&](const E::QuantifierExpr& x) { opaque(x); },
          [&](const E::PatternComprehension& x) { opaque(x); },
          [&](const E::Reduce& x) { opaque(x); },
          [&](const E::MapProjection& x) { opaque(x); },
      },
      e.node);
}

}  // namespace

// The switch has no default, which lets the compiler warn when an enumerator is added without a
// symbol. The views refer to string literals and stay valid for the whole run.
std::string_view operator_symbol(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add:
      return "+";
    case BinaryOperator::Sub:
      return "-";
    case BinaryOperator::Mul:
      return "*";
    case BinaryOperator::Div:
      return "/";
    case BinaryOperator::Mod:
      return "%";
    case BinaryOperator::Pow:
      return "^";
    case BinaryOperator::And:
      return "AND";
    case BinaryOperator::Or:
      return "OR";
    case BinaryOperator::Xor:
      return "XOR";
  }
  VERIFY_NOT_REACHED();
}

std::string_view operator_symbol(ComparisonOperator op) {
  switch (op) {
    case ComparisonOperator::Eq:
      return "=";
    case ComparisonOperator::Neq:
      return "<>";
    case ComparisonOperator::Lt:
      return "<";
    case ComparisonOperator::Lte:
      return "<=";
    case ComparisonOperator::Gt:
      return ">";
    case ComparisonOperator::Gte:
      return ">=";
  }
  VERIFY_NOT_REACHED();
}

// Two-word operators carry their inner space themselves; append_infix adds only the outer ones, as
// in "a STARTS WITH b".
std::string_view operator_symbol(StringOperator op) {
  switch (op) {
    case StringOperator::StartsWith:
      return "STARTS WITH";
    case StringOperator::EndsWith:
      return "ENDS WITH";
    case StringOperator::Contains:
      return "CONTAINS";
    case StringOperator::Regex:
      return "=~";
  }
  VERIFY_NOT_REACHED();
}

std::string canonical_text(const Expr& e) {
  std::string out;
  append(out, e, Style::Canonical);
  return out;
}

std::string Expr::to_text() const {
  std::string out;
  append(out, *this, Style::Short);
  return out;
}

// The tests ask whether a value is present, not whether it has characters, so an empty alias also
// wins over the source text. The expression is walked only when both are absent.
std::string projection_column_name(const ProjectionItem& item) {
  if (item.alias) return *item.alias;
  if (item.source_text) return *item.source_text;
  return canonical_text(item.expr);
}

}  // namespace cypher::ast
