/*
 * Keeps the first row for each distinct key, in input order; the key is taken while the row is
 * intact, before a new row is moved out.
 */
#include "cypher/executor/distinct_frames.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include "cypher/executor/group_key.h"

namespace cypher::executor {

std::vector<frame::Frame> distinct_frames(std::vector<frame::Frame> rows) {
  if (rows.size() < 2) return rows;
  boost::unordered_flat_set<RowKey, RowKeyHash> seen;
  std::vector<frame::Frame> out;
  for (frame::Frame& row : rows) {
    if (seen.insert(row_key_of(row)).second) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace cypher::executor
