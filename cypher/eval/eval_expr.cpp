#include "cypher/eval/eval_expr.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/graph/id_hash.h"
#include "core/util/checked.h"
#include "core/util/overloaded.h"
#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/bytecode/interpreter.h"
#include "cypher/eval/node_seek.h"
#include "cypher/eval/property_access.h"
#include "cypher/eval/query_state.h"
#include "cypher/eval/reduce_sum.h"
#include "cypher/eval/resolved_slots.h"
#include "cypher/eval/subquery.h"
#include "cypher/eval/value_operators.h"
#include "cypher/frame/deadline_meter.h"
#include "cypher/frame/memory_budget.h"
#include "cypher/frame/query_context.h"
#include "cypher/frame/row_bytes.h"
#include "cypher/functions/builtin.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/stored_values/stored_values.h"
#include "cypher/value_order.h"

namespace cypher::eval {

namespace {

using ast::Expr;
using frame::Frame;
using frame::FrameValue;
using Kind = CypherValue::Kind;
using core::graph::GraphAccess;

QueryError type_error(std::string message) { return QueryError::type(std::move(message)); }

QueryError internal(std::string message) {
  return QueryError::runtime(std::move(message)).with_kind(QueryError::Kind::Internal);
}

// The name of an interned id. A consistent store interns every id its
// records and references carry; an id it never issued fails the query
// instead of reading as some other name.
QueryExpected<std::string_view> interned_name(const core::Interner& names, uint32_t id) {
  if (id >= names.size()) return std::unexpected(internal(fmt::format("unknown interned id {}", id)));
  return names.name_of(id);
}

bool is_ref(const CypherValue& v) { return v.kind() == Kind::NodeRef || v.kind() == Kind::EdgeRef; }

// The scratch row of a comprehension, quantifier or reduce: a copy of the
// caller's row, wide enough for every slot of the layout.
Frame scratch_row(const Frame& row, const frame::FrameLayout& layout) {
  Frame scratch = frame::row_from_iter(row.cells());
  if (scratch.size() < layout.width()) scratch.resize(layout.width());
  return scratch;
}

// The loops inside one expression (comprehensions, quantifiers, reduce,
// list and map literals) look at the query's deadline once per this many
// steps: a step can itself be long (a deep copy, a long concatenation), so
// the interval is short; reading the clock costs little beside a step.
constexpr uint32_t kDeadlineSteps = 16;
// ... and as soon as the steps since the last look built this many bytes:
// a few huge steps (a text doubled by reduce) take long in few steps.
constexpr uint64_t kDeadlineWorkBytes = uint64_t{1} << 20;

// What one loop of an expression holds while it builds its value (a list
// being filled, a reduce's accumulator), charged to the query's budget in
// steps and given back when the loop ends: from then on the value's holder
// charges it, if anything holds it. Without a bound query nothing is charged.
class Holding {
 public:
  // The loop holds `value` more, and `extra` bytes beside it (a map key);
  // answers those bytes.
  [[nodiscard]] QueryExpected<uint64_t> add(const CypherValue& value, uint64_t extra = 0) {
    const uint64_t bytes = sizeof(CypherValue) + frame::value_heap_bytes(value) + extra;
    pending_ += bytes;
    if (pending_ < frame::kChargeStep) return bytes;
    TRY(hold(charged() + std::exchange(pending_, 0)));
    return bytes;
  }
  // The loop holds `total` in all from now on.
  [[nodiscard]] QueryExpected<void> hold(uint64_t total) {
    pending_ = 0;
    if (!charge_) {
      if (total < frame::kChargeStep) return {};
      charge_.emplace();
    }
    return charge_->hold(total);
  }

 private:
  [[nodiscard]] uint64_t charged() const { return charge_ ? charge_->charged() : 0; }

  std::optional<frame::BudgetCharge> charge_;
  uint64_t pending_ = 0;
};

}  // namespace

QueryExpected<CypherValue> node_index_seek_result(QueryExpected<CypherValue> value, const GraphAccess& graph,
                                                  std::string_view label, std::string_view key) {
  if (!value) {
    if (graph.node_count_by_label(label) == 0) return CypherValue(CypherList{});
    return std::unexpected(std::move(value).error());
  }
  std::vector<core::NodeId> ids = nodes_where(graph, label, key, ast::ComparisonOperator::Eq, *value);
  std::sort(ids.begin(), ids.end(), [](core::NodeId a, core::NodeId b) { return a.value < b.value; });
  Holding holding;
  CypherList nodes;
  nodes.reserve(ids.size());
  for (const core::NodeId id : ids) {
    CypherValue node(id);
    TRY(holding.add(node));
    nodes.push_back(std::move(node));
  }
  return CypherValue(std::move(nodes));
}

namespace {

class Evaluator {
 public:
  Evaluator(const GraphAccess& graph, const frame::FrameLayout& layout, const ResolvedSlots* slots = nullptr)
      : graph_(graph), layout_(layout), slots_(slots) {}

