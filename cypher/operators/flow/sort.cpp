#include "cypher/operators/flow/sort.h"

#include <algorithm>
#include <cmath>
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
  std::vector<CypherValue> matrix(rows.size() * n);
  std::vector<bool> done(n, false);
  for (size_t first = 0; first < n; ++first) {
    if (done[first]) continue;
    std::vector<size_t> group;
    std::vector<uint32_t> key_ids;
    for (size_t k = first; k < n; ++k) {
      if (keys[k].slot != keys[first].slot) continue;
      done[k] = true;
      group.push_back(k);
      key_ids.push_back(keys[k].key);
    }
    const std::vector<core::NodeId> ids = node_ids_at(rows, keys[first].slot);
    std::vector<std::optional<core::PropertyValue>> values(ids.size() * key_ids.size());
    graph.node_properties_batch(ids, key_ids, values);
    for (size_t r = 0; r < rows.size(); ++r)
      for (size_t g = 0; g < group.size(); ++g) {
        std::optional<core::PropertyValue>& value = values[r * key_ids.size() + g];
        if (value) matrix[r * n + group[g]] = stored_values::from_property(*value);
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
  boost::unordered_flat_map<uint64_t, uint32_t> index;
  std::vector<core::NodeId> distinct;
  std::vector<uint32_t> key_rows;
  key_rows.reserve(rows.size());
  for (const Frame& row : rows) {
    const core::NodeId id = row[keys.front().slot].as_node_ref();
    auto [it, inserted] = index.try_emplace(id.value, static_cast<uint32_t>(distinct.size()));
    if (inserted) distinct.push_back(id);
    key_rows.push_back(it->second);
  }
  std::vector<uint32_t> key_ids;
  for (const PropertySortKey& key : keys) key_ids.push_back(key.key);
  std::vector<int64_t> values(distinct.size() * key_ids.size(), 0);
  std::vector<uint8_t> present(values.size(), 0);
  graph.node_int_properties_batch(distinct, key_ids, values, present);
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
  return work.grow(rows *
                   (items * sizeof(CypherValue) + sizeof(uint32_t) + sizeof(uint32_t) / 2 + sizeof(Frame)));
}

QueryExpected<void> charge_key_values(frame::BudgetCharge& work, std::span<const CypherValue> keys) {
  frame::ChargeSteps steps(&work);
  for (const CypherValue& key : keys) TRY(steps.add_bytes(frame::value_heap_bytes(key)));
  return steps.flush();
}

QueryExpected<void> check_row_count(size_t rows) {
  if (rows > std::numeric_limits<uint32_t>::max())
    return std::unexpected(QueryError::runtime(
        fmt::format("ORDER BY over more than {} rows", std::numeric_limits<uint32_t>::max())));
  return {};
}

std::vector<Frame> reorder(std::vector<Frame> rows, std::span<const uint32_t> positions) {
  std::vector<Frame> sorted;
  sorted.reserve(rows.size());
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
  if (rows.size() < 2 || items.empty()) return rows;
  frame::BudgetCharge work;
  TRY(charge_key_matrix(work, rows.size(), items.size()));
  const std::vector<CypherValue> keys = TRY(evaluate_keys(rows, items, graph, ctx));
  TRY(charge_key_values(work, keys));
  std::vector<uint32_t> positions = identity(rows.size());
  operators::sort_rows(positions, items, keys);
  return reorder(std::move(rows), positions);
}

QueryExpected<std::vector<Frame>> sort_frames(std::vector<Frame> rows, std::span<const ast::SortItem> items,
                                              const GraphAccess& graph, const ExecContext& ctx) {
  TRY(check_row_count(rows.size()));
  if (rows.size() < 2 || items.empty()) return rows;
  const std::optional<std::vector<PropertySortKey>> keys = batch_keys(rows, items, graph, ctx);
  if (!keys) return sort_frames_evaluated(std::move(rows), items, graph, ctx);
  frame::BudgetCharge work;
  TRY(charge_key_matrix(work, rows.size(), items.size()));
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
  if (const std::optional<std::vector<PropertySortKey>> keys = batch_keys(rows, items, graph, ctx))
    return read_value_keys(rows, *keys, graph);
  return evaluate_keys(rows, items, graph, ctx);
}

}  // namespace

