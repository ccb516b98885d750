/*
 * Folds rows into running states, one set per group, and turns those states into output rows at
 * the end. The constructor makes an ItemPlan per aggregation item. add finds the row's group
 * through its keys, has new_group make it at first sight, then feeds the row to fold_call, or to
 * fold_slice for a bounded collect. finish walks the groups in creation order and reads each state
 * through item_value, which moves values out, so the states are used up. Plans, a group's items
 * and their calls are matched by index alone, so their orders must stay in step.
 */
#include "cypher/operators/aggregate/group_fold.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/checked.h"
#include "core/util/merge_sort.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/ast/walk.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/operators/aggregate/aggregate_rows.h"
#include "cypher/operators/group_key.h"
#include "cypher/operators/operator.h"
#include "cypher/semantic/expression_facts.h"
#include "cypher/value_order.h"

namespace cypher::operators::aggregate {

namespace {

using ast::Expr;
using frame::Frame;
using Kind = CypherValue::Kind;

enum class CallKind : uint8_t {
  CountRows,
  Count,
  Sum,
  Avg,
  Min,
  Max,
  Collect,
  StDev,
  StDevP,
  PercentileCont,
  PercentileDisc,
  Unknown
};

// Names are compared in lower case, so the call must already carry a lower-case name. An unlisted
// name is not refused here: it folds like a count, and call_value reports it when a group is
// finished.
CallKind call_kind(const Expr::FunctionCall& call) {
  const std::string& name = call.name;
  if (name == "count") return call.args.empty() ? CallKind::CountRows : CallKind::Count;
  if (call.args.empty()) return CallKind::CountRows;  // any call without arguments counts rows
  if (name == "sum") return CallKind::Sum;
  if (name == "avg") return CallKind::Avg;
  if (name == "min") return CallKind::Min;
  if (name == "max") return CallKind::Max;
  if (name == "collect") return CallKind::Collect;
  if (name == "stdev") return CallKind::StDev;
  if (name == "stdevp") return CallKind::StDevP;
  if (name == "percentilecont") return CallKind::PercentileCont;
  if (name == "percentiledisc") return CallKind::PercentileDisc;
  return CallKind::Unknown;
}

using DistinctValues = boost::unordered_flat_set<GroupKey, GroupKeyHash>;

// The running state of one aggregate call over one group.
struct CallState {
  // Values that are not numbers are counted too, so a count above zero does not mean that numbers
  // holds anything.
  uint64_t count = 0;  // values kept (after nulls and DISTINCT), or rows for CountRows
  // Kept beside float_sum because a float may come late: after 1, 2 and 0.5 this is 3, float_sum
  // is 3.5 and all_integers is false, so sum answers 3.5. Without the float it answers the integer
  // 3.
  int64_t int_sum = 0;
  double float_sum = 0.0;  // every value so far as a double, added in row order
  // Starts true, so a sum over no values is the integer 0.
  bool all_integers = true;
  std::optional<std::string> not_a_number;  // the type of the first value that is not one
  std::optional<CypherValue> best;          // min and max
  CypherList collected;
  std::vector<double> numbers;           // standard deviations and percentiles
  std::vector<int64_t> integers;         // percentiles, while every value is an integer
  std::unique_ptr<DistinctValues> seen;  // DISTINCT
};

// How one item of a group is computed: a plain aggregate call, a
// collect(x)[a..b] that keeps only its slice, or an expression over the
// values of its aggregate calls.
struct ItemFold {
  // One state per call of the matching ItemPlan, at the same index.
  std::vector<CallState> calls;
  // collect(x)[a..b] with bounds that fit: what it keeps.
  bool sliced = false;
  // The kept positions are half open, slice_from included and slice_to not, and count non-null
  // values only.
  uint64_t slice_from = 0;
  uint64_t slice_to = 0;
  uint64_t slice_seen = 0;  // non-null values so far
  // Nothing more will be kept, though the argument may still have to be evaluated for its errors.
  bool slice_complete = false;
};

// The items stand in the order of State::plans. The key values and the collected lists are moved
// out by finish.
struct OneGroup {
  std::vector<CypherValue> key_values;
  Frame first;  // the group's first row (null cells for the empty global group)
  std::vector<ItemFold> items;
};

// What an item asks of each group.
struct ItemPlan {
  const ast::ProjectionItem* item;
  std::vector<const Expr::FunctionCall*> calls;  // in eval_with_aggregates' order
  // Resolved once in the constructor, so that folding a row compares no names.
  std::vector<CallKind> kinds;
  // collect(x)[a..b]: the slice's parts (the call is calls[0]).
  const Expr::ListSlice* slice = nullptr;
};

// An output slot is found by the item's column name, whatever its expression is.
std::optional<size_t> item_slot(const frame::FrameLayout& layout, const ast::ProjectionItem& item) {
  return layout.slot_of(ast::projection_column_name(item));
}

// Whether an aggregate call appears anywhere in `e` that a walk reaches.
bool has_aggregate_call(const Expr& e) {
  if (const auto* call = e.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name))
    return true;
  // The walk over the children has no early stop, so the flag skips the remaining ones once a call
  // is found.
  bool found = false;
  ast::for_each_child(e, [&](const Expr& child) { found = found || has_aggregate_call(child); });
  return found;
}

}  // namespace

