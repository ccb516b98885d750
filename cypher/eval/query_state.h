#pragma once

// The evaluator's view of the query it runs for: the parameters of the query
// context bound to the calling thread (cypher/frame/query_context.h).

#include <optional>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"
#include "cypher/value_map.h"

namespace cypher::eval {

// A copy of the parameter's value, or empty when the query has no parameter
// of that exact name (or no query is bound); what an absent parameter means
// is the caller's decision.
[[nodiscard]] std::optional<CypherValue> get_param(std::string_view name);

// The parameter's value, Null when the query has none of that name; a long
// one is copied looking at the query's deadline as it goes.
[[nodiscard]] QueryExpected<CypherValue> param_value(std::string_view name);

// Every parameter of the query bound to the calling thread (none without a
// bound query). Valid while the binding lasts.
[[nodiscard]] const ValueMap& query_params();

// Ends the calling thread's part in its query: drops its binding to the
// query context, parameters and compiled expressions with it.
void clear_query_state();

}  // namespace cypher::eval
