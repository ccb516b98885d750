#pragma once

// Subqueries that start from a name bound to null. A pattern inside an
// expression (EXISTS, COUNT, a pattern predicate, a pattern comprehension)
// is planned when it is evaluated, from the non-null cells of the row, so
// a name bound to null would be taken for one still to bind and match
// anything. The planner knows which names may hold null where; it guards
// each such subquery with a test of those names, answered without running
// it: a null never matches, so EXISTS is false, COUNT 0 and a pattern
// comprehension [].

#include "cypher/ast/ast.h"
#include "cypher/name_set.h"

namespace cypher::planner {

// `e` with every pattern subquery whose pattern names a variable of
// `nullable` (or a comprehension, quantifier or reduce variable around it)
// turned into CASE WHEN v IS NULL OR ... THEN <empty answer> ELSE <subquery>
// END. EXISTS { query } is guarded by the names of its leading MATCH
// clauses. Subqueries that name none of them are left as they are.
[[nodiscard]] ast::Expr guard_null_starts(const ast::Expr& e, const NameSet& nullable);

// The clause with guard_null_starts applied to each of its expressions.
// `nullable` holds the names that may be null before the clause.
[[nodiscard]] ast::Clause guard_null_starts(const ast::Clause& clause, const NameSet& nullable);

// Updates `nullable` for what the clause binds: MATCH, CREATE and MERGE
// bind their pattern's names to entities, OPTIONAL MATCH may bind its new
// names to null, UNWIND, LOAD CSV and CALL bind values that may be null.
void bind_clause_names(const ast::Clause& clause, const NameSet& bound_before, NameSet& nullable);

}  // namespace cypher::planner
