#pragma once

// What a row or a value takes in memory, roughly: what operators that hold
// rows charge to the query's memory budget (memory_budget.h). An estimate
// of the heap a value owns (its inline part counted by its holder), cheap
// enough to take once per row held.

#include <cstdint>

#include "cypher/cypher_value.h"
#include "cypher/frame/frame.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/query_error.h"

namespace cypher::frame {

// The bytes `value` owns beyond its own inline size: texts, list elements,
// map entries, the labels and properties of full entities, path parts.
// Walks nested values with an explicit stack.
[[nodiscard]] uint64_t value_heap_bytes(const CypherValue& value);

// The bytes a held row takes: its slot in its holder, its buffer (header
// and cells), and the boxes of its boxed cells with whatever they own.
[[nodiscard]] uint64_t row_bytes(const Frame& row);

// Estimates are gathered until they pass this, then charged at once.
inline constexpr uint64_t kChargeStep = uint64_t{256} << 10;

// Charges what is added to a BudgetCharge in steps of kChargeStep; without
// a charge it counts nothing and never fails. What is still pending when
// it goes is not charged: flush first.
class ChargeSteps {
 public:
  explicit ChargeSteps(BudgetCharge* charge) : charge_(charge) {}

  // Adds a row, or a number of bytes; charges once enough has gathered.
  [[nodiscard]] QueryExpected<void> add(const Frame& row) {
    return charge_ == nullptr ? QueryExpected<void>() : add_bytes(row_bytes(row));
  }
  [[nodiscard]] QueryExpected<void> add_bytes(uint64_t bytes);
  // Charges what has gathered.
  [[nodiscard]] QueryExpected<void> flush();

 private:
  BudgetCharge* charge_;
  uint64_t pending_ = 0;
};

}  // namespace cypher::frame
