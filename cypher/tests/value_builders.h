/*
 * Lets a test table spell a list, a map, a date or a nanosecond time of day in one short
 * expression.
 */
#pragma once

// Short spellings of runtime values for tests.

#include <initializer_list>
#include <string>
#include <utility>

#include "cypher/cypher_value.h"

namespace cypher::value_builders {

inline CypherValue L(std::initializer_list<CypherValue> items) { return CypherValue(CypherList(items)); }

inline CypherValue M(std::initializer_list<std::pair<std::string, CypherValue>> entries) {
  std::vector<CypherMap::Entry> list(entries.begin(), entries.end());
  return CypherValue(CypherMap(std::move(list)));
}

// The result of from_ymd is dereferenced unchecked, so the arguments must name a real date.
inline CalendarDate ymd(int64_t y, int64_t m, int64_t d) { return *CalendarDate::from_ymd(y, m, d); }

// Counts from midnight: hms(11, 30, 0) is 41,400 seconds in nanoseconds. Fields are not
// range-checked.
inline uint64_t hms(uint64_t h, uint64_t m, uint64_t s) { return ((h * 60 + m) * 60 + s) * kNanosPerSecond; }

// A list nested `depth` times around an empty list: [[[...]]].
inline CypherValue nested_lists(size_t depth) {
  CypherValue v = CypherList{};
  for (size_t i = 0; i < depth; ++i) {
    CypherList outer;
    outer.push_back(std::move(v));
    v = CypherValue(std::move(outer));
  }
  return v;
}

}  // namespace cypher::value_builders
