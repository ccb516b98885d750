#pragma once

// The scalar functions of the query language, reached by name.
//
// The evaluator calls call_builtin for every function call it does not answer
// itself, after evaluating the arguments and replacing node and relationship
// references among them (not inside lists, maps or paths) by full values.
// Aggregate names are not in the table: they reach here only by mistake and
// are unknown functions like any other.
//
// Every function reads its arguments only and returns a new value. Calls are
// independent and may run on any number of threads at once; nothing is
// locked. Dispatch allocates nothing.

#include <cstddef>
#include <span>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::functions {

// Calls the function `name` (lower case, as the parser folded it) with the
// evaluated arguments in call order. Fails with the semantic error "unknown
// function: {}" (kind EntityNotFound) for a name outside the table, with a
// type error for a wrong argument count or kind, and with the function's own
// errors otherwise. Only "rand" has an effect: it advances a process-wide
// counter.
[[nodiscard]] QueryExpected<CypherValue> call_builtin(std::string_view name,
                                                      std::span<const CypherValue> args);

// Succeeds when `got` equals `expected`; otherwise the type error "{}()
// expected {} arguments, got {}" with `name` as called.
[[nodiscard]] QueryExpected<void> check_arity(std::string_view name, size_t got, size_t expected);

}  // namespace cypher::functions
