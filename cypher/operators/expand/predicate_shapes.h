#pragma once

// Shapes of a filter conjunct that test one property of a variable against
// a list of strings, recognised so that an expansion can answer them from
// string sets and relationship indexes:
//   v.k IN ['a', $p]             match_in_list
//   NOT v.k IN ['a', $p]         match_not_in_list
//   v.k = 'a' OR v.k = $p ...    match_or_equalities (two or more)
// Every item must be a string literal or a parameter whose value is a
// string; anything else is no match. The matchers do not check which
// variable is named: the caller compares it. Parameters are read from the
// query bound to the calling thread. Reads only; never fails.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast/ast.h"

namespace cypher::operators::expand {

struct PropertyValueList {
  std::string_view variable;  // views into the expression
  std::string_view key;
  std::vector<std::string> values;  // in written order, repeats kept
};

[[nodiscard]] std::optional<PropertyValueList> match_in_list(const ast::Expr& expression);
[[nodiscard]] std::optional<PropertyValueList> match_not_in_list(const ast::Expr& expression);
[[nodiscard]] std::optional<PropertyValueList> match_or_equalities(const ast::Expr& expression);

// The string an item gives: a string literal, or a parameter whose value is
// a string; none for anything else.
[[nodiscard]] std::optional<std::string> string_item(const ast::Expr& item);

// `variable` and key when `expr` is variable.key.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> variable_property(
    const ast::Expr& expr);

}  // namespace cypher::operators::expand
