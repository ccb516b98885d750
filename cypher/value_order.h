#pragma once

// Ordering and equality of runtime values, for every stage that compares
// them: sorting, the comparison operators, joins, MERGE and the index
// lookups. All read their arguments only and never fail.

#include <compare>

#include "cypher/cypher_value.h"

namespace cypher {

// The natural order of two values that can be compared with each other;
// unordered when they cannot: different kinds (but for integers with
// floats), NaN, and maps, entities, paths and durations of any kind.
[[nodiscard]] std::partial_ordering cmp_same_kind(const CypherValue& a, const CypherValue& b);
// The total order of sorting: comparable values by their natural order
// (lists element by element in this same order), the rest by the rank of
// their kind: maps, nodes, relationships, lists, paths, strings, booleans,
// numbers and temporals, NaN, null. Values of one rank that cannot be
// compared are equivalent, so this order is not transitive across
// numbers and temporals: sort with core::util::merge_sort.
[[nodiscard]] std::weak_ordering order_cmp(const CypherValue& a, const CypherValue& b);
// The order of sorting: order_cmp wherever it is consistent, and an order
// over every set of values besides. Where order_cmp calls two ordered
// values of rank 7 Equal because they cannot be compared (a number and a
// temporal value, temporal values of two kinds), the kind decides:
// numbers, dates, local times, times, local datetimes, datetimes,
// durations; an integer and a float compare exactly (order_cmp casts the
// integer, so that integers past 2^53 tie with nearby floats). Lists
// compare element by element in this order. So it is a strict weak order:
// a sort's answer is a real order, and the first k rows of it can be
// picked without sorting the rest.
[[nodiscard]] std::weak_ordering sort_cmp(const CypherValue& a, const CypherValue& b);
// Structural equality without nulls: null equals null, nodes and
// relationships by id (a reference equals its full form), NaN nothing,
// times and datetimes by instant, durations component by component.
[[nodiscard]] bool values_equal(const CypherValue& a, const CypherValue& b);
// The query language's equality: Null when either side is null (inside
// lists and maps too, unless another pair is unequal), else a Bool.
[[nodiscard]] CypherValue cypher_equals(const CypherValue& a, const CypherValue& b);

}  // namespace cypher