// Everything one fold holds between calls. The keys, the graph and the layout are only referred
// to, so all of them must outlive it. It must not be moved or copied, as steps holds the address
// of charge; GroupFold keeps it behind a pointer.
struct GroupFold::State {
  std::span<const ast::ProjectionItem> keys;
  const core::graph::GraphAccess& graph;
  const frame::FrameLayout& layout;
  std::vector<ItemPlan> plans;
  // Only ever appended to, which keeps the groups in the order of their first rows and the indexes
  // in table valid. References into it do not survive a new group.
  std::vector<OneGroup> groups;
  // The slot of each key that is a variable, read from the row as it is:
  // evaluated, a list in it would be copied per row.
  std::vector<std::optional<size_t>> key_slots;
  ShortKeys short_keys;
  boost::unordered_flat_map<std::vector<GroupKey>, size_t, GroupKeyListHash> table;
  frame::BudgetCharge charge;
  frame::ChargeSteps steps{&charge};
  // Stands in for the first row when a global aggregation gets no rows.
  Frame nulls = frame::take_row_sized(layout.width());

  State(std::span<const ast::ProjectionItem> k, const core::graph::GraphAccess& g,
        const frame::FrameLayout& l)
      : keys(k), graph(g), layout(l) {
    for (const ast::ProjectionItem& key : keys) {
      const auto* variable = key.expr.get_if<Expr::Variable>();
      // A variable without a slot is left empty here, and add then evaluates it like any other
      // expression.
      key_slots.push_back(variable != nullptr ? layout.slot_of(variable->name) : std::nullopt);
    }
  }

  // Charges what one more element of `list` holds beside `heap_bytes` of
  // its own: nothing while the list has room, else the room the doubled
  // buffer adds, charged before it is taken. Charged per element, a list
  // that had just doubled held up to twice its charge, and three times it
  // while its elements moved over.
  template <typename T>
  QueryExpected<void> make_room(std::vector<T>& list, uint64_t heap_bytes) {
    if (list.size() < list.capacity())
      return heap_bytes == 0 ? QueryExpected<void>() : steps.add_bytes(heap_bytes);
    // For a list of doubles that is full at 8 elements, this gives 16 and charges 8 * 8 = 64
    // bytes. An empty list starts with room for 8.
    const size_t grown = std::max<size_t>(8, list.capacity() * 2);
    TRY(steps.add_bytes((grown - list.capacity()) * sizeof(T) + heap_bytes));
    list.reserve(grown);
    return {};
  }

