#pragma once

// Statement-tree parts written back as query text, for plan listings and
// test expectations: readable, and unambiguous where the canonical text is
// not. Parentheses appear exactly where the tree's shape needs them
// ("(a + b) * c"), strings are single-quoted with escapes, floats keep a
// fraction ("1.0"), parameters keep their names, a label test prints as
// "n:Label", and names that are not plain identifiers are backquoted. The
// text of one input always reads the same.
//
// The walks recurse over expressions and patterns, whose depth the parser
// bounds.

#include <string>
#include <string_view>

#include "cypher/ast/ast.h"

namespace cypher::ast {

[[nodiscard]] std::string query_text(const Expr& e);
// [p =] [shortestPath(] (a:L {k: 1})-[r:T*1..3]->(b) [)]
[[nodiscard]] std::string query_text(const PatternPart& part);
// n.key = value, n = map, n += map, n:A:B
[[nodiscard]] std::string query_text(const SetItem& item);
// n.key, n:A:B
[[nodiscard]] std::string query_text(const RemoveItem& item);
// expr [AS alias]
[[nodiscard]] std::string query_text(const ProjectionItem& item);
// expr [DESC]
[[nodiscard]] std::string query_text(const SortItem& item);

// A name as it would be written: bare when it is an identifier, else
// between backquotes with inner backquotes doubled.
[[nodiscard]] std::string query_name(std::string_view name);

// A text as a string literal that reads back as it: between single
// quotes, with \' \\ \n \r \t and the other control characters as \u and
// four hex digits.
[[nodiscard]] std::string query_string(std::string_view text);

}  // namespace cypher::ast
