#pragma once

// BatchAccumulator: the state of one batched aggregation (count, min, max,
// sum or avg of one property, or the row count) for the whole run or for
// one group, fed with stored values or, on the integer reads, plain
// integers, and finished into the value operators::aggregate::aggregate_rows gives for
// the same values in the same order:
// - count(v.p) counts values that are not null, of any kind;
// - sum stays an Integer (wrapping in two's complement) while every value
//   is one, and is otherwise the double sum of all values, added in order;
//   avg is the double sum over the count;
// - min and max keep the first of the least (greatest) values under the
//   query language's total order, across kinds;
// - a value a numeric aggregate refuses (a string under sum) is not taken:
//   update answers false and the caller leaves the aggregation to the
//   general path, which raises the error.
// Values are those the evaluator reads for v.p (stored_values::from_property):
// stored date-times and durations are integers, tagged temporal texts are
// temporal values.
//
// Shared by the batched column paths and the parallel scan, which folds
// chunks into partial accumulators and merges them in chunk order.

#include <cstdint>
#include <optional>

#include "core/property_value.h"
#include "cypher/cypher_value.h"
#include "cypher/operators/aggregate/batch_plan.h"

namespace cypher::operators::aggregate {

class BatchAccumulator {
 public:
  explicit BatchAccumulator(BatchAggKind kind) : kind_(kind) {}

  [[nodiscard]] BatchAggKind kind() const { return kind_; }

  // n more rows (count(*); only for CountRows).
  void count_rows(uint64_t n);

  // One stored cell (absent: the node lacks the property). False when the
  // aggregation refuses the value; the accumulator is then unchanged.
  [[nodiscard]] bool update(const std::optional<core::PropertyValue>& cell);

  // One stored integer, as update() of an Int cell would take it.
  void update_int(int64_t v);
  // One stored float, as update() of a Float cell would take it.
  void update_float(double v);

  // Folds in the partial of a later stretch of the same rows.
  void merge(const BatchAccumulator& later);

  // Whether merge() of partials gives exactly what one pass in order gives:
  // false once a sum or an average has seen a float (its rounding follows
  // the order), an average's integers grow past 2^53 in magnitude (their
  // double sums would round), or a minimum or maximum has compared integers
  // with floats or lists (whose ordering is not transitive at the edges of
  // double precision).
  [[nodiscard]] bool merges_exactly() const;

  // The aggregate's value.
  [[nodiscard]] CypherValue finish() const;

 private:
  void take_number(CypherValue v, bool is_float);
  void take_ordered(const core::PropertyValue& v);

  BatchAggKind kind_;
  uint64_t count_ = 0;      // CountRows, CountProperty, Avg
  int64_t int_sum_ = 0;     // Sum
  double float_sum_ = 0.0;  // Sum, Avg
  bool seen_float_ = false;
  bool seen_int_ = false;
  bool seen_list_ = false;
  uint64_t magnitude_ = 0;           // Avg: the sum of |integer|, saturating
  std::optional<CypherValue> best_;  // Min, Max
};

}  // namespace cypher::operators::aggregate