  QueryExpected<CypherValue> eval(const Expr& e, const Frame& row) const {
    return eval::eval_expr(e, row, graph, layout);
  }

  // The bound of a collect slice read against the group's first row; none
  // when the whole list must be collected (an aggregate in it, an error, a
  // null or a negative integer).
  std::optional<uint64_t> slice_bound(const std::optional<ast::Box<Expr>>& e, uint64_t absent,
                                      const Frame& first) const {
    // An absent bound is 0 for the start and UINT64_MAX for the end, so collect(x)[2..] never
    // completes early in practice.
    if (!e) return absent;
    if (has_aggregate_call(**e)) return std::nullopt;
    // An error is dropped here on purpose: the item then collects its whole list, and the bound is
    // evaluated again with the rest of the item at the end.
    const QueryExpected<CypherValue> v = eval(**e, first);
    if (!v || v->is_null()) return std::nullopt;
    if (v->kind() != Kind::Integer) return absent;
    if (v->as_int() < 0) return std::nullopt;
    return static_cast<uint64_t>(v->as_int());
  }

  // Makes the group's empty states and returns its index. The row is cloned because add only
  // borrows it. The group is appended only once its bytes are charged, so a refused charge leaves
  // no half-made group behind.
  QueryExpected<size_t> new_group(std::vector<CypherValue> key_values, const Frame& first) {
    OneGroup group{std::move(key_values), first.clone(), {}};
    uint64_t bytes = sizeof(OneGroup) + frame::row_bytes(group.first);
    for (const CypherValue& v : group.key_values) bytes += sizeof(CypherValue) + frame::value_heap_bytes(v);
    group.items.resize(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
      const ItemPlan& plan = plans[i];
      ItemFold& state = group.items[i];
      state.calls.resize(plan.calls.size());
      bytes += sizeof(ItemFold) + plan.calls.size() * sizeof(CallState);
      for (size_t c = 0; c < plan.calls.size(); ++c)
        if (plan.calls[c]->distinct) state.calls[c].seen = std::make_unique<DistinctValues>();
      if (plan.slice == nullptr) continue;
      // The bounds are read once, against the first row, before any value is folded.
      const std::optional<uint64_t> from = slice_bound(plan.slice->from, 0, group.first);
      const std::optional<uint64_t> to =
          from ? slice_bound(plan.slice->to, UINT64_MAX, group.first) : std::nullopt;
      // Without both bounds the item stays unsliced: its collect is folded in full, and the slice
      // is taken by eval_with_aggregates.
      if (!from || !to) continue;
      state.sliced = true;
      state.slice_from = *from;
      state.slice_to = *to;
      // An empty range such as [3..1] is complete before its first value.
      state.slice_complete = *to <= *from;
    }
    TRY(steps.add_bytes(bytes));
    groups.push_back(std::move(group));
    return groups.size() - 1;
  }

  // Keeps only the values whose position falls in the slice. For [1..3] over a, b, c, d: a is
  // passed over with slice_seen at 0, b and c are kept, and slice_seen reaches 3, which completes
  // the slice before d.
  QueryExpected<void> fold_slice(ItemFold& state, const Expr& arg, const Frame& row) {
    // A full slice may skip the argument only if evaluating it cannot raise an error. Otherwise
    // each later row is still evaluated, since collecting the whole list would have met that
    // error.
    const bool cannot_fail = arg.is<Expr::Variable>() || arg.is<Expr::Literal>() || arg.is<Expr::Parameter>();
    if (state.slice_complete && cannot_fail) return {};
    CypherValue v = TRY(eval(arg, row));
    // Nulls take up no position, as collect leaves them out of its list.
    if (state.slice_complete || v.is_null()) return {};
    if (state.slice_seen++ >= state.slice_from) {
      TRY(make_room(state.calls[0].collected, frame::value_heap_bytes(v)));
      state.calls[0].collected.push_back(std::move(v));
    }
    state.slice_complete = state.slice_seen >= state.slice_to;
    return {};
  }

