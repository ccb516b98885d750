#pragma once

// Fast aggregation over expansions: an aggregation whose input is one
// relationship expansion, or two stacked, under any number of Filters, with
// aggregates the general path would compute over the expanded rows: count
// of rows or of any bound pattern variable, count(DISTINCT) of the target
// or of a relationship property, sum, avg, min and max of a property of the
// start or target node, collect of either node or such a property, and two
// sums, minima or maxima combined by +, -, * or / (as the general path
// combines their values). Keys may be any expressions. It drains the rows below the expansions once and
// walks the relationships itself, exactly as the Expand operators list them
// (types in order, a loop or a repeated type once, other relationship
// variables of the pattern avoided, an already bound end node respected),
// binding each expansion into one scratch row for the Filters' predicates
// (innermost first, as the plan runs them) and the keys; no row is built
// per expansion. Innermost Filters that only test labels of the end node
// are label lookups. Groups come out in the order of their first
// expansion.
//
// Counts alone (count(*) and the like, no key, no test of the end node)
// over a node scan, under a shareable handle, are added up over chunks of
// the scanned ids on the pool: a sum in any order is the same sum.
//
// Two-hop counts (count(*) and the like only, no key or one property of the
// target, label tests on the target only) add up multiplicities instead of
// walking each path: how many first hops reach each middle node, less
// those whose relationship the second hop would use again.
//
// Every answer is the general path's. Where it cannot be sure of that it
// declines and the general path runs from the start: the rows below the
// expansions fail (their error might come after an expansion's error on
// the general path), a key fails to evaluate (the general path evaluates
// keys only after every row), a value that sum or avg refuses, a property
// that cannot be read. Errors of the expansions and of the predicates are
// answered as they come: the general path meets them in the same order.

#include "core/graph/graph_access.h"
#include "cypher/operators/aggregate/batch_aggregate.h"
#include "cypher/operators/operator.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::operators::aggregate {

// The rows; none when the aggregation is not of the shapes above (or the
// data asks for the general path); or an error.
[[nodiscard]] BatchOutcome fast_aggregate(const planner::LogicalPlan::EagerAggregation& node,
                                          core::graph::GraphAccess& graph, const operators::ExecContext& ctx);

}  // namespace cypher::operators::aggregate
