#pragma once

// The pattern parser: nodes in parentheses joined by relationship arrows,
// named paths, and the shortestPath, allShortestPaths and *wShortest forms.
// Names are kept as written; anonymous elements keep an empty variable.

#include "cypher/ast/ast.h"
#include "cypher/parser/parser.h"

namespace cypher::parser {

// One pattern part: [p =] [shortestPath( | allShortestPaths(] element [)].
[[nodiscard]] QueryExpected<ast::PatternPart> parse_pattern(Parser& p);
// A node, then any number of relationship and node pairs.
[[nodiscard]] QueryExpected<ast::PatternElement> parse_pattern_element(Parser& p);
// ( [variable] (:Label)* [{map}] )
[[nodiscard]] QueryExpected<ast::NodePattern> parse_node_pattern(Parser& p);
// The bounds after a "*": n, n.., n..m, ..m, .., or nothing. A bound that
// does not fit 32 bits is a syntax error at its token.
[[nodiscard]] QueryExpected<ast::HopRange> parse_range(Parser& p);

}  // namespace cypher::parser
