#include "cypher/operators/aggregate/fast_aggregate.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/parallel/parallel.h"
#include "core/util/assert.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/eval/value_operators.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/aggregate/expand_hop.h"
#include "cypher/operators/aggregate/two_hop_count.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/group_key.h"
#include "cypher/operators/scan/all_nodes_scan.h"
#include "cypher/semantic/expression_facts.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::aggregate {

namespace {

using ast::Expr;
using core::NodeId;
using core::graph::GraphAccess;
using operators::GroupKey;
using operators::NeighborEntry;
using L = planner::LogicalPlan;

// Rows whose relationships are read in one call: a writer waits for one
// block at most.
constexpr size_t kHopBlockRows = 1024;

enum class FastAggKind : uint8_t {
  CountDistinctTarget,
  CountRows,
  CountDistinctRelProperty,
  SumOrAvg,
  Min,
  Max,
  Collect,
};

// One recognised aggregate call.
struct FastAggCall {
  FastAggKind kind = FastAggKind::CountRows;
  BatchAggKind batch_kind = BatchAggKind::CountRows;  // SumOrAvg, Min, Max
  const std::string* variable = nullptr;              // the node read (SumOrAvg, Min, Max, Collect)
  const std::string* property = nullptr;              // none: collect of the node itself
  size_t slot = 0;                                    // the variable's slot
  uint32_t key_id = kUninternedKey;                   // the node property's key id
};

// One aggregation item: one aggregate call, or two combined by +, -, * or /;
// the calls are indexes into the list of FastAggCalls.
struct FastAggItem {
  size_t agg = 0;
  std::optional<size_t> right;  // the right operand
  ast::BinaryOperator op = ast::BinaryOperator::Add;
};

struct Recognised {
  std::vector<FastAggCall> calls;
  std::vector<FastAggItem> items;  // in item order
};

const std::string* variable_name(const Expr& e) {
  const auto* v = e.get_if<Expr::Variable>();
  return v == nullptr ? nullptr : &v->name;
}

// v.p as (v, p).
std::optional<std::pair<const std::string*, const std::string*>> property_access(const Expr& e) {
  const auto* p = e.get_if<Expr::Property>();
  if (p == nullptr) return std::nullopt;
  const std::string* v = variable_name(*p->object);
  if (v == nullptr) return std::nullopt;
  return std::pair{v, &p->key};
}

// The state of one item in one group.
struct ItemState {
  std::optional<BatchAccumulator> acc;                                  // SumOrAvg, Min, Max
  boost::unordered_flat_set<uint64_t> targets;                          // CountDistinctTarget
  boost::unordered_flat_set<GroupKey, operators::GroupKeyHash> values;  // CountDistinctRelProperty
  std::vector<CypherValue> collected;                                   // Collect
};

struct FastGroup {
  std::vector<CypherValue> key_values;
  uint64_t rows = 0;
  std::vector<ItemState> items;
};

// Everything one run needs, prepared before the first source row.
class Run {
 public:
  // `labels`: the label ids the outer hop's end node must carry; none when
  // one of them was never interned (no node carries it).
  Run(const L::EagerAggregation& node, const ExpandHop& outer, Recognised recognised,
      std::vector<const Expr*> predicates, std::optional<std::vector<uint32_t>> labels,
      const GraphAccess& graph, const operators::ExecContext& ctx)
      : node_(node),
        aggs_(std::move(recognised.calls)),
        items_(std::move(recognised.items)),
        predicates_(std::move(predicates)),
        labels_(std::move(labels)),
        graph_(graph),
        ctx_(ctx) {
    for (const Expr* p : predicates_) programs_.push_back(eval::bytecode::compile(*p, ctx));
    const std::string& outer_to = outer.view.to;
    const std::string& outer_rel = outer.view.rel;
    if (node.keys.empty()) groups_.push_back(new_group({}));
    keys_per_row_ = std::all_of(node.keys.begin(), node.keys.end(), [&](const ast::ProjectionItem& key) {
      const std::string* v = variable_name(key.expr);
      if (auto access = property_access(key.expr)) v = access->first;
      return v != nullptr && *v != outer_to && *v != outer_rel;
    });
  }

