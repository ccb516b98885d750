#include "cypher/operators/aggregate/aggregate_rows.h"

#include <algorithm>
#include <cmath>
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
#include "cypher/operators/group_key.h"
#include "cypher/operators/operator.h"
#include "cypher/semantic/expression_facts.h"
#include "cypher/value_order.h"

namespace cypher::operators::aggregate {

namespace {

using ast::Expr;
using core::graph::GraphAccess;
using frame::Frame;
using frame::FrameLayout;
using Group = std::span<const Frame* const>;
using Kind = CypherValue::Kind;

struct KeyListHash {
  size_t operator()(const std::vector<GroupKey>& keys) const {
    uint64_t h = keys.size();
    for (const GroupKey& k : keys) h = (h ^ hash_group_key(k)) * 0x9e3779b97f4a7c15ULL;
    return h;
  }
};
struct KeyHash {
  size_t operator()(const GroupKey& key) const { return hash_group_key(key); }
};
using KeySet = boost::unordered_flat_set<GroupKey, KeyHash>;

QueryError type_error(std::string message) { return QueryError::type(std::move(message)); }

bool is_number(const CypherValue& v) { return v.kind() == Kind::Integer || v.kind() == Kind::Float; }
double as_double(const CypherValue& v) {
  return v.kind() == Kind::Integer ? static_cast<double>(v.as_int()) : v.as_float();
}

// The values the numeric aggregates read, or the type error of the first
// value that is not a number.
QueryExpected<std::vector<double>> numbers(const std::vector<CypherValue>& values,
                                           std::string_view function) {
  std::vector<double> out;
  out.reserve(values.size());
  for (const CypherValue& v : values) {
    if (!is_number(v))
      return std::unexpected(
          type_error(fmt::format("{}() requires numeric values, got {}", function, v.type_name())));
    out.push_back(as_double(v));
  }
  return out;
}

QueryExpected<CypherValue> percentile(std::string_view function, bool discrete, std::span<const Expr> args,
                                      const std::vector<CypherValue>& values, Group group,
                                      const GraphAccess& graph, const FrameLayout& layout) {
  if (values.empty()) return CypherValue();
  if (args.size() < 2)
    return std::unexpected(type_error(fmt::format("{}() requires two arguments", function)));
  const Frame empty;
  const CypherValue p_value = TRY(eval::eval_expr(args[1], group.empty() ? empty : *group[0], graph, layout));
  if (!is_number(p_value))
    return std::unexpected(type_error(fmt::format("{}() requires a numeric percentile", function)));
  const double p = as_double(p_value);
  if (!(p >= 0.0 && p <= 1.0))
    return std::unexpected(
        QueryError::semantic(fmt::format("{}() percentile must be between 0.0 and 1.0", function))
            .with_kind(QueryError::Kind::Argument));
  std::vector<double> v;
  bool all_integers = true;
  for (const CypherValue& x : values) {
    if (!is_number(x))
      return std::unexpected(type_error(fmt::format("{}() requires numeric values", function)));
    all_integers = all_integers && x.kind() == Kind::Integer;
    v.push_back(as_double(x));
  }
  // Positions sorted by value, so that a discrete percentile of integers
  // gives the integer itself rather than its double.
  std::vector<size_t> order(v.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  core::util::merge_sort(order, [&](size_t a, size_t b) { return v[a] < v[b]; });
  const size_t n = v.size();
  auto at = [&](size_t k) { return v[order[k]]; };
  if (!discrete) {
    if (n == 1 || p == 0.0) return CypherValue(at(0));
    if (p == 1.0) return CypherValue(at(n - 1));
    const double pos = p * static_cast<double>(n - 1);
    const double lo = std::floor(pos);
    const double hi = std::ceil(pos);
    const double a = at(static_cast<size_t>(lo));
    const double b = at(static_cast<size_t>(hi));
    return CypherValue(a + (b - a) * (pos - lo));
  }
  size_t index = 0;
  if (p != 0.0) {
    const double raw = std::ceil(p * static_cast<double>(n)) - 1.0;
    index = raw <= 0.0 ? 0 : std::min(static_cast<size_t>(raw), n - 1);
  }
  if (all_integers) return values[order[index]];
  return CypherValue(at(index));
}

// Rewrites `e` in place: each aggregate call it reaches becomes a variable
// bound in `bindings` to the call's value over the group.
QueryExpected<void> extract_aggregates(Expr& e, Group group, const GraphAccess& graph,
                                       const FrameLayout& layout, uint64_t& counter, ValueMap& bindings) {
  if (const auto* call = e.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name)) {
    std::string name = fmt::format("__agg_{}", counter++);
    CypherValue value = TRY(evaluate_aggregate(call->name, call->distinct, call->args, group, graph, layout));
    bindings.insert_or_assign(name, std::move(value));
    e = Expr::Variable{std::move(name)};
    return {};
  }
  // Kinds whose insides are evaluated on their own terms.
  if (e.is<Expr::Literal>() || e.is<Expr::Variable>() || e.is<Expr::Parameter>() ||
      e.is<Expr::ExistentialSubquery>() || e.is<Expr::FullExistentialSubquery>() ||
      e.is<Expr::PatternPredicate>() || e.is<Expr::CountSubquery>() || e.is<Expr::PatternComprehension>() ||
      e.is<Expr::Reduce>() || e.is<Expr::MapProjection>())
    return {};
  QueryExpected<void> result;
  ast::for_each_child(e, [&](Expr& child) {
    if (result) result = extract_aggregates(child, group, graph, layout, counter, bindings);
  });
  return result;
}

// Whether an aggregate call appears anywhere in `e` that the walk reaches.
bool has_aggregate_call(const Expr& e) {
  if (const auto* call = e.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name))
    return true;
  bool found = false;
  ast::for_each_child(e, [&](const Expr& child) { found = found || has_aggregate_call(child); });
  return found;
}

// collect(x)[a..b] without collecting more of x than the slice keeps: the
// walk over the group's rows keeps the non-null values from position a up
// to b and stops there. None where the general path must answer: other
// shapes, aggregates in the bounds, a bound that fails, is null or is a
// negative integer. Rows past the slice are still evaluated (their values
// dropped) unless x cannot fail, so an error only a later row raises is
// reported as collecting the whole list would.
std::optional<QueryExpected<CypherValue>> collect_slice(const Expr& expr, Group group,
                                                        const GraphAccess& graph, const FrameLayout& layout) {
  const auto* slice = expr.get_if<Expr::ListSlice>();
  if (slice == nullptr) return std::nullopt;
  const auto* call = slice->collection->get_if<Expr::FunctionCall>();
  if (call == nullptr || call->name != "collect" || call->distinct || call->args.size() != 1)
    return std::nullopt;
  const Frame nulls = frame::take_row_sized(layout.width());
  const Frame& first = group.empty() ? nulls : *group[0];
  // A bound's position, or none when it leaves the answer to the general path.
  auto bound = [&](const std::optional<ast::Box<Expr>>& e, uint64_t absent) -> std::optional<uint64_t> {
    if (!e) return absent;
    if (has_aggregate_call(**e)) return std::nullopt;
    const QueryExpected<CypherValue> v = eval::eval_expr(**e, first, graph, layout);
    if (!v || v->is_null()) return std::nullopt;
    if (v->kind() != Kind::Integer) return absent;
    if (v->as_int() < 0) return std::nullopt;
    return static_cast<uint64_t>(v->as_int());
  };
  const std::optional<uint64_t> from = bound(slice->from, 0);
  if (!from) return std::nullopt;
  const std::optional<uint64_t> to = bound(slice->to, UINT64_MAX);
  if (!to) return std::nullopt;

  const Expr& arg = call->args[0];
  const bool cannot_fail = arg.is<Expr::Variable>() || arg.is<Expr::Literal>() || arg.is<Expr::Parameter>();
  CypherList kept;
  kept.reserve(static_cast<size_t>(std::min<uint64_t>({*to, group.size(), 4096})));
  uint64_t seen = 0;  // non-null values so far
  bool complete = *to <= *from;
  for (size_t i = 0; i < group.size(); ++i) {
    if (i % kDeadlineInterval == kDeadlineInterval - 1) {
      if (auto ok = check_query_deadline(); !ok) return std::unexpected(std::move(ok.error()));
    }
    QueryExpected<CypherValue> v = eval::eval_expr(arg, *group[i], graph, layout);
    if (!v) return std::unexpected(std::move(v.error()));
    if (complete || v->is_null()) {
      if (complete && cannot_fail) break;
      continue;
    }
    if (seen++ >= *from) kept.push_back(std::move(*v));
    complete = seen >= *to;
  }
  return CypherValue(std::move(kept));
}

QueryExpected<CypherValue> item_value(const Expr& expr, Group group, const GraphAccess& graph,
                                      const FrameLayout& layout) {
  if (const auto* call = expr.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name))
    return evaluate_aggregate(call->name, call->distinct, call->args, group, graph, layout);
  if (std::optional<QueryExpected<CypherValue>> sliced = collect_slice(expr, group, graph, layout))
    return std::move(*sliced);
  return eval_group_expr(expr, group, graph, layout);
}