  // Adds one row to one call's state. Nulls go first, then DISTINCT repeats, and only then is the
  // value counted, so count and the sums cover the same values. The checks must keep this order.
  QueryExpected<void> fold_call(CallState& s, CallKind kind, const Expr::FunctionCall& call,
                                const Frame& row) {
    // Returns before any argument is read, as such a call may have none.
    if (kind == CallKind::CountRows) {
      ++s.count;
      return {};
    }
    CypherValue v = TRY(eval(call.args[0], row));
    if (v.is_null()) return {};
    if (s.seen) {
      GroupKey key = group_key_of(v);
      // Taken before the key is moved into the set, and charged only if the key was new.
      const uint64_t key_bytes = sizeof(GroupKey) + key.text.size();
      if (!s.seen->insert(std::move(key)).second) return {};
      TRY(steps.add_bytes(key_bytes));
    }
    ++s.count;
    switch (kind) {
      case CallKind::CountRows:
      case CallKind::Count:
      case CallKind::Unknown:
        return {};
      case CallKind::Sum:
      case CallKind::Avg:
        // The type error waits for call_value; later rows still go on being evaluated, so an
        // evaluation error among them is answered first. Only the first offending type is kept,
        // for the message.
        if (!is_number(v)) {
          if (!s.not_a_number) s.not_a_number = std::string(v.type_name());
          return {};
        }
        if (v.kind() == Kind::Integer)
          s.int_sum = core::util::wrapping_add(s.int_sum, v.as_int());
        else
          s.all_integers = false;
        // Integers are added here as well, for avg and for a sum that meets a float later.
        s.float_sum += as_double(v);
        return {};
      case CallKind::Min:
      case CallKind::Max: {
        if (!s.best) {
          TRY(steps.add_bytes(frame::value_heap_bytes(v)));
          s.best = std::move(v);
          return {};
        }
        const auto c = order_cmp(v, *s.best);
        // The comparison is strict, so of values that order_cmp finds equal the earliest stays.
        if (kind == CallKind::Min ? c < 0 : c > 0) {
          TRY(steps.add_bytes(frame::value_heap_bytes(v)));
          s.best = std::move(v);
        }
        return {};
      }
      case CallKind::Collect:
        TRY(make_room(s.collected, frame::value_heap_bytes(v)));
        s.collected.push_back(std::move(v));
        return {};
      case CallKind::StDev:
      case CallKind::StDevP:
      case CallKind::PercentileCont:
      case CallKind::PercentileDisc:
        if (!is_number(v)) {
          if (!s.not_a_number) s.not_a_number = std::string(v.type_name());
          return {};
        }
        TRY(make_room(s.numbers, 0));
        s.numbers.push_back(as_double(v));
        if (v.kind() == Kind::Integer) {
          // After the first float no integer is stored again. The list would otherwise lack the
          // earlier values and no longer match numbers position by position.
          if (s.all_integers) {
            TRY(make_room(s.integers, 0));
            s.integers.push_back(v.as_int());
          }
        } else {
          s.all_integers = false;
          s.integers.clear();
        }
        return {};
    }
    return {};
  }

