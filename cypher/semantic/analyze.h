#pragma once

// The semantic checks of a parsed statement: scopes across WITH, the
// projection rules of WITH and RETURN, aggregation, ORDER BY, SKIP, LIMIT
// and UNION, with the expression and clause rules they apply. The statement
// is only read; the first violation found is returned as a syntax error at
// position 0, so which message a statement with several faults receives is
// fixed by the order of the rules.

#include <optional>
#include <string>
#include <vector>

#include "cypher/ast/ast.h"
#include "cypher/semantic/semantic_error.h"

namespace cypher::semantic {

// Accepts schema commands at once; checks every single query of a query,
// then the column names and the UNION / UNION ALL mix of its parts.
[[nodiscard]] QueryExpected<void> analyze(const ast::Statement& statement);

// All rules of one single query, with a fresh scope.
[[nodiscard]] QueryExpected<void> check_single_query(const ast::SingleQuery& query);

// The names of the RETURN columns (alias, else the column name of the
// expression), or none without RETURN or for RETURN *.
[[nodiscard]] std::optional<std::vector<std::string>> return_column_names(const ast::SingleQuery& query);

}  // namespace cypher::semantic