  // Whether an expansion must be bound into the row: a predicate, a key or
  // an item reads it.
  [[nodiscard]] bool binds() const {
    return !predicates_.empty() || !node_.keys.empty() ||
           std::any_of(aggs_.begin(), aggs_.end(), [](const FastAggCall& s) {
             return s.kind != FastAggKind::CountRows && s.kind != FastAggKind::CountDistinctTarget &&
                    s.kind != FastAggKind::CountDistinctRelProperty;
           });
  }

  // Whether every accepted expansion only adds to one row count: nothing
  // is bound, no end label is tested, no group key read.
  [[nodiscard]] bool counts_only() const {
    return !binds() && labels_ && labels_->empty() &&
           std::all_of(aggs_.begin(), aggs_.end(),
                       [](const FastAggCall& s) { return s.kind == FastAggKind::CountRows; });
  }

  // Folds `n` accepted expansions when counts_only(), as many accepts.
  QueryExpected<void> accept_count(uint64_t n) {
    const uint64_t before = accepted_;
    accepted_ += n;
    if (before / operators::kDeadlineInterval != accepted_ / operators::kDeadlineInterval) {
      TRY(operators::check_query_deadline());
      TRY(charge_.hold(bytes_));
    }
    groups_.front().rows += n;
    return {};
  }

  // A row is about to be expanded: keys read from it alone are evaluated
  // again at its first accepted expansion.
  void new_row() { row_group_.reset(); }

  // Whether the end node carries the labels the innermost Filters test.
  [[nodiscard]] bool labelled(NodeId node) const {
    if (!labels_) return false;
    return std::all_of(labels_->begin(), labels_->end(),
                       [&](uint32_t label) { return graph_.node_has_label(node, label); });
  }

  // Whether the bound expansion passes every Filter, innermost first.
  QueryExpected<bool> passes(const frame::Frame& row) {
    for (size_t i = predicates_.size(); i-- > 0;) {
      const eval::bytecode::Program* program = programs_[i] ? &*programs_[i] : nullptr;
      if (!TRY(filter::predicate_holds(program, *predicates_[i], row, graph_, ctx_))) return false;
    }
    return true;
  }

  // Folds one accepted expansion, bound in `row`; false when the general
  // path must answer.
  QueryExpected<bool> accept(const frame::Frame& row, const NeighborEntry& entry) {
    if (++accepted_ % operators::kDeadlineInterval == 0) {
      TRY(operators::check_query_deadline());
      TRY(charge_.hold(bytes_));
    }
    FastGroup* group = nullptr;
    if (node_.keys.empty()) {
      group = &groups_.front();
    } else if (row_group_) {
      group = &groups_[*row_group_];
    } else {
      std::vector<CypherValue> values;
      std::vector<GroupKey> keys;
      for (const ast::ProjectionItem& key : node_.keys) {
        QueryExpected<CypherValue> v = eval::eval_expr(key.expr, row, graph_, ctx_);
        if (!v) return false;
        keys.push_back(operators::group_key_of(*v));
        values.push_back(std::move(*v));
      }
      auto [it, added] = table_.try_emplace(std::move(keys), groups_.size());
      if (added) groups_.push_back(new_group(std::move(values)));
      group = &groups_[it->second];
      if (keys_per_row_) row_group_ = it->second;
    }
    ++group->rows;
    for (size_t i = 0; i < aggs_.size(); ++i)
      if (!TRY(fold(aggs_[i], group->items[i], row, entry))) return false;
    return true;
  }

