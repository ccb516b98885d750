#pragma once

// DeadlineMeter: times a loop by the work it does, not by what it yields.
// A loop that keeps few of its rows (a filter that drops them all, a
// DISTINCT over duplicates, a join probe whose candidates all differ) or
// whose steps are each costly (a key over a long list) must still look at
// the deadline of its query: it counts each step and the bytes the step
// handled, and looks once per kSteps steps or as soon as the steps since
// the last look handled kBytes.

#include <cstdint>
#include <span>
#include <string_view>

#include "cypher/cypher_value.h"
#include "cypher/query_error.h"

namespace cypher::frame {

class DeadlineMeter {
 public:
  static constexpr uint64_t kSteps = 4096;
  static constexpr uint64_t kBytes = uint64_t{1} << 20;

  // One step that handled `bytes` (or `steps` steps at once): the timeout
  // error once the deadline of the query bound to the calling thread has
  // passed (read only when this step completes an interval), else ok.
  // Without a bound query, always ok.
  [[nodiscard]] QueryExpected<void> step(uint64_t bytes = 0, uint64_t steps = 1) {
    work_ += bytes;
    steps_ += steps;
    if (steps_ < kSteps && work_ < kBytes) return {};
    steps_ = 0;
    work_ = 0;
    return look();
  }

  // How many times the meters of the process have looked at a deadline (or
  // found no query to look at): tests count them to see that a loop is
  // timed by its work.
  [[nodiscard]] static uint64_t looks();

 private:
  [[nodiscard]] static QueryExpected<void> look();

  uint64_t steps_ = 0;
  uint64_t work_ = 0;
};

// One step that builds or reads a long text or list (a concatenation, a
// copy of a variable's value, a membership test) is itself a loop: these
// do it a piece at a time, stepping `meter` by the values and bytes they
// handle, and stop with the timeout error.

// Appends copies of `from` to `out`.
[[nodiscard]] QueryExpected<void> append_copies(CypherList& out, std::span<const CypherValue> from,
                                                DeadlineMeter& meter);
// A copy of `value`.
[[nodiscard]] QueryExpected<CypherValue> copy_value(const CypherValue& value);
// The text `a` followed by `b` as a value (CypherValue::joined).
[[nodiscard]] QueryExpected<CypherValue> joined_text(std::string_view a, std::string_view b,
                                                     DeadlineMeter& meter);

}  // namespace cypher::frame