  QueryExpected<CypherValue> eval(const Expr& expr, const Frame& row) {
    if (depth_ >= kMaxEvalDepth)
      return std::unexpected(
          QueryError::runtime(fmt::format("expression nested deeper than {} levels", kMaxEvalDepth)));
    ++depth_;
    QueryExpected<CypherValue> v = dispatch(expr, row);
    --depth_;
    return v;
  }

  QueryExpected<CypherValue> has_label(const Expr& entity, const Expr& label, const Frame& row) {
    const CypherValue v = TRY(eval(entity, row));
    const auto* lit = label.get_if<Expr::Literal>();
    const auto* text = lit ? std::get_if<ast::LiteralValue::String>(&lit->value.value) : nullptr;
    if (text == nullptr) return CypherValue(false);
    const std::string_view name = text->value;
    const core::Interner& interner = graph_.interner();
    switch (v.kind()) {
      case Kind::Null:
        return CypherValue();
      case Kind::Node: {
        const auto& labels = v.as_node().labels;
        return CypherValue(std::find(labels.begin(), labels.end(), name) != labels.end());
      }
      case Kind::Edge:
        return CypherValue(v.as_edge().edge_type == name);
      case Kind::NodeRef: {
        auto record = graph_.get_node(v.as_node_ref());
        if (!record) return CypherValue();
        for (uint32_t id : (*record)->labels)
          if (TRY(interned_name(interner, id)) == name) return CypherValue(true);
        return CypherValue(false);
      }
      case Kind::EdgeRef:
        return CypherValue(TRY(interned_name(interner, v.as_edge_ref().edge_type_id.value)) == name);
      default:
        return CypherValue(false);
    }
  }

 private:
  QueryExpected<CypherValue> dispatch(const Expr& expr, const Frame& row) {
    return std::visit(
        core::util::Overloaded{
            [&](const Expr::Literal& e) -> QueryExpected<CypherValue> { return literal_value(e.value); },
            [&](const Expr::Variable& e) { return variable(e.name, row); },
            [&](const Expr::Parameter& e) { return param_value(e.name); },
            [&](const Expr::Property& e) { return property(e, row); },
            [&](const Expr::BinaryOp& e) { return binary(e, row); },
            [&](const Expr::OperatorChain& e) { return operator_chain(e, row); },
            [&](const Expr::UnaryOp& e) { return unary(e, row); },
            [&](const Expr::Comparison& e) { return comparison(e, row); },
            [&](const Expr::FunctionCall& e) { return call(e, row); },
            [&](const Expr::ListLiteral& e) -> QueryExpected<CypherValue> {
              CypherList items;
              items.reserve(e.items.size());
              Holding holding;
              for (const Expr& item : e.items) {
                TRY(step());
                items.push_back(TRY(eval(item, row)));
                worked(TRY(holding.add(items.back())));
              }
              return CypherValue(std::move(items));
            },
            [&](const Expr::MapLiteral& e) -> QueryExpected<CypherValue> {
              // Built at once from its entries: one insertion per key would
              // be quadratic in a literal of many keys.
              std::vector<CypherMap::Entry> entries;
              entries.reserve(e.entries.size());
              Holding holding;
              for (const Expr::MapEntry& entry : e.entries) {
                TRY(step());
                entries.emplace_back(entry.key, TRY(eval(entry.value, row)));
                worked(TRY(holding.add(entries.back().second, sizeof(std::string) + entry.key.size())));
              }
              return CypherValue(CypherMap(std::move(entries)));
            },
            [&](const Expr::Case& e) { return case_expr(e, row); },
            [&](const Expr::In& e) { return in(e, row); },
            [&](const Expr::IsNull& e) -> QueryExpected<CypherValue> {
              return CypherValue(TRY(eval(*e.operand, row)).is_null());
            },
            [&](const Expr::IsNotNull& e) -> QueryExpected<CypherValue> {
              return CypherValue(!TRY(eval(*e.operand, row)).is_null());
            },
            [&](const Expr::StringOp& e) { return string_op(e, row); },
            [&](const Expr::ListIndex& e) { return index(e, row); },
            [&](const Expr::ListSlice& e) { return slice(e, row); },
            [&](const Expr::ListComprehension& e) { return comprehension(e, row); },
            [&](const Expr::ExistentialSubquery& e) {
              return eval_pattern_match(*e.body, PatternAnswer::Exists, outer_row(row, layout_), graph_);
            },
            [&](const Expr::FullExistentialSubquery& e) {
              return eval_query_exists(*e.body, outer_row(row, layout_), graph_);
            },
            [&](const Expr::PatternPredicate& e) {
              return eval_pattern_match(*e.body, PatternAnswer::Exists, outer_row(row, layout_), graph_);
            },
            [&](const Expr::CountSubquery& e) {
              return eval_pattern_match(*e.body, PatternAnswer::Count, outer_row(row, layout_), graph_);
            },
            [&](const Expr::QuantifierExpr& e) { return quantifier(e, row); },
            [&](const Expr::PatternComprehension& e) {
              return eval_pattern_subquery(e.variable, *e.match_clause, *e.projection,
                                           outer_row(row, layout_), graph_);
            },
            [&](const Expr::Reduce& e) { return reduce(e, row); },
            [&](const Expr::MapProjection& e) { return map_projection(e, row); },
        },
        expr.node);
  }

