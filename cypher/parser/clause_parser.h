#pragma once

// The clause parser: the clauses of one single query grouped into query
// parts (closed by WITH) and the final part with its optional RETURN.

#include <optional>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/parser/parser.h"

namespace cypher::parser {

// One single query: stops at UNION, ")", ";" or the end (not consumed), or
// after a RETURN clause.
[[nodiscard]] QueryExpected<ast::SingleQuery> parse_clauses(Parser& p);
// [OPTIONAL] MATCH pattern [WHERE expression]: a Match or OptionalMatch.
[[nodiscard]] QueryExpected<ast::Clause> parse_match_clause(Parser& p);
// One or more pattern parts separated by ",".
[[nodiscard]] QueryExpected<ast::Pattern> parse_pattern_list(Parser& p);
// One or more expressions separated by ",".
[[nodiscard]] QueryExpected<std::vector<ast::Expr>> parse_expression_list(Parser& p);
// SET item {, item}, the SET keyword included.
[[nodiscard]] QueryExpected<ast::SetClause> parse_set_clause(Parser& p);
[[nodiscard]] QueryExpected<ast::SetItem> parse_set_item(Parser& p);
[[nodiscard]] QueryExpected<ast::RemoveItem> parse_remove_item(Parser& p);
[[nodiscard]] QueryExpected<ast::YieldItem> parse_yield_item(Parser& p);
[[nodiscard]] QueryExpected<ast::WithClause> parse_with_clause(Parser& p);
[[nodiscard]] QueryExpected<ast::ReturnClause> parse_return_clause(Parser& p);
[[nodiscard]] QueryExpected<ast::ProjectionItems> parse_projection_items(Parser& p);
[[nodiscard]] QueryExpected<ast::ProjectionItem> parse_projection_item(Parser& p);
// ORDER BY sort items; absent without ORDER.
[[nodiscard]] QueryExpected<std::optional<std::vector<ast::SortItem>>> parse_order_by(Parser& p);
[[nodiscard]] QueryExpected<ast::SortItem> parse_sort_item(Parser& p);

}  // namespace cypher::parser