void store(Frame& row, const FrameLayout& layout, const ast::ProjectionItem& item, CypherValue value) {
  if (auto slot = layout.slot_of(ast::projection_column_name(item)); slot && *slot < row.size())
    row[*slot] = frame::FrameValue::from_value(std::move(value));
}

}  // namespace

QueryExpected<CypherValue> evaluate_aggregate(std::string_view name, bool distinct,
                                              std::span<const Expr> args, Group group,
                                              const GraphAccess& graph, const FrameLayout& layout) {
  if (name == "count" && distinct && !args.empty()) {
    KeySet keys;
    for (size_t i = 0; i < group.size(); ++i) {
      const Frame* row = group[i];
      if (i % kDeadlineInterval == kDeadlineInterval - 1) TRY(check_query_deadline());
      CypherValue v = TRY(eval::eval_expr(args[0], *row, graph, layout));
      if (!v.is_null()) keys.insert(group_key_of(v));
    }
    return CypherValue(static_cast<int64_t>(keys.size()));
  }
  if (args.empty()) return CypherValue(static_cast<int64_t>(group.size()));

  std::vector<CypherValue> values;
  values.reserve(group.size());
  for (const Frame* row : group) {
    if (values.size() % kDeadlineInterval == kDeadlineInterval - 1) TRY(check_query_deadline());
    values.push_back(TRY(eval::eval_expr(args[0], *row, graph, layout)));
  }
  if (distinct) {
    KeySet seen;
    std::vector<CypherValue> kept;
    for (CypherValue& v : values)
      if (seen.insert(group_key_of(v)).second) kept.push_back(std::move(v));
    values = std::move(kept);
  }
  std::erase_if(values, [](const CypherValue& v) { return v.is_null(); });

  if (name == "count") return CypherValue(static_cast<int64_t>(values.size()));
  if (name == "sum") {
    int64_t int_sum = 0;
    bool all_integers = true;
    for (const CypherValue& v : values) {
      if (!is_number(v))
        return std::unexpected(
            type_error(fmt::format("sum() requires numeric values, got {}", v.type_name())));
      if (v.kind() == Kind::Integer)
        int_sum = core::util::wrapping_add(int_sum, v.as_int());
      else
        all_integers = false;
    }
    if (all_integers) return CypherValue(int_sum);
    double sum = 0.0;
    for (const CypherValue& v : values) sum += as_double(v);
    return CypherValue(sum);
  }
  if (name == "avg") {
    if (values.empty()) return CypherValue();
    const std::vector<double> v = TRY(numbers(values, "avg"));
    double sum = 0.0;
    for (double x : v) sum += x;
    return CypherValue(sum / static_cast<double>(v.size()));
  }
  if (name == "min" || name == "max") {
    if (values.empty()) return CypherValue();
    const bool min = name == "min";
    size_t best = 0;
    for (size_t i = 1; i < values.size(); ++i) {
      const auto c = order_cmp(values[i], values[best]);
      if (min ? c < 0 : c > 0) best = i;
    }
    return std::move(values[best]);
  }
  if (name == "collect") return CypherValue(CypherList(std::move(values)));
  if (name == "stdev" || name == "stdevp") {
    const bool sample = name == "stdev";
    if (values.empty() || (sample && values.size() < 2)) return CypherValue(0.0);
    const std::vector<double> v = TRY(numbers(values, sample ? "stDev" : "stDevP"));
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double squares = 0.0;
    for (double x : v) squares += (x - mean) * (x - mean);
    return CypherValue(std::sqrt(squares / static_cast<double>(sample ? v.size() - 1 : v.size())));
  }
  if (name == "percentilecont")
    return percentile("percentileCont", false, args, values, group, graph, layout);
  if (name == "percentiledisc") return percentile("percentileDisc", true, args, values, group, graph, layout);
  return std::unexpected(QueryError::semantic(fmt::format("unknown aggregate function: {}", name)));
}