  // The slot of a variable of the tree being evaluated.
  std::optional<size_t> slot_of(const std::string& name) const {
    if (slots_ != nullptr)
      if (const std::optional<size_t> slot = slots_->find(name)) return slot;
    return layout_.slot_of(name);
  }

  QueryExpected<CypherValue> variable(const std::string& name, const Frame& row) const {
    const std::optional<size_t> slot = slot_of(name);
    if (!slot || *slot >= row.size()) return CypherValue();
    const FrameValue& cell = row[*slot];
    if (cell.kind() != FrameValue::Kind::Boxed) return cell.to_value();
    TRY(room_for_copy(cell.boxed()));
    return frame::copy_value(cell.boxed());
  }

  // The slot a comprehension, quantifier or reduce binds; the layout holds
  // one for each of their variables (FrameLayout::add_expr_variables).
  QueryExpected<size_t> bound_slot(const std::string& name) const {
    const std::optional<size_t> slot = slot_of(name);
    if (!slot)
      return std::unexpected(internal(fmt::format("variable '{}' has no slot in the row layout", name)));
    return *slot;
  }

  QueryExpected<CypherValue> property(const Expr::Property& e, const Frame& row) {
    if (const CypherMap* map = held_map(*e.object, row)) {
      const CypherValue* value = map->find(e.key);
      return value != nullptr ? *value : CypherValue();
    }
    const CypherValue object = TRY(eval(*e.object, row));
    switch (object.kind()) {
      case Kind::Node:
        if (!graph_.get_node(object.as_node().id)) return std::unexpected(deleted_entity_access());
        return temporal_property(object, e.key);
      case Kind::Edge:
        if (!graph_.get_edge(object.as_edge().id)) return std::unexpected(deleted_entity_access());
        return temporal_property(object, e.key);
      case Kind::NodeRef:
      case Kind::EdgeRef:
        return reference_property(object, e.key, graph_);
      default:
        return temporal_property(object, e.key);
    }
  }

  QueryExpected<CypherValue> binary(const Expr::BinaryOp& e, const Frame& row) {
    const Operand left = TRY(operand(*e.left, row));
    switch (e.op) {
      case ast::BinaryOperator::And: {
        if (truth_of(*left) == false) return CypherValue(false);
        const Operand right = TRY(operand(*e.right, row));
        if (truth_of(*right) == false) return CypherValue(false);
        if (left->is_null() || right->is_null()) return CypherValue();
        return CypherValue(true);
      }
      case ast::BinaryOperator::Or: {
        if (truth_of(*left) == true) return CypherValue(true);
        const Operand right = TRY(operand(*e.right, row));
        if (truth_of(*right) == true) return CypherValue(true);
        if (left->is_null() || right->is_null()) return CypherValue();
        return CypherValue(false);
      }
      case ast::BinaryOperator::Add:
      case ast::BinaryOperator::Sub:
      case ast::BinaryOperator::Mul:
      case ast::BinaryOperator::Div:
      case ast::BinaryOperator::Mod:
      case ast::BinaryOperator::Pow:
      case ast::BinaryOperator::Xor:
        break;
    }
    const Operand right = TRY(operand(*e.right, row));
    return arith_binary(*left, e.op, *right);
  }

