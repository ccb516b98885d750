/*
 * Computes aggregate functions over groups of rows, and expressions with aggregate calls inside
 * them. For one group, eval_group_expr lists the calls, evaluates each over the rows, and hands
 * the values to eval_with_aggregates, which replaces the calls in a copy of the expression with
 * variables and evaluates that copy on the group's first row. Listing and replacing must visit the
 * same calls in the same order, since values are matched by position alone. Whole row sets go
 * through GroupFold instead.
 */
#include "cypher/operators/aggregate/aggregate_rows.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/checked.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/ast/walk.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/aggregate/group_fold.h"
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

struct KeyHash {
  size_t operator()(const GroupKey& key) const { return hash_group_key(key); }
};
using KeySet = boost::unordered_flat_set<GroupKey, KeyHash>;

QueryError type_error(std::string message) { return QueryError::type(std::move(message)); }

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

// Expects `values` with nulls already removed. An empty list answers null before the arguments are
// looked at, so a bad percentile goes unreported then.
QueryExpected<CypherValue> percentile(std::string_view function, bool discrete, std::span<const Expr> args,
                                      const std::vector<CypherValue>& values, Group group,
                                      const GraphAccess& graph, const FrameLayout& layout) {
  if (values.empty()) return CypherValue();
  if (args.size() < 2)
    return std::unexpected(type_error(fmt::format("{}() requires two arguments", function)));
  const Frame empty;
  // The percentile is evaluated once, on the group's first row, so an expression that varies by
  // row takes that row's value.
  const CypherValue p_value = TRY(eval::eval_expr(args[1], group.empty() ? empty : *group[0], graph, layout));
  if (!is_number(p_value))
    return std::unexpected(type_error(fmt::format("{}() requires a numeric percentile", function)));
  const double p = as_double(p_value);
  // Written as a negation so that NaN, which fails both comparisons, is rejected too.
  if (!(p >= 0.0 && p <= 1.0))
    return std::unexpected(
        QueryError::semantic(fmt::format("{}() percentile must be between 0.0 and 1.0", function))
            .with_kind(QueryError::Kind::Argument));
  std::vector<double> v;
  std::vector<int64_t> integers;
  bool all_integers = true;
  for (const CypherValue& x : values) {
    if (!is_number(x))
      return std::unexpected(type_error(fmt::format("{}() requires numeric values", function)));
    // The first non-integer ends the filling of `integers`, and the partial list is then replaced
    // by an empty span: 1, 2.5, 3 leaves only 1 in it, and it is not used.
    all_integers = all_integers && x.kind() == Kind::Integer;
    if (all_integers) integers.push_back(x.as_int());
    v.push_back(as_double(x));
  }
  return percentile_of(v, all_integers ? std::span<const int64_t>(integers) : std::span<const int64_t>(), p,
                       discrete);
}

// Kinds whose insides are evaluated on their own terms: aggregate calls
// inside them are not the group's.
bool evaluated_on_own_terms(const Expr& e) {
  return e.is<Expr::Literal>() || e.is<Expr::Variable>() || e.is<Expr::Parameter>() ||
         ast::reads_the_graph_itself(e) || e.is<Expr::Reduce>() || e.is<Expr::MapProjection>();
}

// Appends the calls in visit order. The walk does not enter an aggregate's own arguments, so a
// call nested there is not listed separately.
void list_aggregate_calls(const Expr& e, std::vector<const Expr::FunctionCall*>& out) {
  if (const auto* call = e.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name)) {
    out.push_back(call);
    return;
  }
  if (evaluated_on_own_terms(e)) return;
  ast::for_each_child(e, [&](const Expr& child) { list_aggregate_calls(child, out); });
}

