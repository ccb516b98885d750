/*
 * Evaluates a logical plan into rows of name-to-value maps, holding each step's whole result in
 * memory before the next step begins. run_plan_rows follows the single inputs down to the step
 * that starts the rows, lets start_rows build them from the caller's row, then climbs back up
 * through apply. Products, joins and optional matches call run_plan_rows again for their inner
 * plans, seeded with a row already found, so outer bindings reach them. Steps that need the
 * evaluator or the operator code turn maps into frames, and the layout must have its slots
 * declared before a row is converted. A failing step ends the run with its error.
 */
#include "cypher/row_interpreter/run_plan_rows.h"

#include <algorithm>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/ast/canonical_text.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/eval/plan_rows.h"
#include "cypher/eval/row_helpers.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/operators/aggregate/aggregate_rows.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/group_key.h"
#include "cypher/operators/load_csv/csv_reader.h"
#include "cypher/operators/operator.h"
#include "cypher/operators/path/shortest_path.h"
#include "cypher/operators/path/weighted_shortest_path.h"
#include "cypher/operators/sort_rows.h"
#include "cypher/row_interpreter/pattern_rows.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::row_interpreter {

namespace {

using ast::Expr;
using core::graph::GraphAccess;
using frame::FrameLayout;
using planner::LogicalPlan;
using Kind = CypherValue::Kind;

// A predicate's value drops the row only when it is null or false.
bool keeps(const CypherValue& v) { return !v.is_null() && !(v.kind() == Kind::Bool && !v.as_bool()); }

// The caller must already have added the expression's variables to `layout`. A new frame is built
// on each call, so evaluating several expressions over one row is cheaper with a shared frame, as
// project does.
QueryExpected<CypherValue> eval_on(const Expr& expr, const ValueMap& row, const GraphAccess& graph,
                                   const FrameLayout& layout) {
  const frame::Frame f = frame::frame_from_map(row, layout);
  return eval::eval_expr(expr, f, graph, layout);
}

// An empty input returns before the predicate is looked at. The layout is gathered from all the
// rows, not the first alone, because rows after an optional match can bind different names.
QueryExpected<Rows> filter(Rows in, const Expr& predicate, const GraphAccess& graph) {
  if (in.empty()) return in;
  FrameLayout layout = layout_from_rows(in);
  layout.add_expr_variables(predicate);
  Rows out;
  // Timed by the rows tested, not the rows kept: a predicate that drops
  // every row is as long a loop.
  frame::DeadlineMeter meter;
  for (ValueMap& row : in) {
    TRY(meter.step());
    // The row is moved only after the predicate has read it. A predicate that gives 0 or a string
    // keeps the row, since keeps drops only null and false.
    if (keeps(TRY(eval_on(predicate, row, graph, layout)))) out.push_back(std::move(row));
  }
  return out;
}

// Works in one of three ways: without items the rows pass through whole, with plain variables as
// items the values are copied by name, and otherwise each item is evaluated. DISTINCT comes last,
// so it compares the projected columns of the rows the WHERE kept.
QueryExpected<Rows> project(Rows in, const LogicalPlan::Projection& p, const GraphAccess& graph) {
  Rows out;
  if (p.items.empty()) {
    out = p.filter ? TRY(filter(std::move(in), *p.filter, graph)) : std::move(in);
  } else if (!p.filter && std::all_of(p.items.begin(), p.items.end(), [](const ast::ProjectionItem& item) {
               return item.expr.is<Expr::Variable>();
             })) {
    // Plain variables need neither a frame nor the evaluator. A name the row lacks becomes a null
    // column rather than a missing one, and when two items share a column name the later one wins.
    for (const ValueMap& row : in) {
      ValueMap projected;
      for (const ast::ProjectionItem& item : p.items) {
        auto it = row.find(item.expr.get_if<Expr::Variable>()->name);
        projected.insert_or_assign(ast::projection_column_name(item),
                                   it == row.end() ? CypherValue() : it->second);
      }
      out.push_back(std::move(projected));
    }
  } else if (!in.empty()) {
    // Names that only later rows bind are not visible to the expressions.
    FrameLayout layout = FrameLayout::from_map(in.front());
    for (const ast::ProjectionItem& item : p.items) layout.add_expr_variables(item.expr);
    if (p.filter) layout.add_expr_variables(*p.filter);
    frame::DeadlineMeter meter;  // by the rows projected: a WHERE may keep none
    for (const ValueMap& row : in) {
      TRY(meter.step());
      // One frame serves every item of the row. Items read the input row and never each other's
      // columns, because results go into `projected` and not back into the frame.
      const frame::Frame f = frame::frame_from_map(row, layout);
      ValueMap projected;
      for (const ast::ProjectionItem& item : p.items)
        projected.insert_or_assign(ast::projection_column_name(item),
                                   TRY(eval::eval_expr(item.expr, f, graph, layout)));
      if (p.filter) {
        // The WHERE of a WITH sees the input's variables and the columns.
        ValueMap combined = row;
        // Columns overwrite input variables of the same name. For the row {a: 1} and WITH a + 1 AS
        // a WHERE a > 1, `combined` holds a = 2, so the row is kept.
        for (const auto& [name, value] : projected) combined.insert_or_assign(name, value);
        if (!keeps(TRY(eval::eval_on_map(*p.filter, combined, graph)))) continue;
      }
      out.push_back(std::move(projected));
    }
  }
  if (p.distinct) return distinct_rows(std::move(out));
  return out;
}

// The expression is evaluated once per input row, against a layout made for that row. A list [1,
// 2] gives two rows, a single value such as 5 gives one row, and null or an empty list gives none,
// which drops the input row.
QueryExpected<Rows> unwind(const Rows& in, const LogicalPlan::Unwind& u, const GraphAccess& graph) {
  Rows out;
  for (const ValueMap& row : in) {
    FrameLayout layout = FrameLayout::from_map(row);
    layout.add_expr_variables(u.expr);
    CypherValue v = TRY(eval_on(u.expr, row, graph, layout));
    if (v.is_null()) continue;
    if (v.kind() != Kind::List) {
      ValueMap r = row;
      r.insert_or_assign(u.alias, std::move(v));
      out.push_back(std::move(r));
      continue;
    }
    for (CypherValue& element : v.mutable_list()) {
      // The count runs over the output of all input rows, so many short lists reach the deadline
      // check just as one long list does.
      if (out.size() % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
        TRY(operators::check_query_deadline());
      ValueMap r = row;
      // An existing binding named like the alias is replaced in the copy; the input row itself
      // stays unchanged for the next element.
      r.insert_or_assign(u.alias, std::move(element));
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The variable v of an item v.key, or null for any other expression.
const std::string* property_owner(const Expr& e) {
  const auto* p = e.get_if<Expr::Property>();
  if (p == nullptr) return nullptr;
  // Only a property taken directly from a variable qualifies. In a.b.c the object of .c is itself
  // a property, so the result is null and sort sends that item through the evaluator.
  const auto* v = p->object->get_if<Expr::Variable>();
  return v ? &v->name : nullptr;
}

// The key of a v.key item for one row, read straight from v's value.
CypherValue property_key(const ValueMap& row, const std::string& owner, const std::string& key,
                         const GraphAccess& graph) {
  auto it = row.find(owner);
  if (it == row.end()) return CypherValue();
  const CypherValue& v = it->second;
  auto stored = [](const core::PropertyMap& props, const std::string& k) {
    const core::PropertyValue* p = props.find(k);
    return p ? stored_values::from_property(*p) : CypherValue();
  };
  // A failed storage read and an absent property both become null here, so a sort key read this
  // way never reports an error.
  auto read = [](const core::StorageResult<std::optional<core::PropertyValue>>& r) {
    return r && *r ? stored_values::from_property(**r) : CypherValue();
  };
  // Maps, whole nodes and whole relationships carry their values with them, while the two
  // reference kinds must ask the graph. A value of another kind has no keys to read and gives
  // null.
  switch (v.kind()) {
    case Kind::Map: {
      const CypherValue* entry = v.as_map().find(key);
      return entry ? *entry : CypherValue();
    }
    case Kind::Node:
      return stored(v.as_node().properties, key);
    case Kind::Edge:
      return stored(v.as_edge().properties, key);
    case Kind::NodeRef:
      return read(graph.node_property(v.as_node_ref(), key));
    case Kind::EdgeRef:
      return read(graph.edge_property(v.as_edge_ref().id, key));
    default:
      return CypherValue();
  }
}

// Computes all the keys first, then orders row positions by them and moves the rows at the end.
// With fewer than two rows there is nothing to order, and the keys are not evaluated at all.
QueryExpected<Rows> sort(Rows in, const LogicalPlan::Sort& s, const GraphAccess& graph) {
  if (in.size() < 2) return in;
  const size_t n = s.items.size();
  const size_t rows = in.size();
  // Filled only when some item is neither a variable nor a v.key. The key loop below makes the
  // same two tests before it dereferences the layout, so a change to either test must be made in
  // both places.
  std::optional<FrameLayout> layout;
  for (const ast::SortItem& item : s.items) {
    if (item.expr.is<Expr::Variable>() || property_owner(item.expr) != nullptr) continue;
    layout = layout_from_rows(in);
    for (const ast::SortItem& i : s.items) layout->add_expr_variables(i.expr);
    break;
  }
  // One flat table, row after row: key k of row r is at r * n + k. With two sort items, the second
  // key of the third row is at 2 * 2 + 1 = 5. Entries that are never written stay null.
  std::vector<CypherValue> keys(rows * n);
  // Keys are filled item by item rather than row by row, which lets one item's property be fetched
  // for all rows in a single graph read.
  for (size_t k = 0; k < n; ++k) {
    TRY(operators::check_query_deadline());
    const Expr& e = s.items[k].expr;
    if (const auto* v = e.get_if<Expr::Variable>()) {
      for (size_t r = 0; r < rows; ++r)
        if (auto it = in[r].find(v->name); it != in[r].end()) keys[r * n + k] = it->second;
      continue;
    }
    if (const std::string* owner = property_owner(e)) {
      const std::string& key = e.get_if<Expr::Property>()->key;
      // The first row alone decides whether the batch read is tried. If it holds null, say after
      // an optional match, the rows are read one by one with the same keys as the result.
      auto first = in[0].find(*owner);
      // A key the graph never named is on no node, but a map may hold it:
      // every row is then read by itself.
      const std::optional<uint32_t> key_id = graph.interner().lookup(key);
      if (key_id && first != in[0].end() && first->second.kind() == Kind::NodeRef) {
        // The properties of every row's node reference in one read of the
        // graph; rows holding anything else read their key one by one.
        std::vector<core::NodeId> ids(rows, core::NodeId{UINT64_MAX});
        // Rows that hold no node reference keep the UINT64_MAX marker. They still occupy their
        // place in the batch, so that ids, values and rows share one index, and the loop below
        // reads their key separately.
        for (size_t r = 0; r < rows; ++r)
          if (auto it = in[r].find(*owner); it != in[r].end() && it->second.kind() == Kind::NodeRef)
            ids[r] = it->second.as_node_ref();
        std::vector<std::optional<core::PropertyValue>> values(rows);
        const uint32_t key_ids[] = {*key_id};
        graph.node_properties_batch(ids, key_ids, values);
        for (size_t r = 0; r < rows; ++r) {
          if (ids[r].value != UINT64_MAX) {
            // A node without the property leaves its value empty, and the key stays null.
            if (values[r]) keys[r * n + k] = stored_values::from_property(*values[r]);
          } else {
            keys[r * n + k] = property_key(in[r], *owner, key, graph);
          }
        }
        continue;
      }
      for (size_t r = 0; r < rows; ++r) keys[r * n + k] = property_key(in[r], *owner, key, graph);
      continue;
    }
    for (size_t r = 0; r < rows; ++r) {
      // A key that fails to evaluate sorts as null.
      auto value = eval_on(e, in[r], graph, *layout);
      if (value) keys[r * n + k] = std::move(*value);
    }
  }
  std::vector<uint64_t> positions(rows);
  for (size_t r = 0; r < rows; ++r) positions[r] = r;
  operators::sort_rows(positions, s.items, keys);
  Rows out;
  out.reserve(rows);
  // Moving out of `in` relies on each position occurring exactly once in the sorted list.
  for (uint64_t p : positions) out.push_back(std::move(in[p]));
  return out;
}

// Serves both LIMIT and SKIP; `limit` picks which end of the rows survives and which error text is
// used. The count is evaluated once, without any row's bindings.
QueryExpected<Rows> cut(Rows in, const Expr& count, bool limit, const GraphAccess& graph) {
  const int64_t n = TRY(eval::eval_count_expr(count, graph));
  if (n < 0)
    return std::unexpected(QueryError::semantic(limit ? "LIMIT must be a non-negative integer"
                                                      : "SKIP must be a non-negative integer")
                               .with_kind(QueryError::Kind::Argument));
  // The negative test has to come first: -1 cast to unsigned would be the largest 64-bit number
  // and clamp to the full size. With 5 rows and a count of 10, k is 5, so LIMIT keeps every row
  // and SKIP removes every row.
  const size_t k = std::min(static_cast<uint64_t>(n), uint64_t{in.size()});
  if (limit)
    in.resize(k);
  else
    in.erase(in.begin(), in.begin() + static_cast<ptrdiff_t>(k));
  return in;
}

// An empty input is not returned early: aggregate_rows is still called with no frames, and it
// decides what an aggregation over nothing gives.
QueryExpected<Rows> aggregate(Rows in, const LogicalPlan::EagerAggregation& a, const GraphAccess& graph) {
  FrameLayout layout = FrameLayout::from_map(in.empty() ? ValueMap() : in.front());
  for (const auto* items : {&a.keys, &a.aggregations})
    for (const ast::ProjectionItem& item : *items) {
      // Result columns need slots of their own beside the input names. Everything has to be
      // declared before the frames are made, because layout.width() sets their size.
      layout.declare(ast::projection_column_name(item), FrameLayout::kDeclaredSlotKind);
      layout.add_expr_variables(item.expr);
    }
  std::vector<frame::Frame> frames;
  frames.reserve(in.size());
  for (ValueMap& row : in) {
    frame::Frame f = frame::take_row_sized(layout.width());
    // Values are moved out of the maps into their slots, and a name without a slot is dropped. The
    // maps are left holding moved-from values, which is why `in` is cleared afterwards.
    for (auto& [name, value] : row)
      if (auto slot = layout.slot_of(name)) f[*slot] = frame::FrameValue::from_value(std::move(value));
    frames.push_back(std::move(f));
  }
  in.clear();
  std::vector<frame::Frame> out =
      TRY(operators::aggregate::aggregate_rows(frames, a.keys, a.aggregations, graph, layout));
  return rows_to_maps(std::move(out), layout);
}

// Each input row's file read anew, one copy of the row per record.
QueryExpected<Rows> load_csv(const Rows& in, const LogicalPlan::LoadCsv& l, const GraphAccess& graph) {
  const operators::load_csv::CsvOptions options{l.with_headers, l.field_terminator};
  Rows out;
  for (const ValueMap& row : in) {
    // The URL may depend on the row's bindings, so it is evaluated for each row.
    const CypherValue url = TRY(eval::eval_on_map(l.url, row, graph));
    TRY(operators::load_csv::read_csv_values(url, options, [&](CypherValue record) -> QueryExpected<void> {
      if (out.size() % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
        TRY(operators::check_query_deadline());
      ValueMap r = row;
      r.insert_or_assign(l.row_alias, std::move(record));
      out.push_back(std::move(r));
      return {};
    }));
  }
  return out;
}

// A kind the operator engine computes over rows handed to it (the
// shortest-path searches): the rows go over as frames of a layout holding
// every name of the rows and the names the kind binds, and come back as
// maps, so both engines give the same rows.
template <typename Run>
QueryExpected<Rows> through_frames(const Rows& in, std::initializer_list<const std::string*> names, Run run) {
  // The rows' own names and the names to be bound must all be in the layout before the first frame
  // is built. A null entry in `names` stands for a variable the pattern leaves unnamed and is
  // skipped.
  FrameLayout layout = layout_from_rows(in);
  for (const std::string* name : names)
    if (name != nullptr) layout.declare(*name, FrameLayout::kDeclaredSlotKind);
  std::vector<frame::Frame> frames;
  frames.reserve(in.size());
  for (const ValueMap& row : in) frames.push_back(frame::frame_from_map(row, layout));
  return rows_to_maps(TRY(run(frames, layout)), layout);
}

// The pointer refers into the plan's own optional, so it is valid only while the plan lives.
const std::string* name_of(const std::optional<std::string>& name) { return name ? &*name : nullptr; }

// OPTIONAL MATCH: each input row's matches, or the row itself when there
// are none (the optional variables then read as null).
QueryExpected<Rows> optional_rows(Rows in, const LogicalPlan::OptionalExpand& o, const GraphAccess& graph) {
  // The optional plan runs once per input row and starts from it, so bound variables restrict its
  // matches. The row is moved to the output only after that run, which still reads it.
  Rows out;
  for (ValueMap& row : in) {
    Rows matched = TRY(run_plan_rows(*o.optional, row, graph));
    if (matched.empty()) {
      out.push_back(std::move(row));
      continue;
    }
    for (ValueMap& m : matched) out.push_back(std::move(m));
  }
  return out;
}

// The right plan runs once for each left row and starts from that row, so it can use the left
// bindings. With 3 left rows and 4 matches for each, the right side runs 3 times and gives 12
// rows, grouped by left row.
QueryExpected<Rows> cartesian(const LogicalPlan& left_plan, const LogicalPlan& right_plan,
                              const ValueMap& row, const GraphAccess& graph) {
  const Rows left = TRY(run_plan_rows(left_plan, row, graph));
  Rows out;
  for (const ValueMap& l : left) {
    Rows right = TRY(run_plan_rows(right_plan, l, graph));
    for (ValueMap& r : right) {
      // Starting from the left row keeps names that a projection on the right side has dropped.
      // Where both sides hold a name, the right value wins.
      ValueMap combined = l;
      for (auto& [name, value] : r) combined.insert_or_assign(name, std::move(value));
      out.push_back(std::move(combined));
    }
  }
  return out;
}

// A join is the product of its sides kept where every key pair is equal
// (true, not null), as the filter it was made from would keep it.
QueryExpected<Rows> hash_join(const LogicalPlan::HashJoin& j, const ValueMap& row, const GraphAccess& graph) {
  // The key pairs become one predicate: left keys a.x, a.y and right keys b.x, b.y give a.x = b.x
  // AND a.y = b.y. It stays unset when there are no pairs, and the join is then the plain product.
  std::optional<Expr> keys_equal;
  for (size_t i = 0; i < j.left_keys.size() && i < j.right_keys.size(); ++i) {
    std::vector<Expr::ComparisonLink> links;
    links.push_back(Expr::ComparisonLink{ast::ComparisonOperator::Eq, j.right_keys[i]});
    Expr equal = Expr::Comparison{ast::Box<Expr>(j.left_keys[i]), std::move(links)};
    keys_equal = keys_equal ? Expr(Expr::BinaryOp{ast::Box<Expr>(std::move(*keys_equal)),
                                                  ast::BinaryOperator::And, ast::Box<Expr>(std::move(equal))})
                            : std::move(equal);
  }
  // No hash table is built. The full product exists in memory before the filter runs, so sides of
  // 1,000 rows each make 1,000,000 rows first.
  Rows product = TRY(cartesian(*j.left, *j.right, row, graph));
  if (!keys_equal) return product;
  return filter(std::move(product), *keys_equal, graph);
}

// The step holds references and spans into `x` and copies nothing, so the plan node must outlive
// it. The direction comes from the caller because the kind of the expansion determines it.
template <typename Expand>
ExpandStep step_of(const Expand& x, core::graph::Direction direction) {
  return ExpandStep{x.from, x.rel, x.to, x.types, x.bound_rels, x.range, direction};
}

// The input of a kind whose rows come from one input run first, or null
// for the kinds that start rows themselves and those not run here.
const LogicalPlan* chained_input(const LogicalPlan& plan) {
  // A new single-input kind needs an entry here and in apply. Listed only here, it would run into
  // VERIFY_NOT_REACHED in apply; listed only there, the chain would end at it and start_rows would
  // return no rows for it. Products and joins have two inputs and so count as starting kinds.
  return std::visit(
      core::util::Overloaded{
          [](const LogicalPlan::ExpandAll& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::ExpandInto& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::ExpandBoth& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::DistinctExpand& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Filter& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Projection& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Sort& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Limit& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Skip& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::EagerAggregation& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::Unwind& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::LoadCsv& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::OptionalExpand& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::ShortestPath& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::WeightedShortestPath& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::BindPath& x) -> const LogicalPlan* { return &*x.input; },
          [](const LogicalPlan::BindPathEndpoints& x) -> const LogicalPlan* { return &*x.input; },
          [](const auto&) -> const LogicalPlan* { return nullptr; },
      },
      plan.node);
}

// The rows of a kind without a chained input.
QueryExpected<Rows> start_rows(const LogicalPlan& plan, const ValueMap& row, const GraphAccess& graph) {
  // This is where the caller's bindings enter a plan that has no scan: the result is exactly one
  // row, the given one.
  if (plan.is<LogicalPlan::EmptyRow>()) return Rows{row};
  if (const auto* scan = plan.get_if<LogicalPlan::AllNodesScan>()) return scan_rows(*scan, row, graph);
  if (const auto* index = plan.get_if<LogicalPlan::NodeIndexScan>())
    return index_scan_rows(index->variable, index->label, index->property, ast::ComparisonOperator::Eq,
                           index->value, row, graph);
  if (const auto* range = plan.get_if<LogicalPlan::NodeIndexRangeScan>())
    return index_scan_rows(range->variable, range->label, range->property, range->op, range->value, row,
                           graph);
  if (const auto* product = plan.get_if<LogicalPlan::CartesianProduct>())
    return cartesian(*product->left, *product->right, row, graph);
  if (const auto* join = plan.get_if<LogicalPlan::HashJoin>()) return hash_join(*join, row, graph);
  return Rows{};
}

// Applies `plan` to the rows its input gave.
QueryExpected<Rows> apply(const LogicalPlan& plan, Rows in, const GraphAccess& graph) {
  using L = LogicalPlan;
  using core::graph::Direction;
  // Steps that can reuse the rows take them by move; those that build new rows from copies read
  // them in place. All branches must return the same type for std::visit, hence the spelled-out
  // return type where the called function gives plain Rows.
  return std::visit(
      core::util::Overloaded{
          [&](const L::ExpandAll& x) {
            // The plan kind alone sets the direction here: ExpandAll follows relationships out of
            // `from`, and ExpandInto follows those coming in.
            return expand_input_rows(in, step_of(x, Direction::Outgoing), graph);
          },
          [&](const L::ExpandInto& x) {
            return expand_input_rows(in, step_of(x, Direction::Incoming), graph);
          },
          [&](const L::ExpandBoth& x) { return expand_input_rows(in, step_of(x, Direction::Both), graph); },
          [&](const L::DistinctExpand& x) { return distinct_expand_rows(in, x, graph); },
          [&](const L::Filter& x) { return filter(std::move(in), x.predicate, graph); },
          [&](const L::Projection& x) { return project(std::move(in), x, graph); },
          [&](const L::Sort& x) { return sort(std::move(in), x, graph); },
          [&](const L::Limit& x) { return cut(std::move(in), x.count, true, graph); },
          [&](const L::Skip& x) { return cut(std::move(in), x.count, false, graph); },
          [&](const L::EagerAggregation& x) { return aggregate(std::move(in), x, graph); },
          [&](const L::Unwind& x) { return unwind(in, x, graph); },
          [&](const L::LoadCsv& x) { return load_csv(in, x, graph); },
          [&](const L::OptionalExpand& x) { return optional_rows(std::move(in), x, graph); },
          [&](const L::ShortestPath& x) {
            return through_frames(in, {&x.from, &x.to, name_of(x.rel_variable), name_of(x.path_variable)},
                                  [&](const std::vector<frame::Frame>& frames, const FrameLayout& layout) {
                                    // The charge lives for one search and is gone before the
                                    // resulting frames are turned back into maps.
                                    frame::BudgetCharge charge;
                                    return operators::path::shortest_path_rows(x, frames, graph, layout,
                                                                               charge);
                                  });
          },
          [&](const L::WeightedShortestPath& x) {
            return through_frames(
                in,
                {&x.from, &x.to, name_of(x.rel_variable), name_of(x.path_variable), name_of(x.cost_variable)},
                [&](const std::vector<frame::Frame>& frames, const FrameLayout& layout) {
                  return operators::path::weighted_shortest_path_rows(x, frames, graph, layout);
                });
          },
          [&](const L::BindPath& x) -> QueryExpected<Rows> { return bind_path_rows(std::move(in), x); },
          [&](const L::BindPathEndpoints& x) -> QueryExpected<Rows> {
            return endpoint_rows(std::move(in), x.rel, x.from, x.to, operators::graph_direction(x.direction));
          },
          [&](const auto&) -> QueryExpected<Rows> { VERIFY_NOT_REACHED(); },
      },
      plan.node);
}

}  // namespace

// Walks the chain with a loop, so a long run of single-input steps does not deepen the call stack;
// only nested plans recurse. For Limit over Sort over a scan the chain is {Limit, Sort, scan}: the
// scan starts the rows, i = 2 applies Sort and i = 1 applies Limit. A limit therefore does not
// shorten the steps below it.
QueryExpected<Rows> run_plan_rows(const LogicalPlan& plan, const ValueMap& row, const GraphAccess& graph) {
  // Products and optional matches call this function once per row, so the check also bounds those
  // loops.
  TRY(operators::check_query_deadline());
  // The chain of single-input kinds down to the kind that starts the rows.
  std::vector<const LogicalPlan*> chain{&plan};
  while (const LogicalPlan* input = chained_input(*chain.back())) chain.push_back(input);
  Rows rows = TRY(start_rows(*chain.back(), row, graph));
  for (size_t i = chain.size() - 1; i > 0; --i) rows = TRY(apply(*chain[i - 1], std::move(rows), graph));
  return rows;
}

// Gives the expression evaluator its way to run plans. The runner is static, so it stays valid
// after this returns, and calling again hands over the same one.
void install_plan_rows() {
  static const eval::PlanRowsRunner runner{&run_plan_rows};
  eval::set_plan_rows_runner(runner);
}

// Takes the union of the names: rows {a, b} and {a} give slots for both a and b. Without any rows
// the layout is empty.
FrameLayout layout_from_rows(const Rows& rows) {
  FrameLayout layout;
  for (const ValueMap& row : rows)
    for (const auto& [name, value] : row) layout.declare(name, FrameLayout::kDeclaredSlotKind);
  return layout;
}

// Keeps the first of each group of equal rows, in input order. Names count as well as values, so
// {a: 1} and {a: 1, b: null} are two different rows.
QueryExpected<Rows> distinct_rows(Rows rows) {
  using RowIdentity = std::vector<std::pair<std::string, operators::GroupKey>>;
  struct IdentityHash {
    size_t operator()(const RowIdentity& id) const {
      // Each step multiplies the running value, so the result depends on the order of the entries,
      // which must therefore be sorted. The shift stops a name hash and an equal key hash from
      // cancelling to zero. Collisions do no harm, as the set compares the full identities.
      uint64_t h = id.size();
      for (const auto& [name, key] : id)
        h = (h ^ std::hash<std::string>{}(name) ^ (operators::hash_group_key(key) << 1)) *
            0x9e3779b97f4a7c15ULL;
      return h;
    }
  };
  boost::unordered_flat_set<RowIdentity, IdentityHash> seen;
  Rows out;
  // A key may be long to make (the text of a long list).
  frame::DeadlineMeter meter;
  for (ValueMap& row : rows) {
    RowIdentity id;
    id.reserve(row.size());
    uint64_t bytes = 0;
    for (const auto& [name, value] : row) {
      id.emplace_back(name, operators::group_key_of(value));
      bytes += id.back().second.text.size();
    }
    // Steps by the bytes of key text rather than by rows, so a few rows with very long lists also
    // reach the deadline check.
    TRY(meter.step(bytes));
    // Two maps with the same bindings may list them in different orders; sorting by name makes
    // their identities equal.
    std::sort(id.begin(), id.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (seen.insert(std::move(id)).second) out.push_back(std::move(row));
  }
  return out;
}

// `layout` must be the one the frames were built with, because cells are paired with names by
// position.
Rows rows_to_maps(std::vector<frame::Frame> frames, const FrameLayout& layout) {
  Rows out;
  out.reserve(frames.size());
  for (const frame::Frame& f : frames) out.push_back(frame::frame_to_map(f.cells(), layout.names()));
  return out;
}

}  // namespace cypher::row_interpreter