  // Folded from the left, operand by operand, as the nested BinaryOps of
  // the same run would be: the same values, errors and order of evaluation.
  // A list the run adds to grows in place: building it anew at each step
  // made a long run of concatenations quadratic.
  QueryExpected<CypherValue> operator_chain(const Expr::OperatorChain& e, const Frame& row) {
    CypherValue value;
    auto link = e.links.begin();
    // A first operand a variable holds is read in place unless the run is
    // to grow it: the first link then builds the run's own value.
    if (const CypherValue* held = held_value(*e.first, row);
        held != nullptr && held->kind() != Kind::List && link != e.links.end()) {
      TRY(step());
      const Operand right = TRY(operand(link->operand, row));
      value = TRY(arith_binary(*held, link->op, *right));
      ++link;
    } else {
      value = TRY(eval(*e.first, row));
    }
    std::optional<uint64_t> list_bytes;  // of `value`, while it grows in place
    for (; link != e.links.end(); ++link) {
      TRY(step());
      const bool grows = link->op == ast::BinaryOperator::Add && value.kind() == Kind::List;
      // Appended in place, the operand is moved into the list: a copy then
      // costs nothing more. Otherwise it is only read.
      if (!grows) {
        list_bytes.reset();
        const Operand right = TRY(operand(link->operand, row));
        value = TRY(arith_binary(value, link->op, *right));
        continue;
      }
      CypherValue right = TRY(eval(link->operand, row));
      if (!right.is_null() && right.kind() != Kind::Duration) {
        if (!list_bytes) list_bytes = frame::value_heap_bytes(value);
        TRY(append_in_place(value, std::move(right), *list_bytes));
        continue;
      }
      list_bytes.reset();
      value = TRY(arith_binary(value, link->op, right));
    }
    return value;
  }

  QueryExpected<CypherValue> unary(const Expr::UnaryOp& e, const Frame& row) {
    const CypherValue v = TRY(eval(*e.operand, row));
    if (v.is_null()) return CypherValue();
    switch (e.op) {
      case ast::UnaryOperator::Not:
        return CypherValue(v.kind() == Kind::Bool ? !v.as_bool() : false);
      case ast::UnaryOperator::Neg:
        if (v.kind() == Kind::Integer) return CypherValue(core::util::wrapping_neg(v.as_int()));
        if (v.kind() == Kind::Float) return CypherValue(-v.as_float());
        return std::unexpected(type_error(fmt::format("cannot negate {}", v.type_name())));
    }
    VERIFY_NOT_REACHED();
  }

  QueryExpected<CypherValue> comparison(const Expr::Comparison& e, const Frame& row) {
    Operand previous = TRY(operand(*e.first, row));
    for (const Expr::ComparisonLink& link : e.links) {
      Operand next = TRY(operand(link.operand, row));
      const CypherValue r = compare_op(*previous, link.op, *next);
      if (r.is_null() || !r.as_bool()) return r;
      previous = std::move(next);
    }
    return CypherValue(true);
  }

