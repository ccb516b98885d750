#include "cypher/operators/project/project_rows.h"

#include <algorithm>
#include <optional>

#include <boost/container/small_vector.hpp>

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/eval/resolved_slots.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/distinct_frames.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::project {

namespace {

using core::graph::GraphAccess;
using frame::Frame;
using frame::FrameLayout;
using frame::FrameValue;

// The id that names no node: the place of a row without one in a batch read.
constexpr core::NodeId kNoNode{UINT64_MAX};

struct PropertyRead {
  size_t slot;
  uint32_t key;
};

// n.key where n has a slot and the graph knows the key's name.
std::optional<PropertyRead> property_read(const ast::Expr& expr, const FrameLayout& layout,
                                          const GraphAccess& graph) {
  const auto* property = expr.get_if<ast::Expr::Property>();
  if (property == nullptr) return std::nullopt;
  const auto* variable = property->object->get_if<ast::Expr::Variable>();
  if (variable == nullptr) return std::nullopt;
  const std::optional<size_t> slot = layout.slot_of(variable->name);
  if (!slot) return std::nullopt;
  const std::optional<uint32_t> key = graph.interner().lookup(property->key);
  if (!key) return std::nullopt;
  return PropertyRead{*slot, *key};
}

// The property reads of one variable that share a record fetch.
struct Group {
  size_t slot;
  std::vector<std::pair<size_t, uint32_t>> reads;  // (item, key)
};

// What one item read last, for the next row on the same entity.
struct Memo {
  bool valid = false;
  bool node = false;
  uint64_t id = 0;
  FrameValue cell;
};

class Projector {
 public:
  Projector(std::span<const ast::ProjectionItem> items, const ast::Expr* predicate, const GraphAccess& graph,
            const FrameLayout& layout)
      : items_(items), predicate_(predicate), graph_(graph), layout_(layout) {
    out_slots_.reserve(items.size());
    item_slots_.reserve(items.size());
    boost::container::small_vector<std::optional<PropertyRead>, 4> reads;
    for (const ast::ProjectionItem& item : items) {
      out_slots_.push_back(layout.slot_of(ast::projection_column_name(item)));
      item_slots_.emplace_back(item.expr, layout);
      reads.push_back(property_read(item.expr, layout, graph));
    }
    if (predicate != nullptr) predicate_slots_ = eval::ResolvedSlots(*predicate, layout);
    for (size_t i = 0; i < items.size(); ++i) {
      if (!reads[i]) continue;
      Group* group = nullptr;
      for (Group& g : groups_)
        if (g.slot == reads[i]->slot) group = &g;
      if (group == nullptr) group = &groups_.emplace_back(Group{reads[i]->slot, {}});
      group->reads.emplace_back(i, reads[i]->key);
    }
    direct_.resize(items.size());
    std::erase_if(groups_, [&](const Group& g) {
      if (g.reads.size() > 1) return false;
      direct_[g.reads.front().first] = PropertyRead{g.slot, g.reads.front().second};
      return true;
    });
    memos_.resize(items.size());
    scratch_.resize(items.size());
  }

  // The projected row of `row`, or none when the predicate drops it.
  QueryExpected<std::optional<Frame>> project(const Frame& row) {
    Frame out = frame::take_row_sized(layout_.width());
    for (std::optional<CypherValue>& value : scratch_) value.reset();
    for (const Group& group : groups_) read_group(group, row);
    for (size_t i = 0; i < items_.size(); ++i) {
      if (!out_slots_[i]) continue;
      FrameValue& target = out[*out_slots_[i]];
      if (scratch_[i]) {
        target = FrameValue::from_value(std::move(*scratch_[i]));
        continue;
      }
      if (direct_[i]) {
        if (std::optional<FrameValue> cell = read_direct(i, *direct_[i], row)) {
          target = std::move(*cell);
          continue;
        }
      }
      target =
          FrameValue::from_value(TRY(eval::eval_expr(items_[i].expr, row, graph_, layout_, item_slots_[i])));
    }
    if (predicate_ == nullptr) return out;
    Frame seen = row.clone();
    for (size_t slot = 0; slot < out.size(); ++slot)
      if (!out[slot].is_null()) seen[slot] = out[slot];
    const CypherValue keep = TRY(eval::eval_expr(*predicate_, seen, graph_, layout_, predicate_slots_));
    if (keep.is_null() || (keep.kind() == CypherValue::Kind::Bool && !keep.as_bool())) return std::nullopt;
    return out;
  }

 private:
  // Fills the scratch of the group's items from one fetch of the entity.
  // Anything but a reference, and an entity the graph cannot read, leaves
  // the items to the evaluator, which reads full values and reports
  // deleted entities in its own way.
  void read_group(const Group& group, const Frame& row) {
    const FrameValue& cell = row[group.slot];
    auto fill = [&](const core::graph::CompactProps& props) {
      for (const auto& [item, key] : group.reads) {
        std::optional<core::PropertyValue> value = props.get(key);
        scratch_[item] = value ? stored_values::from_property(*value) : CypherValue();
      }
    };
    if (cell.kind() == FrameValue::Kind::NodeRef) {
      if (auto node = graph_.get_node(cell.as_node_ref())) fill((*node)->properties);
    } else if (cell.kind() == FrameValue::Kind::EdgeRef) {
      if (auto edge = graph_.get_edge(cell.as_edge_ref().id)) fill((*edge)->properties);
    }
  }

  // The cell of a direct read, or none to leave the item to the evaluator.
  std::optional<FrameValue> read_direct(size_t item, PropertyRead read, const Frame& row) {
    const FrameValue& cell = row[read.slot];
    Memo& memo = memos_[item];
    std::optional<core::PropertyValue> value;
    if (cell.kind() == FrameValue::Kind::NodeRef) {
      const core::NodeId id = cell.as_node_ref();
      if (memo.valid && memo.node && memo.id == id.value) return memo.cell;
      auto stored = graph_.node_property_by_key_id(id, read.key);
      if (!stored) return std::nullopt;
      value = std::move(*stored);
      remember(memo, true, id.value, value);
    } else if (cell.kind() == FrameValue::Kind::EdgeRef) {
      const core::EdgeId id = cell.as_edge_ref().id;
      if (memo.valid && !memo.node && memo.id == id.value) return memo.cell;
      auto edge = graph_.get_edge(id);
      if (!edge) return std::nullopt;
      value = (*edge)->properties.get(read.key);
      remember(memo, false, id.value, value);
    } else {
      return std::nullopt;
    }
    return memo.cell;
  }

  static void remember(Memo& memo, bool node, uint64_t id, const std::optional<core::PropertyValue>& value) {
    memo.valid = true;
    memo.node = node;
    memo.id = id;
    memo.cell = value ? property_to_frame_value(*value) : FrameValue();
  }

  std::span<const ast::ProjectionItem> items_;
  const ast::Expr* predicate_;
  const GraphAccess& graph_;
  const FrameLayout& layout_;
  // Per item; a projector is made per batch of rows, often of one row and
  // a few items, so these stay off the heap for short projections.
  template <typename T>
  using PerItem = boost::container::small_vector<T, 4>;
  PerItem<std::optional<size_t>> out_slots_;
  // Resolved once: the rows are many.
  PerItem<eval::ResolvedSlots> item_slots_;
  eval::ResolvedSlots predicate_slots_;
  std::vector<Group> groups_;
  PerItem<std::optional<PropertyRead>> direct_;
  PerItem<Memo> memos_;
  PerItem<std::optional<CypherValue>> scratch_;
};

// Whether every node that the batch read left without an integer lacks the
// key: a node holding another kind of value, or one the graph cannot read
// (the evaluator fails on it), needs the general evaluation.
bool unflagged_lack_key(std::span<const core::NodeId> ids, std::span<const uint8_t> flags, uint32_t key,
                        const GraphAccess& graph) {
  for (size_t i = 0; i < ids.size(); ++i) {
    if (flags[i] != 0 || ids[i] == kNoNode) continue;
    auto stored = graph.node_property_by_key_id(ids[i], key);
    if (!stored || stored->has_value()) return false;
  }
  return true;
}

// RETURN DISTINCT n.key over node rows, from one batch read: the rows, or
// none to leave the call to the general evaluation.
std::optional<std::vector<Frame>> distinct_int_column(std::span<const Frame> rows,
                                                      std::span<const ast::ProjectionItem> items,
                                                      bool distinct, const ast::Expr* predicate,
                                                      const GraphAccess& graph, const FrameLayout& layout) {
  if (items.size() != 1 || !distinct || predicate != nullptr || rows.empty()) return std::nullopt;
  const std::optional<PropertyRead> read = property_read(items[0].expr, layout, graph);
  if (!read) return std::nullopt;
  const std::optional<size_t> out_slot = layout.slot_of(ast::projection_column_name(items[0]));
  if (!out_slot) return std::nullopt;
  std::vector<core::NodeId> ids;
  ids.reserve(rows.size());
  for (const Frame& row : rows) {
    if (row[read->slot].kind() != FrameValue::Kind::NodeRef) return std::nullopt;
    ids.push_back(row[read->slot].as_node_ref());
  }
  std::vector<int64_t> values(ids.size(), 0);
  std::vector<uint8_t> flags(ids.size(), 0);
  const uint32_t keys[] = {read->key};
  graph.node_int_properties_batch(ids, keys, values, flags);
  if (std::find(flags.begin(), flags.end(), 1) == flags.end()) return std::nullopt;
  if (!unflagged_lack_key(ids, flags, read->key, graph)) return std::nullopt;
  core::graph::IdSet<uint64_t> seen;
  bool null_row = false;
  std::vector<Frame> out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (flags[i] == 0) {
      if (!null_row) out.push_back(frame::take_row_sized(layout.width()));
      null_row = true;
      continue;
    }
    if (!seen.insert(static_cast<uint64_t>(values[i])).second) continue;
    Frame row = frame::take_row_sized(layout.width());
    row[*out_slot] = FrameValue::from_value(CypherValue(values[i]));
    out.push_back(std::move(row));
  }
  return out;
}

// Items that all read node properties, one batch read per (variable, key):
// the rows, or none to leave the call to the general evaluation.
std::optional<std::vector<Frame>> int_columns(std::span<const Frame> rows,
                                              std::span<const ast::ProjectionItem> items,
                                              const GraphAccess& graph, const FrameLayout& layout) {
  std::vector<PropertyRead> pairs;
  std::vector<size_t> pair_of;
  std::vector<std::optional<size_t>> out_slots;
  for (const ast::ProjectionItem& item : items) {
    const std::optional<PropertyRead> read = property_read(item.expr, layout, graph);
    if (!read || rows.front()[read->slot].kind() != FrameValue::Kind::NodeRef) return std::nullopt;
    size_t p = 0;
    while (p < pairs.size() && (pairs[p].slot != read->slot || pairs[p].key != read->key)) ++p;
    if (p == pairs.size()) pairs.push_back(*read);
    pair_of.push_back(p);
    out_slots.push_back(layout.slot_of(ast::projection_column_name(item)));
  }
  for (const PropertyRead& pair : pairs)
    for (const Frame& row : rows) {
      const FrameValue::Kind kind = row[pair.slot].kind();
      if (kind != FrameValue::Kind::NodeRef && kind != FrameValue::Kind::Null) return std::nullopt;
    }
  std::vector<std::vector<int64_t>> values(pairs.size());
  std::vector<std::vector<uint8_t>> flags(pairs.size());
  for (size_t p = 0; p < pairs.size(); ++p) {
    std::vector<core::NodeId> ids;
    ids.reserve(rows.size());
    for (const Frame& row : rows)
      ids.push_back(row[pairs[p].slot].is_null() ? kNoNode : row[pairs[p].slot].as_node_ref());
    values[p].assign(rows.size(), 0);
    flags[p].assign(rows.size(), 0);
    const uint32_t keys[] = {pairs[p].key};
    graph.node_int_properties_batch(ids, keys, values[p], flags[p]);
    if (std::find(flags[p].begin(), flags[p].end(), 1) == flags[p].end()) return std::nullopt;
    if (!unflagged_lack_key(ids, flags[p], pairs[p].key, graph)) return std::nullopt;
  }
  std::vector<Frame> out;
  out.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    Frame row = frame::take_row_sized(layout.width());
    for (size_t i = 0; i < items.size(); ++i) {
      if (!out_slots[i]) continue;
      const size_t p = pair_of[i];
      row[*out_slots[i]] =
          flags[p][r] != 0 ? FrameValue::from_value(CypherValue(values[p][r])) : FrameValue();
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

FrameValue property_to_frame_value(const core::PropertyValue& value) {
  return FrameValue::from_value(stored_values::from_property(value));
}

class RowProjector::Impl {
 public:
  Impl(std::span<const ast::ProjectionItem> items, const ast::Expr* predicate, const GraphAccess& graph,
       const FrameLayout& layout)
      : projector(items, predicate, graph, layout) {}
  Projector projector;
};

RowProjector::RowProjector(std::span<const ast::ProjectionItem> items, const ast::Expr* predicate,
                           const GraphAccess& graph, const FrameLayout& layout)
    : impl_(std::make_unique<Impl>(items, predicate, graph, layout)) {}

RowProjector::~RowProjector() = default;

QueryExpected<std::optional<Frame>> RowProjector::project(const Frame& row) {
  return impl_->projector.project(row);
}

QueryExpected<std::vector<Frame>> project_rows(std::span<const Frame> rows,
                                               std::span<const ast::ProjectionItem> items, bool distinct,
                                               const ast::Expr* predicate, const GraphAccess& graph,
                                               const FrameLayout& layout, frame::BudgetCharge* charge) {
  frame::ChargeSteps steps(charge);
  // The shortcuts' rows hold integers alone: charged once they exist.
  auto charged = [&](std::vector<Frame> out) -> QueryExpected<std::vector<Frame>> {
    for (const Frame& row : out) TRY(steps.add(row));
    TRY(steps.flush());
    return out;
  };
  if (auto rows_out = distinct_int_column(rows, items, distinct, predicate, graph, layout))
    return charged(std::move(*rows_out));
  Projector projector(items, predicate, graph, layout);
  std::vector<Frame> out;
  if (predicate == nullptr && !rows.empty()) {
    if (auto rows_out = int_columns(rows, items, graph, layout)) {
      out = std::move(*rows_out);
      if (distinct) out = TRY(distinct_frames(std::move(out)));
      return charged(std::move(out));
    }
  }
  out.reserve(rows.size());
  // One row's items may be costly (a long list built per row): timed by
  // the rows projected and the bytes they hold, a WHERE keeping none or not.
  frame::DeadlineMeter meter;
  for (const Frame& row : rows) {
    std::optional<Frame> projected = TRY(projector.project(row));
    if (!projected) {
      TRY(meter.step());
      continue;
    }
    const uint64_t bytes = frame::row_bytes(*projected);
    TRY(meter.step(bytes));
    TRY(steps.add_bytes(bytes));
    out.push_back(std::move(*projected));
  }
  TRY(steps.flush());
  if (distinct) out = TRY(distinct_frames(std::move(out)));
  return out;
}

}  // namespace cypher::operators::project