// Rewrites `e` in place: each aggregate call it reaches becomes a variable
// bound in `bindings` to the next of `values`.
void bind_aggregates(Expr& e, std::vector<CypherValue>& values, size_t& next, ValueMap& bindings) {
  // The tests and the order of descent must stay in step with list_aggregate_calls; a call found
  // by only one of the two would shift every later value to the wrong variable or run past the end
  // of `values`.
  if (const auto* call = e.get_if<Expr::FunctionCall>(); call && semantic::is_aggregate_name(call->name)) {
    std::string name = fmt::format("__agg_{}", next);
    // The name is formatted before `next` advances, so value 0 is bound as __agg_0.
    bindings.insert_or_assign(name, std::move(values[next++]));
    e = Expr::Variable{std::move(name)};
    return;
  }
  if (evaluated_on_own_terms(e)) return;
  ast::for_each_child(e, [&](Expr& child) { bind_aggregates(child, values, next, bindings); });
}

}  // namespace

// `name` is matched against lower-case spellings, so callers must pass it that way. Values are
// collected in row order, then reduced to distinct ones if asked, then stripped of nulls; the
// functions below rely on that state.
QueryExpected<CypherValue> evaluate_aggregate(std::string_view name, bool distinct,
                                              std::span<const Expr> args, Group group,
                                              const GraphAccess& graph, const FrameLayout& layout) {
  // A distinct count needs only the keys, so the values themselves are not kept.
  if (name == "count" && distinct && !args.empty()) {
    KeySet keys;
    for (size_t i = 0; i < group.size(); ++i) {
      const Frame* row = group[i];
      // The deadline is checked on the last row of each interval, so a group shorter than
      // kDeadlineInterval does no check here.
      if (i % kDeadlineInterval == kDeadlineInterval - 1) TRY(check_query_deadline());
      CypherValue v = TRY(eval::eval_expr(args[0], *row, graph, layout));
      if (!v.is_null()) keys.insert(group_key_of(v));
    }
    return CypherValue(static_cast<int64_t>(keys.size()));
  }
  // Without an argument there is nothing to evaluate or to drop as null, so the answer is the
  // number of rows.
  if (args.empty()) return CypherValue(static_cast<int64_t>(group.size()));

  std::vector<CypherValue> values;
  values.reserve(group.size());
  for (const Frame* row : group) {
    // One value is pushed for each row, nulls included, so the size doubles as the row index.
    if (values.size() % kDeadlineInterval == kDeadlineInterval - 1) TRY(check_query_deadline());
    values.push_back(TRY(eval::eval_expr(args[0], *row, graph, layout)));
  }
  if (distinct) {
    KeySet seen;
    std::vector<CypherValue> kept;
    // The first of equal values survives and the order is kept: 3, 1, 3 becomes 3, 1, which is the
    // order collect returns.
    for (CypherValue& v : values)
      if (seen.insert(group_key_of(v)).second) kept.push_back(std::move(v));
    values = std::move(kept);
  }
  // Removing nulls here keeps them out of counts and divisors: the average of 2, null, 4 is 6 / 2
  // = 3.
  std::erase_if(values, [](const CypherValue& v) { return v.is_null(); });

  if (name == "count") return CypherValue(static_cast<int64_t>(values.size()));
  if (name == "sum") {
    int64_t int_sum = 0;
    bool all_integers = true;
    for (const CypherValue& v : values) {
      if (!is_number(v))
        return std::unexpected(
            type_error(fmt::format("sum() requires numeric values, got {}", v.type_name())));
      // Wrapping addition gives the exact total whenever that total fits, even if a partial sum
      // left the 64-bit range on the way.
      if (v.kind() == Kind::Integer)
        int_sum = core::util::wrapping_add(int_sum, v.as_int());
      else
        all_integers = false;
    }
    // With no values the flag is still true, so an empty sum is the integer 0 and not null.
    if (all_integers) return CypherValue(int_sum);
    // One float is enough to discard the integer sum and add everything again as doubles: 1, 2,
    // 0.5 gives 3.5.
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
      // The comparison is strict, so the earliest of equally ranked values wins.
      if (min ? c < 0 : c > 0) best = i;
    }
    return std::move(values[best]);
  }
  if (name == "collect") return CypherValue(CypherList(std::move(values)));
  if (name == "stdev" || name == "stdevp") {
    const bool sample = name == "stdev";
    // The sample form divides by n - 1, which would be zero for a single value.
    if (values.empty() || (sample && values.size() < 2)) return CypherValue(0.0);
    const std::vector<double> v = TRY(numbers(values, sample ? "stDev" : "stDevP"));
    double sum = 0.0;
    for (double x : v) sum += x;
    const double mean = sum / static_cast<double>(v.size());
    double squares = 0.0;
    for (double x : v) squares += (x - mean) * (x - mean);
    // For 2 and 4 the mean is 3 and the squares add up to 2: the sample form gives the root of 2 /
    // 1, the other the root of 2 / 2, which is 1.
    return CypherValue(std::sqrt(squares / static_cast<double>(sample ? v.size() - 1 : v.size())));
  }
  if (name == "percentilecont")
    return percentile("percentileCont", false, args, values, group, graph, layout);
  if (name == "percentiledisc") return percentile("percentileDisc", true, args, values, group, graph, layout);
  return std::unexpected(QueryError::semantic(fmt::format("unknown aggregate function: {}", name)));
}