  QueryExpected<CypherValue> call(const Expr::FunctionCall& e, const Frame& row) {
    // Compared as a view: a std::string against a C string measures the C
    // string and compares bytes, where a view looks at the lengths first.
    const std::string_view name = e.name;
    if (name == ast::kHasLabel) {
      TRY(functions::check_arity(name, e.args.size(), 2));
      return has_label(e.args[0], e.args[1], row);
    }
    if (name == planner::kAllDifferent) return all_different(e.args, row);
    if (name == planner::kNodeIndexSeek) return node_index_seek(e.args, row);
    // The one argument a variable holds boxed is read in place (`size(l)` of
    // a collected list); a boxed value is never a reference to materialise.
    const CypherValue* held = e.args.size() == 1 ? held_value(e.args[0], row) : nullptr;
    std::vector<CypherValue> args;
    if (held == nullptr) {
      args.reserve(e.args.size());
      for (const Expr& arg : e.args) args.push_back(TRY(eval(arg, row)));
    }
    const std::span<const CypherValue> values = held != nullptr ? std::span(held, 1) : std::span(args);
    if (!values.empty()) {
      const CypherValue& first = values[0];
      const Kind k = first.kind();
      if (name == "id") {
        if (k == Kind::NodeRef) return CypherValue(static_cast<int64_t>(first.as_node_ref().value));
        if (k == Kind::EdgeRef) return CypherValue(static_cast<int64_t>(first.as_edge_ref().id.value));
      } else if (name == "type") {
        if (k == Kind::EdgeRef)
          return CypherValue(TRY(interned_name(graph_.interner(), first.as_edge_ref().edge_type_id.value)));
      } else if (name == "startnode" || name == "endnode") {
        const bool start = name == "startnode";
        if (k == Kind::Edge) return CypherValue(start ? first.as_edge().source : first.as_edge().target);
        if (k == Kind::EdgeRef)
          return CypherValue(start ? first.as_edge_ref().source : first.as_edge_ref().target);
      } else if (name == "labels") {
        bool exists = true;
        if (k == Kind::Node) exists = graph_.get_node(first.as_node().id).has_value();
        if (k == Kind::NodeRef) exists = graph_.get_node(first.as_node_ref()).has_value();
        if (k == Kind::Edge) exists = graph_.get_edge(first.as_edge().id).has_value();
        if (k == Kind::EdgeRef) exists = graph_.get_edge(first.as_edge_ref().id).has_value();
        if (!exists) return std::unexpected(deleted_entity_access());
      }
    }
    stored_values::materialize_list(args, graph_);
    return functions::call_builtin(name, values);
  }

  // Only relationships count, alone or in lists; the planner passes nothing
  // else, and a Null (an unmatched optional part) holds none.
  QueryExpected<CypherValue> all_different(const std::vector<Expr>& args, const Frame& row) {
    core::graph::IdSet<uint64_t> seen;
    auto fresh = [&](const CypherValue& v) {
      if (v.kind() == Kind::EdgeRef) return seen.insert(v.as_edge_ref().id.value).second;
      if (v.kind() == Kind::Edge) return seen.insert(v.as_edge().id.value).second;
      return true;
    };
    for (const Expr& arg : args) {
      const CypherValue value = TRY(eval(arg, row));
      if (value.kind() == Kind::List) {
        for (const CypherValue& item : value.as_list())
          if (!fresh(item)) return CypherValue(false);
      } else if (!fresh(value)) {
        return CypherValue(false);
      }
    }
    return CypherValue(true);
  }

  // The planner passes the label and the key as text literals.
  QueryExpected<CypherValue> node_index_seek(const std::vector<Expr>& args, const Frame& row) {
    VERIFY(args.size() == 3);
    auto text = [&](size_t i) -> const std::string& {
      const auto* lit = args[i].get_if<Expr::Literal>();
      const auto* s = lit ? std::get_if<ast::LiteralValue::String>(&lit->value.value) : nullptr;
      VERIFY(s != nullptr);
      return s->value;
    };
    return node_index_seek_result(eval(args[2], row), graph_, text(0), text(1));
  }

  QueryExpected<CypherValue> case_expr(const Expr::Case& e, const Frame& row) {
    if (e.operand) {
      const CypherValue operand = TRY(eval(**e.operand, row));
      for (const Expr::CaseBranch& branch : e.whens) {
        const CypherValue when = TRY(eval(branch.condition, row));
        if (values_equal(operand, when)) return eval(branch.result, row);
      }
    } else {
      for (const Expr::CaseBranch& branch : e.whens)
        if (truth_of(TRY(eval(branch.condition, row))) == true) return eval(branch.result, row);
    }
    if (e.else_expr) return eval(**e.else_expr, row);
    return CypherValue();
  }

  QueryExpected<CypherValue> in(const Expr::In& e, const Frame& row) {
    const Operand element = TRY(operand(*e.element, row));
    const Operand list = TRY(operand(*e.list, row));
    if (list->is_null()) return CypherValue();
    if (list->kind() != Kind::List)
      return std::unexpected(
          type_error(fmt::format("IN requires a list on the right side, got {}", list->type_name())));
    return list_contains(*element, list->as_list());
  }