namespace {

// Whether the query language's order ranks the value consistently with
// every other such value (a strict weak order). A NaN ties with every
// number and integers past 2^53 tie with nearby floats, so ties stop being
// transitive; containers and the rest are left out too. Only over such
// values is the heap's pick the stable sort's.
bool plainly_ordered(const CypherValue& v) {
  switch (v.kind()) {
    case CypherValue::Kind::Null:
    case CypherValue::Kind::Bool:
    case CypherValue::Kind::String:
      return true;
    case CypherValue::Kind::Integer:
      return v.as_int() >= -(int64_t{1} << 53) && v.as_int() <= (int64_t{1} << 53);
    case CypherValue::Kind::Float:
      return !std::isnan(v.as_float());
    default:
      return false;
  }
}

}  // namespace

bool TopRows::before(uint64_t a, uint64_t b) const {
  const size_t n = items_.size();
  const std::span<const CypherValue> keys(keys_);
  if (operators::keys_before(items_, keys.subspan(a * n, n), keys.subspan(b * n, n))) return true;
  if (operators::keys_before(items_, keys.subspan(b * n, n), keys.subspan(a * n, n))) return false;
  return a < b;
}

QueryExpected<void> TopRows::offer(std::vector<Frame>& block, const GraphAccess& graph,
                                   const ExecContext& ctx) {
  if (block.empty()) return {};
  const uint64_t first = rows_.size();
  std::vector<CypherValue> keys = TRY(sort_keys_of(block, items_, graph, ctx));
  for (Frame& row : block) {
    bytes_ += frame::row_bytes(row) + items_.size() * sizeof(CypherValue);
    rows_.push_back(std::move(row));
  }
  for (CypherValue& key : keys) {
    plain_ = plain_ && plainly_ordered(key);
    bytes_ += frame::value_heap_bytes(key);
    keys_.push_back(std::move(key));
  }
  if (!plain_ || k_ == 0) return {};
  const auto less = [this](uint64_t a, uint64_t b) { return before(a, b); };
  for (uint64_t p = first; p < rows_.size(); ++p) {
    if (heap_.size() < k_) {
      heap_.push_back(p);
      std::push_heap(heap_.begin(), heap_.end(), less);
    } else if (before(p, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), less);
      heap_.back() = p;
      std::push_heap(heap_.begin(), heap_.end(), less);
    }
  }
  return {};
}

std::vector<Frame> TopRows::take_kept(std::vector<uint64_t> positions) {
  std::vector<Frame> rows;
  rows.reserve(positions.size());
  for (const uint64_t p : positions) rows.push_back(std::move(rows_[p]));
  rows_.clear();
  keys_.clear();
  heap_.clear();
  bytes_ = 0;
  return rows;
}

QueryExpected<std::vector<Frame>> TopRows::take_sorted(const GraphAccess& graph, const ExecContext& ctx) {
  if (!plain_) {
    // The Sort's own path over every row, then the cut.
    keys_.clear();
    std::vector<Frame> rows = TRY(sort_frames(std::move(rows_), items_, graph, ctx));
    if (rows.size() > k_) rows.resize(k_);
    rows_.clear();
    bytes_ = 0;
    return rows;
  }
  std::vector<uint64_t> positions = std::move(heap_);
  core::util::merge_sort(positions, [this](uint64_t a, uint64_t b) { return before(a, b); });
  return take_kept(std::move(positions));
}

std::vector<Frame> TopRows::take_in_input_order() {
  if (!plain_) {
    std::vector<uint64_t> all(rows_.size());
    std::iota(all.begin(), all.end(), uint64_t{0});
    return take_kept(std::move(all));
  }
  std::vector<uint64_t> positions = std::move(heap_);
  std::sort(positions.begin(), positions.end());
  return take_kept(std::move(positions));
}

QueryExpected<std::vector<Frame>> top_frames(operators::Operator& input, std::span<const ast::SortItem> items,
                                             uint64_t k, GraphAccess& graph, const ExecContext& ctx,
                                             frame::BudgetCharge& charge) {
  TopRows top(items, k);
  std::vector<Frame> block;
  for (uint64_t pulled = 0;;) {
    std::optional<Frame> row = TRY(input.next(graph, ctx));
    if (row) {
      block.push_back(std::move(*row));
      if (++pulled % operators::kDeadlineInterval == 0) TRY(operators::check_query_deadline());
      if (block.size() < TopRows::kBlock) continue;
    }
    TRY(top.offer(block, graph, ctx));
    block.clear();
    TRY(charge.hold(top.held_bytes()));
    if (!row) break;
  }
  return top.take_sorted(graph, ctx);
}

operators::PullResult Sort::next(core::graph::GraphAccess& graph, const ExecContext& ctx) {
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
