/*
 * Orders rows by a list of sort items, either all of them or only the first k. What gets sorted is
 * 32-bit positions or slots, compared through a matrix of keys with one run of items per row; the
 * rows themselves are moved into place afterwards. Keys are read from the graph in batches when
 * each item is a node property, and evaluated row by row otherwise. TopRows gathers rows in blocks
 * and keeps the best k in a heap, and Sort::next uses it when a small enough limit is set. Memory
 * is charged to a BudgetCharge along the way.
 */
#include "cypher/operators/flow/sort.h"

#include <algorithm>
#include <limits>
#include <numeric>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>

#include "core/util/merge_sort.h"
#include "core/util/try.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/flow/sort_kernels.h"
#include "cypher/operators/sort_rows.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::flow {

namespace {

using core::graph::GraphAccess;
using frame::Frame;
using operators::ExecContext;

// An item that reads a property of a node variable.
struct PropertySortKey {
  size_t slot;
  uint32_t key;
};

// Accepts only a property read directly off a variable that has a slot, with a key the interner
// already knows. Any other shape gives nullopt, which leads to evaluation. Only the first row's
// cell is tested here, as a cheap early exit; batch_keys goes on to test the others.
std::optional<PropertySortKey> property_sort_key(const ast::SortItem& item, const Frame& first,
                                                 const GraphAccess& graph, const ExecContext& ctx) {
  const auto* property = item.expr.get_if<ast::Expr::Property>();
  if (property == nullptr) return std::nullopt;
  const auto* variable = property->object->get_if<ast::Expr::Variable>();
  if (variable == nullptr || ctx.width() == 0) return std::nullopt;
  const std::optional<size_t> slot = ctx.slot_of(variable->name);
  if (!slot) return std::nullopt;
  const std::optional<uint32_t> key = graph.interner().lookup(property->key);
  if (!key) return std::nullopt;
  if (first[*slot].kind() != frame::FrameValue::Kind::NodeRef) return std::nullopt;
  return PropertySortKey{*slot, *key};
}

// The batch keys of every item, when every item reads a node property and
// every row holds a node in each slot read. Rows with anything else there
// would need evaluation's answer, so their presence sends the whole sort to
// evaluation.
std::optional<std::vector<PropertySortKey>> batch_keys(std::span<const Frame> rows,
                                                       std::span<const ast::SortItem> items,
                                                       const GraphAccess& graph, const ExecContext& ctx) {
  // Small inputs go to evaluation. Passing this test also means there is at least one row, which
  // rows.front() below relies on.
  if (rows.size() <= kBatchSortRows) return std::nullopt;
  std::vector<PropertySortKey> keys;
  for (const ast::SortItem& item : items) {
    std::optional<PropertySortKey> key = property_sort_key(item, rows.front(), graph, ctx);
    if (!key) return std::nullopt;
    keys.push_back(*key);
  }
  for (const PropertySortKey& key : keys)
    for (const Frame& row : rows)
      if (row[key.slot].kind() != frame::FrameValue::Kind::NodeRef) return std::nullopt;
  return keys;
}

std::vector<core::NodeId> node_ids_at(std::span<const Frame> rows, size_t slot) {
  std::vector<core::NodeId> ids;
  ids.reserve(rows.size());
  for (const Frame& row : rows) ids.push_back(row[slot].as_node_ref());
  return ids;
}

// Value keys read from the graph, one batch per node variable.
std::vector<CypherValue> read_value_keys(std::span<const Frame> rows, std::span<const PropertySortKey> keys,
                                         const GraphAccess& graph) {
  const size_t n = keys.size();
  // Row r's key for item k sits at r * n + k. A property the node lacks leaves its cell as a
  // default-constructed CypherValue.
  std::vector<CypherValue> matrix(rows.size() * n);
  std::vector<bool> done(n, false);
  for (size_t first = 0; first < n; ++first) {
    if (done[first]) continue;
    // The items of this variable, each with the place of its key among the
    // keys read: a key asked twice would be read into its first place only.
    std::vector<std::pair<size_t, size_t>> group;
    std::vector<uint32_t> key_ids;
    // For items a.x, b.y, a.x the first pass takes items 0 and 2, both with place 0, and reads x
    // once for a; the second pass takes item 1 for b, and the third finds its item done.
    for (size_t k = first; k < n; ++k) {
      if (keys[k].slot != keys[first].slot) continue;
      done[k] = true;
      const auto at = std::find(key_ids.begin(), key_ids.end(), keys[k].key);
      group.emplace_back(k, static_cast<size_t>(at - key_ids.begin()));
      if (at == key_ids.end()) key_ids.push_back(keys[k].key);
    }
    const std::vector<core::NodeId> ids = node_ids_at(rows, keys[first].slot);
    std::vector<std::optional<core::PropertyValue>> values(ids.size() * key_ids.size());
    graph.node_properties_batch(ids, key_ids, values);
    for (size_t r = 0; r < rows.size(); ++r)
      for (const auto& [item, place] : group) {
        // The batch is laid out by node and then by key read, so its stride is key_ids.size(),
        // while the matrix has the stride n.
        const std::optional<core::PropertyValue>& value = values[r * key_ids.size() + place];
        if (value) matrix[r * n + item] = stored_values::from_property(*value);
      }
  }
  return matrix;
}

// The integer path of one node variable: the order, or none when some
// node lacks an integer under some key.
std::optional<std::vector<uint32_t>> sort_on_integers(std::span<const Frame> rows,
                                                      std::span<const ast::SortItem> items,
                                                      std::span<const PropertySortKey> keys,
                                                      const GraphAccess& graph) {
  // Requires that all keys share one slot, because node ids are taken from the first key's slot
  // alone. Each node is read once however many rows hold it.
  boost::unordered_flat_map<uint64_t, uint32_t> index;
  std::vector<core::NodeId> distinct;
  std::vector<uint32_t> key_rows;
  key_rows.reserve(rows.size());
  for (const Frame& row : rows) {
    const core::NodeId id = row[keys.front().slot].as_node_ref();
    // Rows holding nodes 7, 9, 7 give distinct = [7, 9] and key_rows = [0, 1, 0], so key_rows
    // leads from a row to its node's integers.
    auto [it, inserted] = index.try_emplace(id.value, static_cast<uint32_t>(distinct.size()));
    if (inserted) distinct.push_back(id);
    key_rows.push_back(it->second);
  }
  std::vector<uint32_t> key_ids;
  for (const PropertySortKey& key : keys) key_ids.push_back(key.key);
  std::vector<int64_t> values(distinct.size() * key_ids.size(), 0);
  std::vector<uint8_t> present(values.size(), 0);
  graph.node_int_properties_batch(distinct, key_ids, values, present);
  // A single missing integer gives up this path for the whole sort; the rows have not been
  // touched, so the caller can still read general values.
  for (uint8_t p : present)
    if (p != 1) return std::nullopt;
  std::vector<uint32_t> positions(rows.size());
  std::iota(positions.begin(), positions.end(), 0u);
  sort_rows_by_int_keys(positions, IntSortKeys{key_rows, values, items});
  return positions;
}

QueryExpected<std::vector<CypherValue>> evaluate_keys(std::span<const Frame> rows,
                                                      std::span<const ast::SortItem> items,
                                                      const GraphAccess& graph, const ExecContext& ctx) {
  std::vector<CypherValue> keys;
  keys.reserve(rows.size() * items.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    // Compared with interval - 1 so that the first check comes after a run of rows, not at row 0.
    // The deadline is the only error returned from here.
    if (r % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    for (const ast::SortItem& item : items) keys.push_back(operators::sort_key(item, rows[r], graph, ctx));
  }
  return keys;
}

// What the sort holds besides the rows, charged before it is built: the
// key matrix, the positions, the merge sort's buffer of half of them and
// the vector the rows are moved into; the texts and lists among `keys`
// once they exist.
QueryExpected<void> charge_key_matrix(frame::BudgetCharge& work, size_t rows, size_t items) {
  // Beyond its keys, a row costs 4 bytes for its position, 2 for its share of the merge buffer and
  // one Frame.
  return work.grow(rows *
                   (items * sizeof(CypherValue) + sizeof(uint32_t) + sizeof(uint32_t) / 2 + sizeof(Frame)));
}

QueryExpected<void> charge_key_values(frame::BudgetCharge& work, std::span<const CypherValue> keys) {
  frame::ChargeSteps steps(&work);
  for (const CypherValue& key : keys) TRY(steps.add_bytes(frame::value_heap_bytes(key)));
  return steps.flush();
}

QueryExpected<void> check_row_count(size_t rows) {
  // Positions are uint32_t, so a larger input could not be indexed.
  if (rows > std::numeric_limits<uint32_t>::max())
    return std::unexpected(QueryError::runtime(
        fmt::format("ORDER BY over more than {} rows", std::numeric_limits<uint32_t>::max())));
  return {};
}

std::vector<Frame> reorder(std::vector<Frame> rows, std::span<const uint32_t> positions) {
  std::vector<Frame> sorted;
  sorted.reserve(rows.size());
  // Each position must occur exactly once: a repeated one would read a row already moved from, and
  // a missing one would lose its row.
  for (uint32_t p : positions) sorted.push_back(std::move(rows[p]));
  return sorted;
}

std::vector<uint32_t> identity(size_t n) {
  std::vector<uint32_t> positions(n);
  std::iota(positions.begin(), positions.end(), 0u);
  return positions;
}

}  // namespace

QueryExpected<std::vector<Frame>> sort_frames_evaluated(std::vector<Frame> rows,
                                                        std::span<const ast::SortItem> items,
                                                        const GraphAccess& graph, const ExecContext& ctx) {
  TRY(check_row_count(rows.size()));
  // With fewer than two rows or no items the input order is already the answer, so nothing is
  // charged or evaluated.
  if (rows.size() < 2 || items.empty()) return rows;
  frame::BudgetCharge work;
  TRY(charge_key_matrix(work, rows.size(), items.size()));
  const std::vector<CypherValue> keys = TRY(evaluate_keys(rows, items, graph, ctx));
  TRY(charge_key_values(work, keys));
  std::vector<uint32_t> positions = identity(rows.size());
  operators::sort_rows(positions, items, keys);
  return reorder(std::move(rows), positions);
}

// Tries the cheapest way that fits: integers of one variable, then general values read in batches,
// with evaluation for whatever batch_keys turns down. The rows stay in place until reorder, so
// each attempt can give way to the next.
QueryExpected<std::vector<Frame>> sort_frames(std::vector<Frame> rows, std::span<const ast::SortItem> items,
                                              const GraphAccess& graph, const ExecContext& ctx) {
  TRY(check_row_count(rows.size()));
  if (rows.size() < 2 || items.empty()) return rows;
  const std::optional<std::vector<PropertySortKey>> keys = batch_keys(rows, items, graph, ctx);
  if (!keys) return sort_frames_evaluated(std::move(rows), items, graph, ctx);
  frame::BudgetCharge work;
  TRY(charge_key_matrix(work, rows.size(), items.size()));
  // sort_on_integers looks up nodes through one slot, so items over two variables must take the
  // general path.
  const bool one_variable = std::all_of(
      keys->begin(), keys->end(), [&](const PropertySortKey& k) { return k.slot == keys->front().slot; });
  if (one_variable) {
    if (std::optional<std::vector<uint32_t>> positions = sort_on_integers(rows, items, *keys, graph))
      return reorder(std::move(rows), *positions);
  }
  const std::vector<CypherValue> values = read_value_keys(rows, *keys, graph);
  TRY(charge_key_values(work, values));
  std::vector<uint32_t> positions = identity(rows.size());
  operators::sort_rows(positions, items, values);
  return reorder(std::move(rows), positions);
}

namespace {

// Each row's keys, read in batches where the Sort reads them so.
QueryExpected<std::vector<CypherValue>> sort_keys_of(std::span<const Frame> rows,
                                                     std::span<const ast::SortItem> items,
                                                     const GraphAccess& graph, const ExecContext& ctx) {
  // There is no integer path here, since TopRows keeps its keys as CypherValue and compares them
  // across blocks.
  if (const std::optional<std::vector<PropertySortKey>> keys = batch_keys(rows, items, graph, ctx))
    return read_value_keys(rows, *keys, graph);
  return evaluate_keys(rows, items, graph, ctx);
}

}  // namespace

// Rows with equal keys fall back to their arrival numbers, which differ for every row. The order
// is therefore strict, and ties come out as a stable sort would leave them.
bool TopRows::before(std::span<const CypherValue> a, uint64_t pa, std::span<const CypherValue> b,
                     uint64_t pb) const {
  if (operators::keys_before(items_, a, b)) return true;
  if (operators::keys_before(items_, b, a)) return false;
  return pa < pb;
}

std::span<const CypherValue> TopRows::slot_keys(uint32_t slot) const {
  const size_t n = items_.size();
  // A view into keys_, so it must not be held across a resize of keys_.
  return std::span<const CypherValue>(keys_).subspan(size_t{slot} * n, n);
}

bool TopRows::slot_before(uint32_t a, uint32_t b) const {
  return before(slot_keys(a), positions_[a], slot_keys(b), positions_[b]);
}

// Without a charge nothing is accounted for, and this cannot fail.
QueryExpected<void> TopRows::hold(uint64_t bytes) {
  if (charge_ == nullptr) return {};
  return charge_->hold(bytes);
}

QueryExpected<void> TopRows::add(Frame row, const GraphAccess& graph, const ExecContext& ctx) {
  // Measured before the move below, which takes the row's contents away.
  const uint64_t bytes = frame::row_bytes(row);
  block_.push_back(std::move(row));
  block_row_bytes_.push_back(bytes);
  block_bytes_ += bytes;
  // A block is offered at either bound, row count or bytes. Rows short of both wait in block_
  // until one of the take methods offers them.
  if (block_.size() >= kBlock || block_bytes_ >= kBlockBytes) return offer(graph, ctx);
  // The block is charged as it fills: its rows may be large.
  if (block_bytes_ - block_charged_ >= frame::kChargeStep) {
    // Remembers the size last charged, so that the charge is renewed once per step of growth and
    // not for every row.
    block_charged_ = block_bytes_;
    TRY(hold(held_bytes()));
  }
  return {};
}

// Merges the block into the kept rows. heap_ holds slot numbers ordered by slot_before, so its
// front is the kept row that comes last, the one a better row replaces. rows_, positions_,
// row_bytes_, key_bytes_ and keys_ are all indexed by slot and must change together.
QueryExpected<void> TopRows::offer(const GraphAccess& graph, const ExecContext& ctx) {
  if (block_.empty()) return {};
  // A block of a few large rows is long work in few rows.
  TRY(operators::check_query_deadline());
  TRY(hold(held_bytes()));
  const size_t n = items_.size();
  std::vector<CypherValue> keys = TRY(sort_keys_of(block_, items_, graph, ctx));
  uint64_t block_key_bytes = 0;
  for (const CypherValue& key : keys) block_key_bytes += sizeof(CypherValue) + frame::value_heap_bytes(key);
  // For a while the block's keys exist beside the kept rows and the block itself, so they are
  // charged on top.
  TRY(hold(held_bytes() + block_key_bytes));
  const auto less = [this](uint32_t a, uint32_t b) { return slot_before(a, b); };
  for (size_t r = 0; r < block_.size(); ++r) {
    // Dropped rows use up a number too, so a position is the row's place in the whole input.
    const uint64_t position = added_++;
    const std::span<CypherValue> row_keys = std::span<CypherValue>(keys).subspan(r * n, n);
    uint64_t row_key_bytes = 0;
    for (const CypherValue& key : row_keys)
      row_key_bytes += sizeof(CypherValue) + frame::value_heap_bytes(key);
    uint32_t slot = 0;
    // Until k rows are kept, each takes a new slot. With k = 2 and ascending keys 5, 3, 4, the
    // first two fill slots 0 and 1; 4 comes before the front's 5, so it takes over slot 0. With k
    // = 0 the heap stays empty, and the test below must not reach its front.
    if (heap_.size() < k_) {
      slot = static_cast<uint32_t>(rows_.size());
      rows_.emplace_back();
      positions_.push_back(0);
      row_bytes_.push_back(0);
      key_bytes_.push_back(0);
      keys_.resize(keys_.size() + n);
    } else if (k_ != 0 && before(row_keys, position, slot_keys(heap_.front()), positions_[heap_.front()])) {
      // The last kept row of the order gives its place up.
      std::pop_heap(heap_.begin(), heap_.end(), less);
      // pop_heap has moved the front to the back. The slot has to leave the heap before its keys
      // are overwritten, because less reads them.
      slot = heap_.back();
      heap_.pop_back();
      kept_bytes_ -= row_bytes_[slot] + key_bytes_[slot];
    } else {
      block_[r] = Frame();  // dropped at once
      continue;
    }
    rows_[slot] = std::move(block_[r]);
    positions_[slot] = position;
    row_bytes_[slot] = block_row_bytes_[r];
    key_bytes_[slot] = row_key_bytes;
    // Must come before push_heap, which compares the new slot through these keys.
    std::move(row_keys.begin(), row_keys.end(), keys_.begin() + static_cast<ptrdiff_t>(size_t{slot} * n));
    kept_bytes_ += row_bytes_[slot] + key_bytes_[slot];
    heap_.push_back(slot);
    std::push_heap(heap_.begin(), heap_.end(), less);
  }
  block_.clear();
  block_row_bytes_.clear();
  block_bytes_ = 0;
  // block_charged_ restarts with block_bytes_; left high, the unsigned difference in add would
  // wrap around.
  block_charged_ = 0;
  // Less than was charged: never fails.
  return hold(held_bytes());
}

// Moves the rows out in the order of slots, which must be distinct, then empties the kept state.
// The charge falls to the bytes of the rows alone, as the keys are gone.
std::vector<Frame> TopRows::take(std::vector<uint32_t> slots) {
  std::vector<Frame> rows;
  rows.reserve(slots.size());
  uint64_t bytes = 0;
  for (const uint32_t slot : slots) {
    rows.push_back(std::move(rows_[slot]));
    bytes += row_bytes_[slot];
  }
  rows_.clear();
  positions_.clear();
  row_bytes_.clear();
  key_bytes_.clear();
  keys_.clear();
  heap_.clear();
  kept_bytes_ = 0;
  // What the rows handed out hold, less than was charged.
  static_cast<void>(hold(bytes));
  return rows;
}

QueryExpected<std::vector<Frame>> TopRows::take_sorted(const GraphAccess& graph, const ExecContext& ctx) {
  // Brings in the rows still waiting in a partly filled block; without this they would be missing
  // from the result.
  TRY(offer(graph, ctx));
  std::vector<uint32_t> slots = std::move(heap_);
  // Sorting needs keys_ and positions_ intact, which is why they are cleared only in take.
  core::util::merge_sort(slots, [this](uint32_t a, uint32_t b) { return slot_before(a, b); });
  return take(std::move(slots));
}

QueryExpected<std::vector<Frame>> TopRows::take_in_input_order(const GraphAccess& graph,
                                                               const ExecContext& ctx) {
  TRY(offer(graph, ctx));
  std::vector<uint32_t> slots = std::move(heap_);
  // Arrival numbers are all different, so an unstable sort gives one fixed result.
  std::sort(slots.begin(), slots.end(),
            [this](uint32_t a, uint32_t b) { return positions_[a] < positions_[b]; });
  return take(std::move(slots));
}

// Pulls the input to its end but holds only the kept rows and the current block. The charge
// belongs to the caller, so it can go on covering the returned rows after top is gone.
QueryExpected<std::vector<Frame>> top_frames(operators::Operator& input, std::span<const ast::SortItem> items,
                                             uint64_t k, GraphAccess& graph, const ExecContext& ctx,
                                             frame::BudgetCharge& charge) {
  TopRows top(items, k, &charge);
  for (uint64_t pulled = 0;;) {
    std::optional<Frame> row = TRY(input.next(graph, ctx));
    if (!row) break;
    if (++pulled % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
    TRY(top.add(std::move(*row), graph, ctx));
  }
  return top.take_sorted(graph, ctx);
}

// The first pull consumes the whole input and later ones read from sorted_. An error on the way
// leaves sorted_ unset.
operators::PullResult Sort::next(core::graph::GraphAccess& graph, const ExecContext& ctx) {
  // Without sort items there is no order to pick by, so that case drains the input, and
  // sort_frames returns the rows as they came.
  if (!sorted_ && limit_ && *limit_ <= kTopRows && !node_.items.empty()) {
    frame::BudgetCharge charge;
    std::vector<Frame> top = TRY(top_frames(*input_, node_.items, *limit_, graph, ctx, charge));
    sorted_.emplace(std::move(top), std::move(charge));
  }
  if (!sorted_) {
    frame::BudgetCharge charge;
    std::vector<Frame> rows = TRY(operators::drain_rows(*input_, graph, ctx, &charge));
    std::vector<Frame> sorted = TRY(sort_frames(std::move(rows), node_.items, graph, ctx));
    sorted_.emplace(std::move(sorted), std::move(charge));
  }
  return sorted_->next();
}

}  // namespace cypher::operators::flow