  QueryExpected<CypherValue> string_op(const Expr::StringOp& e, const Frame& row) {
    const Operand left = TRY(operand(*e.left, row));
    const Operand right = TRY(operand(*e.right, row));
    if (e.op == ast::StringOperator::Regex) {
      if (left->kind() != Kind::String || right->kind() != Kind::String) return CypherValue();
      return regex_match(right->as_string(), left->as_string());
    }
    return string_predicate(*left, e.op, *right);
  }

  // The boxed value a variable's cell holds, read in place, or null.
  const CypherValue* held_value(const Expr& e, const Frame& row) const {
    const auto* v = e.get_if<Expr::Variable>();
    if (v == nullptr) return nullptr;
    const std::optional<size_t> slot = slot_of(v->name);
    if (!slot || *slot >= row.size() || row[*slot].kind() != FrameValue::Kind::Boxed) return nullptr;
    return &row[*slot].boxed();
  }

  // A value an operator only reads. A variable's boxed cell is read in
  // place: a copy per read of a long text or list (`s + s` in a reduce
  // that doubles s) was built, uncharged, only to be read once.
  class Operand {
   public:
    explicit Operand(const CypherValue* held) : held_(held) {}
    explicit Operand(CypherValue owned) : owned_(std::move(owned)) {}
    const CypherValue& operator*() const { return held_ != nullptr ? *held_ : owned_; }
    const CypherValue* operator->() const { return &**this; }

   private:
    CypherValue owned_;
    const CypherValue* held_ = nullptr;
  };
  QueryExpected<Operand> operand(const Expr& e, const Frame& row) {
    if (const CypherValue* held = held_value(e, row)) return Operand(held);
    return Operand(TRY(eval(e, row)));
  }

  // The list a variable's cell holds, read in place: indexing a long list
  // held by a variable (a collected list, per row) copied all of it.
  const CypherList* held_list(const Expr& e, const Frame& row) const {
    const CypherValue* held = held_value(e, row);
    return held != nullptr && held->kind() == Kind::List ? &held->as_list() : nullptr;
  }

  // The map a variable's cell holds, read in place: a property of a row
  // map (a LOAD CSV record) copied the whole map for every read.
  const CypherMap* held_map(const Expr& e, const Frame& row) const {
    const CypherValue* held = held_value(e, row);
    return held != nullptr && held->kind() == Kind::Map ? &held->as_map() : nullptr;
  }

  QueryExpected<CypherValue> index(const Expr::ListIndex& e, const Frame& row) {
    // The index is evaluated once, whichever road answers: it may draw a
    // new value at each evaluation (rand()).
    std::optional<CypherValue> read_index;
    if (const CypherList* items = held_list(*e.collection, row)) {
      CypherValue idx = TRY(eval(*e.index, row));
      if (idx.kind() == Kind::Integer) {
        const auto n = static_cast<int64_t>(items->size());
        int64_t i = idx.as_int();
        if (i < 0) i += n;
        if (i < 0 || i >= n) return CypherValue();
        return (*items)[static_cast<size_t>(i)];
      }
      read_index = std::move(idx);
    }
    const CypherValue base = TRY(eval(*e.collection, row));
    const CypherValue idx = read_index ? std::move(*read_index) : TRY(eval(*e.index, row));
    const auto type_mismatch = [] { return std::unexpected(type_error("list indexing type error")); };
    if (base.kind() == Kind::List) {
      if (idx.kind() == Kind::Integer) {
        const CypherList& items = base.as_list();
        const auto n = static_cast<int64_t>(items.size());
        int64_t i = idx.as_int();
        if (i < 0) i += n;  // i >= INT64_MIN and n is small: no overflow
        if (i < 0 || i >= n) return CypherValue();
        return items[static_cast<size_t>(i)];
      }
      if (idx.kind() == Kind::String) return std::unexpected(type_error("list indexing requires an integer"));
      if (idx.is_null()) return CypherValue();
      return type_mismatch();
    }
    if (is_ref(base)) {
      if (idx.kind() == Kind::String) return reference_property(base, idx.as_string(), graph_);
      if (idx.is_null()) return CypherValue();
      return type_mismatch();
    }
    if (idx.kind() == Kind::String) return temporal_property(base, idx.as_string());
    if (base.is_null() || idx.is_null()) return CypherValue();
    return type_mismatch();
  }