// The pointers lead into `expr`, which must outlive them and stay unmodified while they are used.
std::vector<const Expr::FunctionCall*> aggregate_calls(const Expr& expr) {
  std::vector<const Expr::FunctionCall*> calls;
  list_aggregate_calls(expr, calls);
  return calls;
}

// `values` must hold one result for each call of aggregate_calls(expr), in that order. With sum(x)
// + 1 and the value 5, the expression evaluated is __agg_0 + 1, which gives 6.
QueryExpected<CypherValue> eval_with_aggregates(const Expr& expr, std::vector<CypherValue> values,
                                                const Frame* first, const GraphAccess& graph,
                                                const FrameLayout& layout) {
  // No values means no aggregate calls, so the expression runs unchanged on the first row, or
  // answers null when the group has none.
  if (values.empty()) {
    if (first == nullptr) return CypherValue();
    return eval::eval_expr(expr, *first, graph, layout);
  }
  Expr rewritten = expr;
  size_t next = 0;
  ValueMap bindings;
  bind_aggregates(rewritten, values, next, bindings);
  ValueMap row;
  if (first != nullptr) row = frame::frame_to_map(first->cells(), layout.names());
  // Bindings go in after the row's own columns and replace a column of the same name, so an
  // aggregate's value cannot be hidden by one.
  for (auto& [name, value] : bindings) row.insert_or_assign(name, std::move(value));
  FrameLayout extended = FrameLayout::from_map(row);
  // The layout has to be complete before the frame is built from it, and the same layout must
  // serve the evaluation.
  extended.add_expr_variables(rewritten);
  const Frame frame_row = frame::frame_from_map(row, extended);
  return eval::eval_expr(rewritten, frame_row, graph, extended);
}

// An empty group still evaluates its aggregates: count(x) + 1 binds 0 and gives 1, with no row
// columns available. The first aggregate that fails ends the evaluation with its error.
QueryExpected<CypherValue> eval_group_expr(const Expr& expr, Group group, const GraphAccess& graph,
                                           const FrameLayout& layout) {
  std::vector<CypherValue> values;
  for (const Expr::FunctionCall* call : aggregate_calls(expr))
    values.push_back(TRY(evaluate_aggregate(call->name, call->distinct, call->args, group, graph, layout)));
  return eval_with_aggregates(expr, std::move(values), group.empty() ? nullptr : group[0], graph, layout);
}

// The first row that fails ends the fold, and no groups are returned; results exist only once
// finish has run after the last row.
QueryExpected<std::vector<Frame>> aggregate_rows(const std::vector<Frame>& rows,
                                                 std::span<const ast::ProjectionItem> keys,
                                                 std::span<const ast::ProjectionItem> aggregations,
                                                 const GraphAccess& graph, const FrameLayout& layout) {
  GroupFold fold(keys, aggregations, graph, layout);
  for (const Frame& row : rows) TRY(fold.add(row));
  return fold.finish();
}

}  // namespace cypher::operators::aggregate