  // Checks its inputs in a fixed order: no values, argument count, type of the percentile, its
  // range, then the values' types. The order decides which error is answered when several apply.
  QueryExpected<CypherValue> percentile_value(const CallState& s, const Expr::FunctionCall& call,
                                              bool discrete, const Frame& first) const {
    const char* function = discrete ? "percentileDisc" : "percentileCont";
    // Without values the answer is null even if the percentile itself would be refused, such as
    // 2.0.
    if (s.count == 0) return CypherValue();
    if (call.args.size() < 2)
      return std::unexpected(QueryError::type(fmt::format("{}() requires two arguments", function)));
    const CypherValue p_value = TRY(eval(call.args[1], first));
    if (!is_number(p_value))
      return std::unexpected(QueryError::type(fmt::format("{}() requires a numeric percentile", function)));
    const double p = as_double(p_value);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(p >= 0.0 && p <= 1.0))
      return std::unexpected(
          QueryError::semantic(fmt::format("{}() percentile must be between 0.0 and 1.0", function))
              .with_kind(QueryError::Kind::Argument));
    if (s.not_a_number)
      return std::unexpected(QueryError::type(fmt::format("{}() requires numeric values", function)));
    return percentile_of(s.numbers,
                         s.all_integers ? std::span<const int64_t>(s.integers) : std::span<const int64_t>(),
                         p, discrete);
  }

  // Turns one finished state into its value. min, max and collect move their values out of the
  // state, so it can be called once per state.
  QueryExpected<CypherValue> call_value(CallState& s, CallKind kind, const Expr::FunctionCall& call,
                                        const Frame& first) const {
    const auto refused = [&](std::string_view function) {
      return std::unexpected(
          QueryError::type(fmt::format("{}() requires numeric values, got {}", function, *s.not_a_number)));
    };
    switch (kind) {
      case CallKind::CountRows:
      case CallKind::Count:
        return CypherValue(static_cast<int64_t>(s.count));
      case CallKind::Sum:
        if (s.not_a_number) return refused("sum");
        if (s.all_integers) return CypherValue(s.int_sum);
        return CypherValue(s.float_sum);
      case CallKind::Avg:
        if (s.count == 0) return CypherValue();
        if (s.not_a_number) return refused("avg");
        // Divides the double sum even when all values were integers, so the wrapping of int_sum
        // cannot reach an average.
        return CypherValue(s.float_sum / static_cast<double>(s.count));
      case CallKind::Min:
      case CallKind::Max:
        return s.best ? std::move(*s.best) : CypherValue();
      case CallKind::Collect:
        return CypherValue(std::move(s.collected));
      case CallKind::StDev:
      case CallKind::StDevP: {
        const bool sample = kind == CallKind::StDev;
        // The sample form divides by n - 1, so fewer than two values give 0.0 rather than a
        // division by zero.
        if (s.count == 0 || (sample && s.count < 2)) return CypherValue(0.0);
        if (s.not_a_number) return refused(sample ? "stDev" : "stDevP");
        double sum = 0.0;
        for (double x : s.numbers) sum += x;
        const double mean = sum / static_cast<double>(s.numbers.size());
        double squares = 0.0;
        for (double x : s.numbers) squares += (x - mean) * (x - mean);
        // Past the check for a non-number every counted value was also stored, so this equals
        // count.
        const size_t n = s.numbers.size();
        return CypherValue(std::sqrt(squares / static_cast<double>(sample ? n - 1 : n)));
      }
      case CallKind::PercentileCont:
        return percentile_value(s, call, false, first);
      case CallKind::PercentileDisc:
        return percentile_value(s, call, true, first);
      case CallKind::Unknown:
        break;
    }
    return std::unexpected(QueryError::semantic(fmt::format("unknown aggregate function: {}", call.name)));
  }

  QueryExpected<CypherValue> item_value(const ItemPlan& plan, ItemFold& state, const Frame& first,
                                        bool empty_group) const {
    // The list already is the slice; evaluating the item's expression would cut it a second time.
    if (state.sliced) return CypherValue(std::move(state.calls[0].collected));
    const Expr& expr = plan.item->expr;
    // An item that is just one aggregate call needs no expression evaluated around it, so its
    // value goes out directly.
    if (const auto* call = expr.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name))
      return call_value(state.calls[0], plan.kinds[0], *call, first);
    // The values must stand in the order of plan.calls, which is how eval_with_aggregates matches
    // them to the calls in the expression.
    std::vector<CypherValue> values;
    values.reserve(plan.calls.size());
    for (size_t c = 0; c < plan.calls.size(); ++c)
      values.push_back(TRY(call_value(state.calls[c], plan.kinds[c], *plan.calls[c], first)));
    return eval_with_aggregates(expr, std::move(values), empty_group ? nullptr : &first, graph, layout);
  }
};