  QueryExpected<CypherValue> slice(const Expr::ListSlice& e, const Frame& row) {
    const CypherValue list = TRY(eval(*e.collection, row));
    if (list.is_null()) return CypherValue();
    if (list.kind() != Kind::List) return std::unexpected(type_error("slice requires a list"));
    const CypherList& items = list.as_list();
    const auto n = static_cast<int64_t>(items.size());
    int64_t from = 0;
    int64_t to = n;
    if (e.from) {
      const CypherValue v = TRY(eval(**e.from, row));
      if (v.is_null()) return CypherValue();
      if (v.kind() == Kind::Integer)
        from = v.as_int() >= 0 ? v.as_int() : std::max<int64_t>(n + v.as_int(), 0);
    }
    if (e.to) {
      const CypherValue v = TRY(eval(**e.to, row));
      if (v.is_null()) return CypherValue();
      if (v.kind() == Kind::Integer)
        to = v.as_int() >= 0 ? std::min(n, v.as_int()) : std::min(n, std::max<int64_t>(n + v.as_int(), 0));
    }
    from = std::min(from, to);
    frame::DeadlineMeter meter;
    CypherList out;
    TRY(frame::append_copies(
        out, std::span(items).subspan(static_cast<size_t>(from), static_cast<size_t>(to - from)), meter));
    return CypherValue(std::move(out));
  }

  QueryExpected<CypherValue> comprehension(const Expr::ListComprehension& e, const Frame& row) {
    CypherValue list = TRY(eval(*e.list_expr, row));
    if (list.is_null()) return CypherValue();
    if (list.kind() != Kind::List)
      return std::unexpected(
          type_error(fmt::format("list comprehension requires a list, got {}", list.type_name())));
    const size_t slot = TRY(bound_slot(e.variable));
    std::optional<eval::bytecode::Program> program;
    if (e.filter) program = eval::bytecode::compile(**e.filter, layout_);
    Frame scratch = scratch_row(row, layout_);
    CypherList out;
    Holding holding;
    for (CypherValue& item : list.mutable_list()) {
      TRY(step());
      scratch[slot] = FrameValue::from_value(std::move(item));
      if (e.filter) {
        bool keep;
        if (program)
          keep = TRY(eval::bytecode::run_predicate(*program, scratch, graph_));
        else
          keep = truth_of(TRY(eval(**e.filter, scratch))) == true;
        if (!keep) continue;
      }
      out.push_back(e.map_expr ? TRY(eval(**e.map_expr, scratch)) : scratch[slot].to_value());
      worked(TRY(holding.add(out.back())));
    }
    return CypherValue(std::move(out));
  }

  QueryExpected<CypherValue> quantifier(const Expr::QuantifierExpr& e, const Frame& row) {
    CypherValue list = TRY(eval(*e.list_expr, row));
    if (list.is_null()) return CypherValue();
    if (list.kind() != Kind::List)
      return std::unexpected(type_error(fmt::format("quantifier expects a list, got {}", list.type_name())));
    const size_t slot = TRY(bound_slot(e.variable));
    const std::optional<eval::bytecode::Program> program = eval::bytecode::compile(*e.predicate, layout_);
    Frame scratch = scratch_row(row, layout_);
    bool some_false = false;
    bool some_unknown = false;
    size_t trues = 0;
    for (CypherValue& item : list.mutable_list()) {
      TRY(step());
      scratch[slot] = FrameValue::from_value(std::move(item));
      std::optional<bool> t;
      if (program)
        t = TRY(eval::bytecode::run_predicate_3v(*program, scratch, graph_));
      else
        t = truth_of(TRY(eval(*e.predicate, scratch)));
      if (!t)
        some_unknown = true;
      else if (*t)
        ++trues;
      else
        some_false = true;
      switch (e.kind) {
        case ast::QuantifierKind::All:
          if (some_false) return CypherValue(false);
          break;
        case ast::QuantifierKind::Any:
          if (trues > 0) return CypherValue(true);
          break;
        case ast::QuantifierKind::None:
          if (trues > 0) return CypherValue(false);
          break;
        case ast::QuantifierKind::Single:
          if (trues > 1) return CypherValue(false);
          break;
      }
    }
    // No early answer: every element was seen.
    switch (e.kind) {
      case ast::QuantifierKind::All:
        return some_unknown ? CypherValue() : CypherValue(true);
      case ast::QuantifierKind::Any:
        return some_unknown ? CypherValue() : CypherValue(false);
      case ast::QuantifierKind::None:
        return some_unknown ? CypherValue() : CypherValue(true);
      case ast::QuantifierKind::Single:
        return some_unknown ? CypherValue() : CypherValue(trues == 1);
    }
    VERIFY_NOT_REACHED();
  }

