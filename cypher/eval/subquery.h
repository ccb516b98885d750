#pragma once

// Subqueries and patterns inside expressions: EXISTS { pattern }, a pattern
// used as a predicate, COUNT { pattern }, EXISTS { query } and the pattern
// comprehension. Each evaluation plans its pattern or query afresh (with no
// property index) and runs the plan with the row interpreter from the
// current row, so a pattern variable the row binds matches only that value
// and every other variable is free. Nothing is planned ahead or kept
// between rows.
//
// The outer row holds the row's non-null variables: a variable bound to
// null is free inside the subquery. Every kind starts from the whole outer
// row. Relationship uniqueness holds within the subquery's own pattern
// only, so a pattern may pass over a relationship the outer row holds,
// unless it names that relationship's variable, which then matches only it.
//
// Runs on the calling thread; reads the graph only. The query deadline is
// checked by the row interpreter.

#include <cstdint>
#include <optional>
#include <string>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/frame_layout.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::eval {

// The outer row of a subquery: each variable of the layout whose cell in
// `row` is not null (cells past the end of the row count as null).
[[nodiscard]] ValueMap outer_row(const frame::Frame& row, const frame::FrameLayout& layout);

// EXISTS { pattern } and pattern predicates (Bool: some match), and
// COUNT { pattern } (Integer: the number of matches, WHERE applied).
enum class PatternAnswer : uint8_t { Exists, Count };
[[nodiscard]] QueryExpected<CypherValue> eval_pattern_match(const ast::MatchClause& clause,
                                                            PatternAnswer answer, const ValueMap& outer,
                                                            const core::graph::GraphAccess& graph);

// EXISTS { query }: whether the query, checked and planned now, gives a row.
[[nodiscard]] QueryExpected<CypherValue> eval_query_exists(const ast::SingleQuery& query,
                                                           const ValueMap& outer,
                                                           const core::graph::GraphAccess& graph);

// [path = pattern WHERE predicate | projection]: the projection's value for
// each match, in the row interpreter's order. Elements without a variable
// get generated names "__pc_{n}".
[[nodiscard]] QueryExpected<CypherValue> eval_pattern_subquery(
    const std::optional<std::string>& path_variable, const ast::MatchClause& clause,
    const ast::Expr& projection, const ValueMap& outer, const core::graph::GraphAccess& graph);

// The next generated name of a pattern-comprehension element: "__pc_{n}",
// numbered from 0 by one counter for the whole process (any thread), never
// repeated.
[[nodiscard]] std::string pattern_comprehension_name();

}  // namespace cypher::eval
