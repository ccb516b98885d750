#pragma once

// The variable names that expressions mention and that patterns and
// clauses declare: what the planner compares with the names a plan binds to
// decide where a predicate may be evaluated.

#include <string>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"

namespace cypher::planner {

// Adds every name the expression mentions. The result over-approximates:
// names that a comprehension, reduce or pattern subquery introduces itself
// count as mentioned (except a quantifier's variable and the path variable
// of a pattern comprehension), so a predicate placed where all its names
// are bound also waits for those.
void collect_variables(const ast::Expr& e, NameSet& names);

// For each part in order: the start node's variable, then each hop's
// relationship and target node variables; elements without a variable and
// the parts' path variables are left out.
[[nodiscard]] std::vector<std::string> pattern_variable_names(const std::vector<ast::PatternPart>& parts);

// MATCH and OPTIONAL MATCH: the pattern's names, the names its property
// maps mention, then those its WHERE mentions; UNWIND: the names its
// expression mentions; others: nothing.
void clause_variables(const ast::Clause& clause, NameSet& names);

}  // namespace cypher::planner