CypherValue percentile_of(std::span<const double> v, std::span<const int64_t> integers, double p,
                          bool discrete) {
  // Positions sorted by value, so that a discrete percentile of integers
  // gives the integer itself rather than its double.
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts positions and leaves the values where they are, so order[k] indexes both v and integers.
  core::util::merge_sort(order, [&](size_t a, size_t b) { return v[a] < v[b]; });
  const size_t n = v.size();
  auto at = [&](size_t k) { return v[order[k]]; };
  if (!discrete) {
    if (n == 1 || p == 0.0) return CypherValue(at(0));
    if (p == 1.0) return CypherValue(at(n - 1));
    // For 10, 20, 30, 40 and p = 0.25, pos is 0.75, between positions 0 and 1, and the result is
    // 10 + 10 * 0.75 = 17.5. As p is below 1 here, hi stays within n - 1.
    const double pos = p * static_cast<double>(n - 1);
    const double lo = std::floor(pos);
    const double hi = std::ceil(pos);
    const double a = at(static_cast<size_t>(lo));
    const double b = at(static_cast<size_t>(hi));
    return CypherValue(a + (b - a) * (pos - lo));
  }
  size_t index = 0;
  if (p != 0.0) {
    // The smallest position that covers the share p: with 4 values and p = 0.5, ceil(2.0) - 1 = 1,
    // the second value; with p = 0.1, ceil(0.4) - 1 = 0. The clamps below keep rounding from
    // leaving the list.
    const double raw = std::ceil(p * static_cast<double>(n)) - 1.0;
    index = raw <= 0.0 ? 0 : std::min(static_cast<size_t>(raw), n - 1);
  }
  if (!integers.empty()) return CypherValue(integers[order[index]]);
  return CypherValue(at(index));
}

GroupFold::GroupFold(std::span<const ast::ProjectionItem> keys,
                     std::span<const ast::ProjectionItem> aggregations, const core::graph::GraphAccess& graph,
                     const frame::FrameLayout& layout)
    : state_(std::make_unique<State>(keys, graph, layout)) {
  for (const ast::ProjectionItem& item : aggregations) {
    ItemPlan plan{&item, aggregate_calls(item.expr), {}, nullptr};
    // Only a plain collect(x)[a..b] can drop values early. The item must hold no other aggregate:
    // collect(x)[0..count(*)] has two calls, and its bound is not known until the last row.
    // DISTINCT is left to the full collect.
    if (const auto* slice = item.expr.get_if<Expr::ListSlice>()) {
      const auto* call = slice->collection->get_if<Expr::FunctionCall>();
      if (call != nullptr && call->name == "collect" && !call->distinct && call->args.size() == 1 &&
          plan.calls.size() == 1 && plan.calls.front() == call)
        plan.slice = slice;
    }
    for (const Expr::FunctionCall* call : plan.calls) plan.kinds.push_back(call_kind(*call));
    state_->plans.push_back(std::move(plan));
  }
}

// Defined here because the header only declares State, and unique_ptr needs the complete type to
// delete it.
GroupFold::~GroupFold() = default;

