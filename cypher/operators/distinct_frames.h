#pragma once

// The engine's one row de-duplication (DISTINCT, UNION): a row is the same
// as an earlier one when every slot holds the same value by GroupKey
// (group_key.h), null cells counting as absent.

#include <memory>
#include <vector>

#include "cypher/frame/frame.h"
#include "cypher/query_error.h"

namespace cypher::operators {

// The keys of the rows seen so far in a stream, not the rows: a row is
// passed on the moment it is seen first. The keys are charged to the memory
// budget of the query bound to the thread that made the set, and given back
// when the set goes.
class SeenRows {
 public:
  SeenRows();
  ~SeenRows();
  SeenRows(SeenRows&&) noexcept;
  SeenRows& operator=(SeenRows&&) noexcept;

  // Whether no earlier row had `row`'s key; a new key is kept. Past the
  // budget it fails with the Memory-kind error.
  [[nodiscard]] QueryExpected<bool> first(const frame::Frame& row);

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
};

// The first occurrence of each row, in input order; the duplicates are
// released. Takes the rows over. The keys it keeps while it works are
// charged to the memory budget of the query bound to the calling thread:
// past the budget it fails with the Memory-kind error.
[[nodiscard]] QueryExpected<std::vector<frame::Frame>> distinct_frames(std::vector<frame::Frame> rows);

}  // namespace cypher::operators
