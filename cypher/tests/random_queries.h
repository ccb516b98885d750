#pragma once

// What the random and differential query tests share: a small deterministic
// generator and the text of a query's answer as a multiset of rows.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cypher/executor/query_result.h"
#include "cypher/executor/value_text.h"
#include "cypher/query_error.h"

namespace cypher::random_queries {

// Draws from a seed alone, the same on every library version (the standard
// distributions differ between versions).
class Dice {
 public:
  explicit Dice(uint64_t seed) : engine_(seed) {}
  // 0 .. n-1
  size_t roll(size_t n) { return static_cast<size_t>(engine_() % n); }
  bool chance(unsigned percent) { return roll(100) < percent; }
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[roll(items.size())];
  }
  template <typename T>
  T pick(std::initializer_list<T> items) {
    return items.begin()[roll(items.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// "<n> rows" and each row's values, sorted: the answer of a query whose
// order is not compared.
inline std::string sorted_rows_text(const executor::QueryResult& result) {
  std::vector<std::string> rows;
  rows.reserve(result.rows.size());
  for (const executor::Record& record : result.rows) {
    std::string row;
    for (const CypherValue& value : record) row += executor::value_text(value) + " | ";
    rows.push_back(std::move(row));
  }
  std::sort(rows.begin(), rows.end());
  std::string text = fmt::format("{} rows\n", rows.size());
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// The answer of a query: its sorted rows, or "error <kind>".
inline std::string answer_text(const QueryExpected<executor::QueryResult>& result) {
  if (!result) return fmt::format("error {}", kind_info(result.error().kind()).name);
  return sorted_rows_text(*result);
}

}  // namespace cypher::random_queries
