#include "cypher/operators/distinct_frames.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/try.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/group_key.h"

namespace cypher::operators {

namespace {

// A kept key: the key, its cells and their texts, and a slot of the set.
uint64_t key_bytes(const RowKey& key) {
  uint64_t bytes = 2 * sizeof(RowKey) + key.cells.capacity() * sizeof(key.cells.front());
  for (const auto& cell : key.cells) bytes += cell.second.text.size();
  return bytes;
}

}  // namespace

struct SeenRows::Keys {
  boost::unordered_flat_set<RowKey, RowKeyHash> set;
  ShortKeys short_keys;
  frame::BudgetCharge charge;  // of the query bound now
  frame::ChargeSteps steps{&charge};
  // A key may be long to make (the text of a long list), and a run of
  // duplicates passes nothing on to be timed.
  frame::DeadlineMeter meter;
};

SeenRows::SeenRows() : keys_(std::make_unique<Keys>()) {}
SeenRows::~SeenRows() = default;
SeenRows::SeenRows(SeenRows&&) noexcept = default;
SeenRows& SeenRows::operator=(SeenRows&&) noexcept = default;

QueryExpected<bool> SeenRows::first(const frame::Frame& row) {
  RowKey key;
  uint64_t texts = 0;
  for (size_t slot = 0; slot < row.size(); ++slot) {
    if (row[slot].is_null()) continue;
    key.cells.emplace_back(static_cast<uint32_t>(slot), keys_->short_keys.of_cell(row[slot], texts));
  }
  const uint64_t bytes = key_bytes(key);
  TRY(keys_->meter.step(bytes + texts));
  TRY(keys_->steps.add_bytes(texts));
  if (!keys_->set.insert(std::move(key)).second) return false;
  TRY(keys_->steps.add_bytes(bytes));
  return true;
}

QueryExpected<std::vector<frame::Frame>> distinct_frames(std::vector<frame::Frame> rows) {
  if (rows.size() < 2) return rows;
  SeenRows seen;
  std::vector<frame::Frame> out;
  for (frame::Frame& row : rows)
    if (TRY(seen.first(row))) out.push_back(std::move(row));
  return out;
}

}  // namespace cypher::operators