  QueryExpected<CypherValue> reduce(const Expr::Reduce& e, const Frame& row) {
    CypherValue list = TRY(eval(*e.list_expr, row));
    if (list.is_null()) return CypherValue();
    if (list.kind() != Kind::List)
      return std::unexpected(type_error(fmt::format("reduce requires a list, got {}", list.type_name())));
    CypherValue initial = TRY(eval(*e.initial, row));
    if (std::optional<CypherValue> sum =
            reduce_sum_fast(e.accumulator, initial, e.variable, *e.update_expr, list.as_list()))
      return std::move(*sum);
    const size_t acc = TRY(bound_slot(e.accumulator));
    const size_t var = TRY(bound_slot(e.variable));
    CypherList& items = list.mutable_list();
    if (items.empty()) return initial;
    Frame scratch = scratch_row(row, layout_);
    scratch[acc] = FrameValue::from_value(std::move(initial));
    Holding holding;
    for (size_t i = 0;; ++i) {
      TRY(step());
      scratch[var] = FrameValue::from_value(std::move(items[i]));
      CypherValue next = TRY(eval(*e.update_expr, scratch));
      const uint64_t bytes = frame::value_heap_bytes(next);
      worked(bytes);
      TRY(holding.hold(sizeof(CypherValue) + bytes));
      // The last value is the answer itself: read back out of its cell, it
      // was copied whole once more.
      if (i + 1 == items.size()) return next;
      scratch[acc] = FrameValue::from_value(std::move(next));
    }
  }

  QueryExpected<CypherValue> map_projection(const Expr::MapProjection& e, const Frame& row) {
    const CypherValue base = TRY(eval(*e.expr, row));
    CypherMap out;
    for (const std::string& key : e.properties) {
      CypherValue v;
      switch (base.kind()) {
        case Kind::Map:
        case Kind::Node:
        case Kind::Edge:
          v = temporal_property(base, key);
          break;
        case Kind::NodeRef:
        case Kind::EdgeRef:
          v = reference_property(base, key, graph_).value_or(CypherValue());
          break;
        default:
          break;
      }
      out.set(key, std::move(v));
    }
    return CypherValue(std::move(out));
  }

  // One step of a loop inside the expression.
  QueryExpected<void> step() {
    if (++steps_ % kDeadlineSteps != 0 && work_ < kDeadlineWorkBytes) return {};
    return check_now();
  }
  QueryExpected<void> check_now() {
    work_ = 0;
    if (const frame::QueryContext* context = frame::current_query_context()) TRY(context->check_deadline());
    return {};
  }
  // What the step built, in bytes.
  void worked(uint64_t bytes) { work_ += bytes; }

  const GraphAccess& graph_;
  const frame::FrameLayout& layout_;
  const ResolvedSlots* slots_;
  size_t depth_ = 0;
  uint32_t steps_ = 0;
  uint64_t work_ = 0;
};

}  // namespace

CypherValue literal_value(const ast::LiteralValue& literal) {
  return std::visit(core::util::Overloaded{
                        [](const ast::LiteralValue::Null&) { return CypherValue(); },
                        [](const ast::LiteralValue::Bool& b) { return CypherValue(b.value); },
                        [](const ast::LiteralValue::Integer& i) { return CypherValue(i.value); },
                        [](const ast::LiteralValue::Float& f) { return CypherValue(f.value); },
                        [](const ast::LiteralValue::String& s) { return CypherValue(s.value); },
                    },
                    literal.value);
}

QueryExpected<CypherValue> eval_expr(const Expr& expr, const Frame& row, const GraphAccess& graph,
                                     const frame::FrameLayout& layout) {
  return Evaluator(graph, layout).eval(expr, row);
}

QueryExpected<CypherValue> eval_expr(const Expr& expr, const Frame& row, const GraphAccess& graph,
                                     const frame::FrameLayout& layout, const ResolvedSlots& slots) {
  return Evaluator(graph, layout, &slots).eval(expr, row);
}

QueryExpected<CypherValue> eval_has_label(const Expr& entity, const Expr& label, const Frame& row,
                                          const GraphAccess& graph, const frame::FrameLayout& layout) {
  return Evaluator(graph, layout).has_label(entity, label, row);
}

}  // namespace cypher::eval