  // The result rows; none when an arithmetic item fails (the general path
  // raises its error). Collected lists move into them: the run ends here.
  [[nodiscard]] std::optional<std::vector<frame::Frame>> rows() {
    std::vector<std::optional<size_t>> key_slots;
    for (const ast::ProjectionItem& key : node_.keys)
      key_slots.push_back(ctx_.slot_of(ast::projection_column_name(key)));
    std::vector<std::optional<size_t>> item_slots;
    for (const ast::ProjectionItem& item : node_.aggregations)
      item_slots.push_back(ctx_.slot_of(ast::projection_column_name(item)));
    std::vector<frame::Frame> out;
    out.reserve(groups_.size());
    for (FastGroup& group : groups_) {
      frame::Frame row = frame::take_row_sized(ctx_.width());
      for (size_t i = 0; i < key_slots.size(); ++i)
        if (key_slots[i]) row[*key_slots[i]] = frame::FrameValue::from_value(group.key_values[i]);
      for (size_t i = 0; i < items_.size(); ++i) {
        const FastAggItem& item = items_[i];
        CypherValue value = value_of(aggs_[item.agg], group, group.items[item.agg]);
        if (item.right) {
          // As the general path combines the two aggregates' values.
          QueryExpected<CypherValue> combined = eval::arith_binary(
              value, item.op, value_of(aggs_[*item.right], group, group.items[*item.right]));
          if (!combined) return std::nullopt;
          value = std::move(*combined);
        }
        if (item_slots[i]) row[*item_slots[i]] = frame::FrameValue::from_value(value);
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  [[nodiscard]] QueryExpected<void> charge() { return charge_.hold(bytes_); }

 private:
  FastGroup new_group(std::vector<CypherValue> key_values) {
    bytes_ += sizeof(FastGroup) + aggs_.size() * sizeof(ItemState) +
              key_values.size() * (sizeof(CypherValue) + sizeof(GroupKey));
    FastGroup group{std::move(key_values), 0, std::vector<ItemState>(aggs_.size())};
    for (size_t i = 0; i < aggs_.size(); ++i)
      if (aggs_[i].kind == FastAggKind::SumOrAvg || aggs_[i].kind == FastAggKind::Min ||
          aggs_[i].kind == FastAggKind::Max)
        group.items[i].acc.emplace(aggs_[i].batch_kind);
    return group;
  }

  // The stored value of the agg's property on the node its variable holds;
  // none when it cannot be read.
  std::optional<std::optional<core::PropertyValue>> node_value(const FastAggCall& agg,
                                                               const frame::Frame& row) {
    const std::optional<NodeId> id = operators::node_id_in(row[agg.slot]);
    if (!id) return std::nullopt;
    if (agg.key_id == kUninternedKey) return std::optional<core::PropertyValue>();
    auto value = graph_.node_property_by_key_id(*id, agg.key_id);
    if (!value) return std::nullopt;
    return std::move(*value);
  }

  QueryExpected<bool> fold(const FastAggCall& agg, ItemState& state, const frame::Frame& row,
                           const NeighborEntry& entry) {
    switch (agg.kind) {
      case FastAggKind::CountRows:
        return true;
      case FastAggKind::CountDistinctTarget:
        state.targets.insert(entry.neighbor.value);
        bytes_ += sizeof(uint64_t);
        return true;
      case FastAggKind::CountDistinctRelProperty: {
        auto value = graph_.edge_property(entry.edge, *agg.property);
        if (!value) return false;
        if (*value && !(*value)->is_null()) {
          GroupKey key = operators::group_key_of(stored_values::from_property(**value));
          bytes_ += sizeof(GroupKey) + key.text.size();
          state.values.insert(std::move(key));
        }
        return true;
      }
      case FastAggKind::SumOrAvg:
      case FastAggKind::Min:
      case FastAggKind::Max: {
        std::optional<std::optional<core::PropertyValue>> value = node_value(agg, row);
        return value && state.acc->update(*value);
      }
      case FastAggKind::Collect: {
        CypherValue item;
        if (agg.property == nullptr) {
          item = row[agg.slot].to_value();
        } else {
          std::optional<std::optional<core::PropertyValue>> value = node_value(agg, row);
          if (!value) return false;
          if (!*value || (*value)->is_null()) return true;
          item = stored_values::from_property(**value);
        }
        TRY(make_room(state.collected, frame::value_heap_bytes(item)));
        state.collected.push_back(std::move(item));
        return true;
      }
    }
    VERIFY_NOT_REACHED();
  }

  // As the general path's collect: a list about to double is charged for
  // the room it takes before it takes it, and each element's own bytes as
  // it comes. Charged per element only, a list that had just doubled held
  // twice its charge.
  QueryExpected<void> make_room(std::vector<CypherValue>& list, uint64_t heap_bytes) {
    bytes_ += heap_bytes;
    if (list.size() < list.capacity()) return {};
    const size_t grown = std::max<size_t>(8, list.capacity() * 2);
    bytes_ += (grown - list.capacity()) * sizeof(CypherValue);
    TRY(charge_.hold(bytes_));
    list.reserve(grown);
    return {};
  }

  static CypherValue value_of(const FastAggCall& agg, const FastGroup& group, ItemState& state) {
    switch (agg.kind) {
      case FastAggKind::CountRows:
        return CypherValue(static_cast<int64_t>(group.rows));
      case FastAggKind::CountDistinctTarget:
        return CypherValue(static_cast<int64_t>(state.targets.size()));
      case FastAggKind::CountDistinctRelProperty:
        return CypherValue(static_cast<int64_t>(state.values.size()));
      case FastAggKind::SumOrAvg:
      case FastAggKind::Min:
      case FastAggKind::Max:
        return state.acc->finish();
      case FastAggKind::Collect:
        return CypherValue(std::move(state.collected));
    }
    VERIFY_NOT_REACHED();
  }

  const L::EagerAggregation& node_;
  std::vector<FastAggCall> aggs_;
  std::vector<FastAggItem> items_;
  std::vector<const Expr*> predicates_;
  std::optional<std::vector<uint32_t>> labels_;
  std::vector<std::optional<eval::bytecode::Program>> programs_;
  const GraphAccess& graph_;
  const operators::ExecContext& ctx_;
  std::vector<FastGroup> groups_;
  boost::unordered_flat_map<std::vector<GroupKey>, size_t, operators::GroupKeyListHash> table_;
  // Keys that read only variables bound before the expansion (v or v.p),
  // the same for every expansion of one row; the group of the current row
  // once found.
  bool keys_per_row_ = false;
  std::optional<size_t> row_group_;
  uint64_t accepted_ = 0;
  uint64_t bytes_ = 0;
  frame::BudgetCharge charge_;
};

// The FastAggCall of one aggregate call, or none when it is of another form.
// `to`, `from` and `rel` are the outer hop's; `counted` names the other
// variables a count may name (always bound in an expanded row).
std::optional<FastAggCall> recognise_call(const Expr::FunctionCall& call, const ExpandHop& outer,
                                          std::span<const std::string* const> counted,
                                          const GraphAccess& graph, const operators::ExecContext& ctx) {
  const std::string& from = outer.view.from;
  const std::string& to = outer.view.to;
  const std::string& rel = outer.view.rel;
  auto is_node = [&](const std::string* v) { return v != nullptr && (*v == from || *v == to); };
  if (!semantic::is_aggregate_name(call.name)) return std::nullopt;
  FastAggCall agg;
  if (call.name == "count") {
    if (call.args.empty()) {
      if (call.distinct) return std::nullopt;
      agg.kind = FastAggKind::CountRows;
    } else if (call.args.size() != 1) {
      return std::nullopt;
    } else if (const std::string* v = variable_name(call.args[0])) {
      if (call.distinct) {
        if (*v != to) return std::nullopt;
        agg.kind = FastAggKind::CountDistinctTarget;
      } else {
        if (*v != from && *v != to && *v != rel &&
            std::none_of(counted.begin(), counted.end(), [&](const std::string* c) { return *c == *v; }))
          return std::nullopt;
        agg.kind = FastAggKind::CountRows;
      }
    } else if (auto access = property_access(call.args[0]);
               access && call.distinct && *access->first == rel) {
      agg.kind = FastAggKind::CountDistinctRelProperty;
      agg.property = access->second;
    } else {
      return std::nullopt;
    }
    return agg;
  }
  if (call.args.size() != 1) return std::nullopt;
  if (call.name == "collect") {
    if (call.distinct) return std::nullopt;
    agg.kind = FastAggKind::Collect;
    if (const std::string* v = variable_name(call.args[0]); is_node(v)) {
      agg.variable = v;
    } else if (auto access = property_access(call.args[0]); access && is_node(access->first)) {
      agg.variable = access->first;
      agg.property = access->second;
    } else {
      return std::nullopt;
    }
  } else {
    auto access = property_access(call.args[0]);
    if (!access || !is_node(access->first)) return std::nullopt;
    agg.variable = access->first;
    agg.property = access->second;
    if (call.name == "sum" || call.name == "avg") {
      if (call.distinct) return std::nullopt;
      agg.kind = FastAggKind::SumOrAvg;
      agg.batch_kind = call.name == "sum" ? BatchAggKind::Sum : BatchAggKind::Avg;
    } else if (call.name == "min" || call.name == "max") {
      // DISTINCT drops only values equal to an earlier one: the extreme
      // and its first occurrence stay.
      agg.kind = call.name == "min" ? FastAggKind::Min : FastAggKind::Max;
      agg.batch_kind = call.name == "min" ? BatchAggKind::Min : BatchAggKind::Max;
    } else {
      return std::nullopt;
    }
  }
  agg.slot = *ctx.slot_of(*agg.variable == from ? from : to);
  if (agg.property != nullptr) agg.key_id = graph.interner().lookup(*agg.property).value_or(kUninternedKey);
  return agg;
}

// The aggregation items as recognised calls: each an aggregate call, or two calls of
// sum, min or max combined by +, -, * or /. None when one is of another
// form.
std::optional<Recognised> recognise(std::span<const ast::ProjectionItem> items, const ExpandHop& outer,
                                    std::span<const std::string* const> counted, const GraphAccess& graph,
                                    const operators::ExecContext& ctx) {
  Recognised out;
  auto recognised_call = [&](const Expr& e) -> std::optional<FastAggCall> {
    const auto* call = e.get_if<Expr::FunctionCall>();
    if (call == nullptr) return std::nullopt;
    return recognise_call(*call, outer, counted, graph, ctx);
  };
  for (const ast::ProjectionItem& item : items) {
    if (item.expr.is<Expr::FunctionCall>()) {
      std::optional<FastAggCall> agg = recognised_call(item.expr);
      if (!agg) return std::nullopt;
      out.items.push_back(FastAggItem{out.calls.size(), std::nullopt, ast::BinaryOperator::Add});
      out.calls.push_back(*agg);
      continue;
    }
    const auto* op = item.expr.get_if<Expr::BinaryOp>();
    if (op == nullptr || (op->op != ast::BinaryOperator::Add && op->op != ast::BinaryOperator::Sub &&
                          op->op != ast::BinaryOperator::Mul && op->op != ast::BinaryOperator::Div))
      return std::nullopt;
    auto operand = [&](const Expr& e) -> std::optional<FastAggCall> {
      std::optional<FastAggCall> agg = recognised_call(e);
      if (!agg || (agg->kind != FastAggKind::Min && agg->kind != FastAggKind::Max &&
                   !(agg->kind == FastAggKind::SumOrAvg && agg->batch_kind == BatchAggKind::Sum)))
        return std::nullopt;
      return agg;
    };
    const std::optional<FastAggCall> left = operand(*op->left);
    const std::optional<FastAggCall> right = operand(*op->right);
    if (!left || !right) return std::nullopt;
    out.items.push_back(FastAggItem{out.calls.size(), out.calls.size() + 1, op->op});
    out.calls.push_back(*left);
    out.calls.push_back(*right);
  }
  return out;
}

// Every row of `plan` as the pull tree gives them; none when it fails (the
// general path then meets the failure in its own order).
// The relationships of the hop from each of `ids` (scanned nodes, bound in
// `slot` of rows `width` wide) added up over chunks on the pool: what
// counting them block by block in order adds up to. None when some row
// needs hop_entries (its order and errors are one pass's business); the
// timeout when the deadline passes.
QueryExpected<std::optional<uint64_t>> count_hops_in_parallel(const ExpandHop& hop,
                                                              std::span<const NodeId> ids, size_t slot,
                                                              size_t width, const GraphAccess& shared) {
  constexpr size_t kChunk = 16 * kHopBlockRows;
  if (ids.size() <= kChunk) return std::nullopt;
  const Deadline deadline = Deadline::of_current_query();
  const size_t chunks = (ids.size() + kChunk - 1) / kChunk;
  std::vector<uint64_t> counts(chunks, 0);
  std::atomic<bool> unanswered{false};
  std::atomic<bool> late{false};
  core::parallel::parallel_for(0, chunks, 1, [&](size_t lo, size_t hi) {
    HopBlock block(hop);
    std::vector<frame::Frame> part;
    for (size_t c = lo; c < hi; ++c) {
      const std::span<const NodeId> chunk =
          ids.subspan(c * kChunk, std::min(kChunk, ids.size() - c * kChunk));
      for (size_t begin = 0; begin < chunk.size(); begin += kHopBlockRows) {
        if (unanswered.load(std::memory_order_relaxed) || late.load(std::memory_order_relaxed)) return;
        if (!deadline.check()) {
          late.store(true, std::memory_order_relaxed);
          return;
        }
        part.clear();
        for (NodeId id : chunk.subspan(begin, std::min(kHopBlockRows, chunk.size() - begin)))
          part.push_back(scan::node_row(id, slot, width));
        block.read(part, shared, true);
        for (size_t i = 0; i < part.size(); ++i) {
          const std::optional<size_t> n = block.count(i);
          if (!n) {
            unanswered.store(true, std::memory_order_relaxed);
            return;
          }
          counts[c] += *n;
        }
      }
    }
  });
  if (late.load()) return std::unexpected(frame::query_timeout_error());
  if (unanswered.load()) return std::nullopt;
  uint64_t total = 0;
  for (const uint64_t n : counts) total += n;
  return total;
}

// The number of relationships one directed hop finds from every node of a
// scan, when the graph's totals answer it: the scan and the end node test
// only labels every node carries (the caller has dropped the end's), the
// hop names one type (or none) and no other variable of the pattern limits
// it. Each relationship is then found once, from its start (or its end),
// so the count is the type's total; none for any other shape.
std::optional<uint64_t> hop_total(const ExpandHop& hop, const L::AllNodesScan& scan,
                                  const GraphAccess& graph) {
  if (hop.view.direction == core::graph::Direction::Both || hop.view.types.size() > 1 ||
      !hop.others.empty() || hop.view.from != scan.variable || hop.view.to == hop.view.from)
    return std::nullopt;
  if (scan.label && graph.node_count_by_label(*scan.label) != graph.node_count()) return std::nullopt;
  return hop.view.types.empty() ? graph.edge_count() : graph.edge_count_by_type(hop.view.types.front());
}

// Whether an error of the rows below the expansions is answered here: a
// timeout or a memory error is the general path's too, which folds the same
// rows in the same order; any other leaves the answer to the general path.
bool source_error_is_final(const QueryError& error) {
  return error.kind() == QueryError::Kind::Timeout || error.kind() == QueryError::Kind::Memory;
}

// Feeds the rows below the expansions to `fold` (false: the general path
// must answer) as they come, or from `held` when they were drained already.
// True when every row was folded.
QueryExpected<bool> feed_source(const L& plan, GraphAccess& graph, const operators::ExecContext& ctx,
                                std::optional<operators::FrameList>& held,
                                const std::function<QueryExpected<bool>(frame::Frame&)>& fold) {
  if (held) {
    for (frame::Frame& row : *held)
      if (!TRY(fold(row))) return false;
    return true;
  }
  bool declined = false;
  bool fold_failed = false;
  QueryExpected<void> walked =
      for_each_input_row(plan, graph, ctx, [&](frame::Frame& row) -> QueryExpected<void> {
        QueryExpected<bool> folded = fold(row);
        if (!folded) {
          fold_failed = true;
          return std::unexpected(std::move(folded.error()));
        }
        if (*folded) return {};
        declined = true;
        return std::unexpected(QueryError::runtime("declined"));
      });
  if (walked) return true;
  if (declined) return false;
  if (fold_failed || source_error_is_final(walked.error())) return std::unexpected(std::move(walked.error()));
  return false;
}

}  // namespace

BatchOutcome fast_aggregate(const L::EagerAggregation& node, GraphAccess& graph,
                            const operators::ExecContext& ctx) {
  // Filters, top first, down to the outer Expand; maybe a second Expand.
  std::vector<const Expr*> predicates;
  const L* below = &*node.input;
  while (const auto* f = below->get_if<L::Filter>()) {
    predicates.push_back(&f->predicate);
    below = &*f->input;
  }
  std::optional<ExpandHop> outer = expand_hop(*below, ctx);
  if (!outer) return std::nullopt;
  std::optional<ExpandHop> inner = expand_hop(outer->view.input, ctx);
  if (inner && !inner->view.other_rel_variables.empty()) inner.reset();
  const L& source = inner ? inner->view.input : outer->view.input;
  if (source.has_writes()) return std::nullopt;  // a second run would write again

  std::vector<const std::string*> counted;
  if (inner) counted = {&inner->view.from, &inner->view.rel, &inner->view.to};
  std::optional<Recognised> recognised = recognise(node.aggregations, *outer, counted, graph, ctx);
  if (!recognised) return std::nullopt;

  // A bare node scan below a single hop is read a block at a time further
  // down, instead of as one list of rows.
  const bool by_blocks = !inner && HopBlock::serves(*outer);
  const L::AllNodesScan* scan_source = by_blocks ? source.get_if<L::AllNodesScan>() : nullptr;
  // The rows below the expansions are folded as they come, unless the
  // two-hop count needs them all (they are then charged while held).
  std::optional<operators::FrameList> rows;
  frame::BudgetCharge held_charge;
  resolve_types(*outer, graph);
  if (inner) resolve_types(*inner, graph);

  if (inner) {
    const bool counts_only =
        std::all_of(recognised->items.begin(), recognised->items.end(), [&](const FastAggItem& item) {
          return !item.right && recognised->calls[item.agg].kind == FastAggKind::CountRows;
        });
    if (std::optional<TwoHopShape> shape =
            match_two_hop_count(node, counts_only, predicates, *inner, *outer)) {
      QueryExpected<operators::FrameList> drained = drain_input_rows(source, graph, ctx, &held_charge);
      if (!drained) {
        if (source_error_is_final(drained.error())) return std::unexpected(std::move(drained.error()));
        return std::nullopt;
      }
      rows = std::move(*drained);
      if (std::optional<std::vector<frame::Frame>> counted_rows =
              TRY(two_hop_count(*shape, *rows, *inner, *outer, node, graph, ctx)))
        return counted_rows;
    }
  }

  // The innermost Filters that only test labels of the end node (as a
  // label in the pattern plans them) become label lookups: they cannot fail,
  // and they run first on the general path too. A label every node of the
  // graph carries (counted as of the query's snapshot) is not tested.
  std::optional<std::vector<uint32_t>> label_ids = std::vector<uint32_t>{};
  std::optional<uint64_t> node_count;
  while (!predicates.empty()) {
    std::vector<std::string> labels;
    if (!label_tests(*predicates.back(), outer->view.to, labels)) break;
    predicates.pop_back();
    for (const std::string& label : labels) {
      std::optional<uint32_t> id = graph.interner().lookup(label);
      if (!id) {
        label_ids.reset();  // no node carries it
        continue;
      }
      if (!node_count) node_count = graph.node_count();
      if (label_ids && graph.node_count_by_label(label) != *node_count) label_ids->push_back(*id);
    }
  }
  Run run(node, *outer, std::move(*recognised), std::move(predicates), std::move(label_ids), graph, ctx);
  const bool binds = run.binds();
  operators::IdSet inner_seen;
  operators::IdSet outer_seen;
  // Binds the outer hop's relationships of `row` one by one.
  auto fold_outer = [&](frame::Frame& row, std::span<const NeighborEntry> entries) -> QueryExpected<bool> {
    run.new_row();
    if (!binds) {
      for (const NeighborEntry& e : entries)
        if (run.labelled(e.neighbor) && !TRY(run.accept(row, e))) return false;
      return true;
    }
    const frame::FrameValue rel_before = row[outer->rel];
    const frame::FrameValue to_before = row[outer->to];
    for (const NeighborEntry& e : entries) {
      if (!run.labelled(e.neighbor)) continue;
      row[outer->rel] = operators::edge_cell(e.edge, e.edge_type, e.start, e.end);
      row[outer->to] = frame::FrameValue::from_value(CypherValue(e.neighbor));
      if (TRY(run.passes(row)) && !TRY(run.accept(row, e))) return false;
    }
    // The next hop from this row reads the cells as they were.
    row[outer->rel] = rel_before;
    row[outer->to] = to_before;
    return true;
  };
  auto expand_outer = [&](frame::Frame& row) -> QueryExpected<bool> {
    std::optional<std::vector<NeighborEntry>> entries = TRY(hop_entries(*outer, row, graph, outer_seen));
    return !entries || TRY(fold_outer(row, *entries));
  };
  if (by_blocks) {
    // Rows still folded one by one in order; only the reads are batched.
    HopBlock block(*outer);
    const bool counts_only = run.counts_only();
    auto fold_block = [&](std::span<frame::Frame> part) -> QueryExpected<bool> {
      block.read(part, graph, counts_only);
      for (size_t i = 0; i < part.size(); ++i) {
        if (counts_only) {
          if (const std::optional<size_t> n = block.count(i)) {
            TRY(run.accept_count(*n));
            continue;
          }
          if (!TRY(expand_outer(part[i]))) return false;
          continue;
        }
        const std::optional<std::span<const NeighborEntry>> entries = block.entries(i);
        if (!TRY(entries ? fold_outer(part[i], *entries) : expand_outer(part[i]))) return false;
      }
      return true;
    };
    if (scan_source != nullptr) {
      // The scan operator's own ids, made into its rows a block at a time.
      scan::AllNodesScan op(scan_source->variable, scan_source->label
                                                       ? std::optional<std::string_view>(*scan_source->label)
                                                       : std::nullopt);
      if (counts_only)
        if (const std::optional<uint64_t> total = hop_total(*outer, *scan_source, graph)) {
          TRY(run.accept_count(*total));
          TRY(run.charge());
          return run.rows();
        }
      const size_t slot = scan::required_slot(ctx, scan_source->variable);
      const GraphAccess* shared = graph.as_sync_graph();
      // Counts alone add up in any order: the blocks are counted on the pool.
      const size_t step = counts_only && shared != nullptr && core::parallel::current_concurrency() > 1
                              ? SIZE_MAX
                              : kHopBlockRows;
      std::vector<frame::Frame> part;
      for (;;) {
        QueryExpected<std::span<const NodeId>> ids = op.next_ids(graph, ctx, step);
        if (!ids) return std::nullopt;  // the general path meets the failure itself
        if (ids->empty()) break;
        if (step == SIZE_MAX) {
          if (const std::optional<uint64_t> n =
                  TRY(count_hops_in_parallel(*outer, *ids, slot, ctx.width(), *shared))) {
            TRY(run.accept_count(*n));
            continue;
          }
        }
        for (size_t begin = 0; begin < ids->size(); begin += kHopBlockRows) {
          TRY(operators::check_query_deadline());
          part.clear();
          for (NodeId id : ids->subspan(begin, std::min(kHopBlockRows, ids->size() - begin)))
            part.push_back(scan::node_row(id, slot, ctx.width()));
          if (!TRY(fold_block(part))) return std::nullopt;
        }
      }
    } else {
      std::vector<frame::Frame> part;
      const bool folded =
          TRY(feed_source(source, graph, ctx, rows, [&](frame::Frame& row) -> QueryExpected<bool> {
            part.push_back(std::move(row));
            if (part.size() < kHopBlockRows) return true;
            const bool ok = TRY(fold_block(part));
            part.clear();
            return ok;
          }));
      if (!folded || (!part.empty() && !TRY(fold_block(part)))) return std::nullopt;
    }
    TRY(run.charge());
    return run.rows();
  }
  const bool folded =
      TRY(feed_source(source, graph, ctx, rows, [&](frame::Frame& row) -> QueryExpected<bool> {
        if (!inner) return expand_outer(row);
        std::optional<std::vector<NeighborEntry>> entries = TRY(hop_entries(*inner, row, graph, inner_seen));
        if (!entries) return true;
        for (const NeighborEntry& e : *entries) {
          row[inner->rel] = operators::edge_cell(e.edge, e.edge_type, e.start, e.end);
          row[inner->to] = frame::FrameValue::from_value(CypherValue(e.neighbor));
          if (!TRY(expand_outer(row))) return false;
        }
        return true;
      }));
  if (!folded) return std::nullopt;
  TRY(run.charge());
  return run.rows();
}

}  // namespace cypher::operators::aggregate
