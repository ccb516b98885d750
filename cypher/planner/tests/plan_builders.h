/*
 * Lets planner tests write plans and expressions as nested calls instead of spelling out each
 * aggregate. Builders that wrap a plan take it by value and move it into a box, so the new node
 * owns its input and calls can be nested from the inside out.
 */
#pragma once

// Short builders of plans and expressions for planner tests.

#include <string>
#include <utility>

#include "cypher/parser/parse.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::planner::testing {

using L = LogicalPlan;

inline ast::Expr var(std::string name) { return ast::Expr::Variable{std::move(name)}; }

inline PlanBox box(LogicalPlan plan) { return PlanBox(std::move(plan)); }

inline LogicalPlan empty_row() { return L::EmptyRow{}; }

// No label is given, so the scan covers every node.
inline LogicalPlan scan(std::string variable) { return L::AllNodesScan{std::move(variable), std::nullopt}; }

inline LogicalPlan expand(LogicalPlan input, std::string from, std::string rel, std::string to) {
  return L::ExpandAll{std::move(from), std::move(rel),       std::move(to), {}, {},
                      std::nullopt,    box(std::move(input))};
}

inline LogicalPlan filter(LogicalPlan input, ast::Expr predicate) {
  return L::Filter{std::move(predicate), box(std::move(input))};
}

// The first expression of "RETURN <text>".
inline ast::Expr expr(std::string_view text) {
  auto parsed = parser::parse(std::string("RETURN ") + std::string(text));
  // A text that does not parse comes back as a string literal holding the parser's message, so the
  // comparison in the calling test fails and shows the reason.
  if (!parsed)
    return ast::Expr::Literal{ast::LiteralValue{ast::LiteralValue::String{parsed.error().message()}}};
  // The text must be a list of expressions: for "*" the items are not Explicit and std::get
  // throws. The result is a copy, since the parsed statement ends with this function.
  const auto& ret = *std::get<ast::Statement::Query>(parsed->statement.value).first.final_part.return_clause;
  return std::get<ast::ProjectionItems::Explicit>(ret.items.value).items.at(0).expr;
}

}  // namespace cypher::planner::testing
