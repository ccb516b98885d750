#pragma once

// The rules of one clause, and the variables it binds. Clauses are checked
// in text order against the scope of their query, so what one clause binds
// is visible to the clauses after it.

#include <string>

#include "cypher/ast/ast.h"
#include "cypher/semantic/scope.h"
#include "cypher/semantic/semantic_error.h"
#include "cypher/value_map.h"

namespace cypher::semantic {

// Switches the scope to strict, applies the clause's rules and declares what
// it binds. `standalone` is true only for the CALL of a query that is that
// CALL alone, whose implicit arguments must be among `params`, the
// parameters supplied with the statement.
[[nodiscard]] QueryExpected<void> check_clauses(const ast::Clause& clause, Scope& scope, bool standalone,
                                                const ValueMap& params);

// Binds `name` as `wanted`, or refuses a name already bound to a kind it
// cannot stand for. `wanted` is Node, Relationship, Path or Scalar.
[[nodiscard]] QueryExpected<void> declare(Scope& scope, const std::string& name, VarKind wanted);

[[nodiscard]] QueryExpected<void> check_create_node(const ast::NodePattern& node, Scope& scope,
                                                    bool standalone);
[[nodiscard]] QueryExpected<void> check_merge_node(const ast::NodePattern& node, Scope& scope);
[[nodiscard]] QueryExpected<void> check_set_items(const std::vector<ast::SetItem>& items, Scope& scope);

}  // namespace cypher::semantic