QueryExpected<CypherValue> eval_group_expr(const Expr& expr, Group group, const GraphAccess& graph,
                                           const FrameLayout& layout) {
  Expr rewritten = expr;
  uint64_t counter = 0;
  ValueMap bindings;
  TRY(extract_aggregates(rewritten, group, graph, layout, counter, bindings));
  if (counter == 0) {
    if (group.empty()) return CypherValue();
    return eval::eval_expr(rewritten, *group[0], graph, layout);
  }
  ValueMap row;
  if (!group.empty()) row = frame::frame_to_map(group[0]->cells(), layout.names());
  for (auto& [name, value] : bindings) row.insert_or_assign(name, std::move(value));
  FrameLayout extended = FrameLayout::from_map(row);
  extended.add_expr_variables(rewritten);
  const Frame frame_row = frame::frame_from_map(row, extended);
  return eval::eval_expr(rewritten, frame_row, graph, extended);
}

QueryExpected<std::vector<Frame>> aggregate_rows(const std::vector<Frame>& rows,
                                                 std::span<const ast::ProjectionItem> keys,
                                                 std::span<const ast::ProjectionItem> aggregations,
                                                 const GraphAccess& graph, const FrameLayout& layout) {
  struct GroupRows {
    std::vector<CypherValue> key_values;
    std::vector<const Frame*> rows;
  };
  std::vector<GroupRows> groups;
  boost::unordered_flat_map<std::vector<GroupKey>, size_t, KeyListHash> table;
  for (size_t r = 0; r < rows.size(); ++r) {
    const Frame& row = rows[r];
    if (r % kDeadlineInterval == kDeadlineInterval - 1) TRY(check_query_deadline());
    std::vector<CypherValue> values;
    std::vector<GroupKey> key_list;
    values.reserve(keys.size());
    key_list.reserve(keys.size());
    for (const ast::ProjectionItem& key : keys) {
      values.push_back(TRY(eval::eval_expr(key.expr, row, graph, layout)));
      key_list.push_back(group_key_of(values.back()));
    }
    auto [it, added] = table.try_emplace(std::move(key_list), groups.size());
    if (added) groups.push_back(GroupRows{std::move(values), {}});
    groups[it->second].rows.push_back(&row);
  }
  if (groups.empty() && keys.empty()) groups.push_back(GroupRows{});

  std::vector<Frame> out;
  out.reserve(groups.size());
  for (GroupRows& group : groups) {
    Frame result = frame::take_row_sized(layout.width());
    for (size_t i = 0; i < keys.size(); ++i) store(result, layout, keys[i], std::move(group.key_values[i]));
    for (const ast::ProjectionItem& item : aggregations)
      store(result, layout, item, TRY(item_value(item.expr, group.rows, graph, layout)));
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace cypher::operators::aggregate
