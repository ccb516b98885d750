#pragma once

// HeldRows: the finished rows a materialising operator hands out one per
// pull (Sort, UNION, the eager projection, the drained LIMIT, LOAD CSV),
// together with what they were charged to the query's memory budget. The
// charge goes back as the rows leave, in steps, so that an operator above
// that buffers them in turn does not count them twice for long; the rest
// goes back when the holder goes.

#include <cstdint>
#include <optional>
#include <vector>

#include "cypher/frame/frame.h"
#include "cypher/frame/memory_budget.h"

namespace cypher::operators {

class HeldRows {
 public:
  // `charge` is what `rows` were charged.
  HeldRows(std::vector<frame::Frame> rows, frame::BudgetCharge charge);

  // The next row, or none once all are out (the buffer and the charge are
  // then given back).
  [[nodiscard]] std::optional<frame::Frame> next();

 private:
  std::vector<frame::Frame> rows_;
  frame::BudgetCharge charge_;
  uint64_t charged_ = 0;
  size_t next_ = 0;
};

}  // namespace cypher::operators
