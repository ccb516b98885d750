#pragma once

// The plan of a statement the normaliser has read and checked already
// (semantic/normalize_query.h): the servers' prepare step, missing the plan
// cache, plans the normalised statement without lexing, parsing or checking
// its text again, and gets what prepare_query gives for that text.

#include "core/graph/graph_access.h"
#include "cypher/executor/prepared_query.h"
#include "cypher/executor/run_query.h"
#include "cypher/semantic/normalize_query.h"
#include "cypher/value_map.h"

namespace cypher::executor {

// prepare_query(view, normalized.text, params, options), made from
// `normalized.parsed` and `normalized.analysis`; its parse time is zero (the
// normaliser's time is the caller's to count).
[[nodiscard]] QueryExpected<PreparedQuery> prepare_normalized(const core::graph::GraphAccess& view,
                                                              const semantic::NormalizedQuery& normalized,
                                                              const ValueMap& params,
                                                              QueryOptions options = {});

// A planned statement as prepare_query and prepare_normalized hand it out:
// its columns and query type, `times` summed, after the trace line.
[[nodiscard]] PreparedQuery finish_prepared(PlannedStatement planned, PlanningTimes times);

}  // namespace cypher::executor