// Finds or makes the row's group, then feeds the row to each item. An error part way leaves some
// states with the row and others without it, which is why the fold cannot go on after one.
QueryExpected<void> GroupFold::add(const Frame& row) {
  State& s = *state_;
  // Once per row: one row may cost much (a DISTINCT over a long list).
  TRY(check_query_deadline());
  // Stays 0 without keys, the index of the single global group.
  size_t index = 0;
  if (!s.keys.empty()) {
    // The values of the keys that are not variables; a new group evaluates
    // the others.
    std::vector<std::optional<CypherValue>> values(s.keys.size());
    std::vector<GroupKey> key_list;
    key_list.reserve(s.keys.size());
    uint64_t key_bytes = 0;
    for (size_t i = 0; i < s.keys.size(); ++i) {
      // A row shorter than the layout reads as null in the slots it lacks.
      if (const std::optional<size_t> slot = s.key_slots[i]) {
        static const frame::FrameValue kNull;
        key_list.push_back(s.short_keys.of_cell(*slot < row.size() ? row[*slot] : kNull, key_bytes));
        continue;
      }
      values[i] = TRY(s.eval(s.keys[i].expr, row));
      key_list.push_back(s.short_keys.of_value(*values[i], key_bytes));
    }
    // Texts numbered are kept whether or not the group is new.
    TRY(s.steps.add_bytes(key_bytes));
    // The list compares key by key in the order of the grouping items, so rows share a group only
    // if all their keys match.
    if (auto it = s.table.find(key_list); it != s.table.end()) {
      index = it->second;
    } else {
      std::vector<CypherValue> key_values;
      key_values.reserve(s.keys.size());
      for (size_t i = 0; i < s.keys.size(); ++i)
        key_values.push_back(values[i] ? std::move(*values[i]) : TRY(s.eval(s.keys[i].expr, row)));
      uint64_t group_key_bytes = 0;
      for (const GroupKey& k : key_list) group_key_bytes += sizeof(GroupKey) + k.text.size();
      TRY(s.steps.add_bytes(group_key_bytes));
      index = TRY(s.new_group(std::move(key_values), row));
      // Entered after new_group succeeds, so the table never points at a group that was not made.
      s.table.emplace(std::move(key_list), index);
    }
  } else if (s.groups.empty()) {
    TRY(s.new_group({}, row));
  }
  // Taken only now, since new_group may have reallocated groups.
  OneGroup& group = s.groups[index];
  for (size_t i = 0; i < s.plans.size(); ++i) {
    const ItemPlan& plan = s.plans[i];
    ItemFold& state = group.items[i];
    if (state.sliced) {
      TRY(s.fold_slice(state, plan.calls[0]->args[0], row));
      continue;
    }
    for (size_t c = 0; c < plan.calls.size(); ++c)
      TRY(s.fold_call(state.calls[c], plan.kinds[c], *plan.calls[c], row));
  }
  return {};
}

// Builds the output from the states and empties them on the way. An error in any group's item
// gives up the whole result, including rows already built.
QueryExpected<std::vector<Frame>> GroupFold::finish() {
  State& s = *state_;
  TRY(s.steps.flush());
  bool empty_global = false;
  // With keys and no rows, groups stays empty and so does the result.
  if (s.groups.empty() && s.keys.empty()) {
    TRY(s.new_group({}, s.nulls));
    empty_global = true;
  }
  // These are output slots, found by column name, unlike State::key_slots, which says where a key
  // variable is read from. For a key n AS m the two differ.
  std::vector<std::optional<size_t>> key_slots;
  for (const ast::ProjectionItem& key : s.keys) key_slots.push_back(item_slot(s.layout, key));
  std::vector<std::optional<size_t>> item_slots;
  for (const ItemPlan& plan : s.plans) item_slots.push_back(item_slot(s.layout, *plan.item));

  std::vector<Frame> out;
  out.reserve(s.groups.size());
  for (OneGroup& group : s.groups) {
    Frame result = frame::take_row_sized(s.layout.width());
    for (size_t i = 0; i < key_slots.size(); ++i)
      if (key_slots[i] && *key_slots[i] < result.size())
        result[*key_slots[i]] = frame::FrameValue::from_value(std::move(group.key_values[i]));
    for (size_t i = 0; i < s.plans.size(); ++i) {
      // Evaluated even if the item has no slot, so its errors are still answered.
      CypherValue value = TRY(s.item_value(s.plans[i], group.items[i], group.first, empty_global));
      if (item_slots[i] && *item_slots[i] < result.size())
        result[*item_slots[i]] = frame::FrameValue::from_value(std::move(value));
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace cypher::operators::aggregate
