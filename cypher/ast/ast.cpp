#include "cypher/ast/ast.h"

#include "core/util/assert.h"
#include "core/util/overloaded.h"
#include "cypher/ast/debug_form.h"
#include "cypher/functions/number_text.h"

namespace cypher::ast {

namespace {

using core::util::Overloaded;

const char* symbol(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Add: return "+";
    case BinaryOperator::Sub: return "-";
    case BinaryOperator::Mul: return "*";
    case BinaryOperator::Div: return "/";
    case BinaryOperator::Mod: return "%";
    case BinaryOperator::Pow: return "^";
    case BinaryOperator::And: return "AND";
    case BinaryOperator::Or: return "OR";
    case BinaryOperator::Xor: return "XOR";
  }
  VERIFY_NOT_REACHED();
}

void append_text(std::string& out, const Expr& e);

void append_literal(std::string& out, const LiteralValue& v) {
  std::visit(Overloaded{
                 [&](const LiteralValue::Null&) { out += "null"; },
                 [&](const LiteralValue::Bool& b) { out += b.value ? "true" : "false"; },
                 [&](const LiteralValue::Integer& i) { out += functions::format_integer(i.value); },
                 [&](const LiteralValue::Float& f) { out += functions::format_float(f.value); },
                 [&](const LiteralValue::String& s) {
                   out += '"';
                   out += s.value;
                   out += '"';
                 },
             },
             v.value);
}

void append_text(std::string& out, const Expr& e) {
  using E = Expr;
  auto structural = [&](const auto&) { fmt_debug(out, e); };
  std::visit(Overloaded{
                 [&](const E::Literal& x) { append_literal(out, x.value); },
                 [&](const E::Variable& x) { out += x.name; },
                 [&](const E::Property& x) {
                   append_text(out, *x.object);
                   out += '.';
                   out += x.key;
                 },
                 [&](const E::BinaryOp& x) {
                   append_text(out, *x.left);
                   out += ' ';
                   out += symbol(x.op);
                   out += ' ';
                   append_text(out, *x.right);
                 },
                 [&](const E::FunctionCall& x) {
                   out += x.name;
                   out += x.distinct ? "(DISTINCT " : "(";
                   if (x.args.empty()) out += '*';
                   for (size_t i = 0; i < x.args.size(); ++i) {
                     if (i > 0) out += ", ";
                     append_text(out, x.args[i]);
                   }
                   out += ')';
                 },
                 [&](const E::Parameter& x) { structural(x); },
                 [&](const E::UnaryOp& x) { structural(x); },
                 [&](const E::Comparison& x) { structural(x); },
                 [&](const E::ListLiteral& x) { structural(x); },
                 [&](const E::MapLiteral& x) { structural(x); },
                 [&](const E::Case& x) { structural(x); },
                 [&](const E::In& x) { structural(x); },
                 [&](const E::IsNull& x) { structural(x); },
                 [&](const E::IsNotNull& x) { structural(x); },
                 [&](const E::StringOp& x) { structural(x); },
                 [&](const E::ListIndex& x) { structural(x); },
                 [&](const E::ListSlice& x) { structural(x); },
                 [&](const E::ListComprehension& x) { structural(x); },
                 [&](const E::ExistentialSubquery& x) { structural(x); },
                 [&](const E::FullExistentialSubquery& x) { structural(x); },
                 [&](const E::PatternPredicate& x) { structural(x); },
                 [&](const E::CountSubquery& x) { structural(x); },
                 [&](const E::QuantifierExpr& x) { structural(x); },
                 [&](const E::PatternComprehension& x) { structural(x); },
                 [&](const E::Reduce& x) { structural(x); },
                 [&](const E::MapProjection& x) { structural(x); },
             },
             e.node);
}

}  // namespace

std::string Expr::to_text() const {
  std::string out;
  append_text(out, *this);
  return out;
}

std::string Expr::fmt_debug() const { return debug_form(*this); }

}  // namespace cypher::ast
