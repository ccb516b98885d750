#include "cypher/operators/expand/filter_expand.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/eval/bytecode/compiler.h"
#include "cypher/eval/query_state.h"
#include "cypher/eval/split_conjuncts.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/expand/predicate_shapes.h"
#include "cypher/operators/expand/rel_value_bitmap.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/id_list_scan.h"
#include "cypher/stored_values/index_keys.h"
#include "cypher/stored_values/stored_values.h"

namespace cypher::operators::expand {

namespace {

using core::graph::GraphAccess;
using operators::ExecContext;
using operators::NeighborEntry;

// The answer of a conjunct tested before the row is built: Null is
// Unknown, since the query's AND goes on evaluating after a null.
enum class Truth : uint8_t { False, True, Unknown };

// A test of one string property of the relationship against a set.
struct ValueSetTest {
  std::string key;
  std::vector<std::string> values;
  // Of the relationships holding one of the values; absent: read each
  // relationship's property.
  std::optional<RelValueBitmap> bitmap;
  bool excluded = false;  // NOT IN: else IN or ORed equalities
};

// The parts of the predicate tested before a row is built, and the rest.
struct Analysis {
  std::vector<std::string_view> labels;
  std::vector<ValueSetTest> value_tests;
  core::graph::IdSet<uint64_t> excluded_nodes;
  std::vector<std::string_view> excluded_node_keys;
  std::vector<const ast::Expr*> residual;
  // No residual conjunct can fail: a row whose taken parts are not all true
  // is dropped without evaluating anything.
  bool residual_cannot_fail = true;
};

// Values whose index key would be read differently from the query's view
// of the stored text (a tagged temporal string) are not taken.
bool plain_strings(const std::vector<std::string>& values) {
  return std::none_of(values.begin(), values.end(),
                      [](const std::string& s) { return s.starts_with(stored_values::kTemporalTagPrefix); });
}

bool is_label_test(const ast::Expr& e) {
  const auto* call = e.get_if<ast::Expr::FunctionCall>();
  if (call == nullptr || call->name != ast::kHasLabel || call->args.size() != 2) return false;
  const auto* l = call->args[1].get_if<ast::Expr::Literal>();
  return call->args[0].is<ast::Expr::Variable>() && l != nullptr &&
         std::holds_alternative<ast::LiteralValue::String>(l->value.value);
}

bool is_label_test_of(const ast::Expr& e, std::string_view variable) {
  return is_label_test(e) &&
         e.get_if<ast::Expr::FunctionCall>()->args[0].get_if<ast::Expr::Variable>()->name == variable;
}

std::string_view label_of(const ast::Expr& label_test) {
  const auto& call = *label_test.get_if<ast::Expr::FunctionCall>();
  return std::get<ast::LiteralValue::String>(call.args[1].get_if<ast::Expr::Literal>()->value.value).value;
}

// Expressions whose evaluation cannot raise an error here: the parts of the
// predicate may then be tested in another order than written. Properties
// only of the hop's own variables, whose entities exist.
bool value_cannot_fail(const ast::Expr& e, const ExpandView& hop) {
  if (e.is<ast::Expr::Literal>() || e.is<ast::Expr::Parameter>() || e.is<ast::Expr::Variable>()) return true;
  const auto target = variable_property(e);
  return target && (target->first == hop.from || target->first == hop.rel || target->first == hop.to);
}

bool test_cannot_fail(const ast::Expr& e, const ExpandView& hop) {
  if (is_label_test(e)) return true;
  if (const auto* literal = e.get_if<ast::Expr::Literal>())
    return !std::holds_alternative<ast::LiteralValue::Integer>(literal->value.value) &&
           !std::holds_alternative<ast::LiteralValue::Float>(literal->value.value) &&
           !std::holds_alternative<ast::LiteralValue::String>(literal->value.value);
  if (const auto* c = e.get_if<ast::Expr::Comparison>()) {
    if (!value_cannot_fail(*c->first, hop)) return false;
    return std::all_of(c->links.begin(), c->links.end(),
                       [&](const ast::Expr::ComparisonLink& l) { return value_cannot_fail(l.operand, hop); });
  }
  if (const auto* n = e.get_if<ast::Expr::IsNull>()) return value_cannot_fail(*n->operand, hop);
  if (const auto* n = e.get_if<ast::Expr::IsNotNull>()) return value_cannot_fail(*n->operand, hop);
  if (const auto* in = e.get_if<ast::Expr::In>()) {
    const auto* list = in->list->get_if<ast::Expr::ListLiteral>();
    return list != nullptr && value_cannot_fail(*in->element, hop) &&
           std::all_of(list->items.begin(), list->items.end(),
                       [&](const ast::Expr& item) { return value_cannot_fail(item, hop); });
  }
  if (const auto* u = e.get_if<ast::Expr::UnaryOp>())
    return u->op == ast::UnaryOperator::Not && test_cannot_fail(*u->operand, hop);
  if (const auto* b = e.get_if<ast::Expr::BinaryOp>())
    return (b->op == ast::BinaryOperator::And || b->op == ast::BinaryOperator::Or ||
            b->op == ast::BinaryOperator::Xor) &&
           test_cannot_fail(*b->left, hop) && test_cannot_fail(*b->right, hop);
  return false;
}

// The index key of `v` in `to.key <> v` (an integer or string literal, or
// a parameter) when the index lists exactly the values equal to it: the
// nodes it lists are the ones the inequality rejects.
std::optional<core::graph::IndexKey> inequality_key(const ast::Expr& operand) {
  std::optional<CypherValue> value;
  if (const auto* literal = operand.get_if<ast::Expr::Literal>()) {
    if (const auto* i = std::get_if<ast::LiteralValue::Integer>(&literal->value.value))
      value = CypherValue(i->value);
    if (const auto* s = std::get_if<ast::LiteralValue::String>(&literal->value.value))
      value = CypherValue(s->value);
  } else if (const auto* parameter = operand.get_if<ast::Expr::Parameter>()) {
    value = eval::get_param(parameter->name);
  }
  if (!value) return std::nullopt;
  return stored_values::equality_index_key(*value);
}

// Takes `e` when it is `to.key <> v` and a label required so far has an
// index on key.
bool take_inequality(const ast::Expr& e, std::string_view to, Analysis& a, const GraphAccess& graph) {
  const auto* comparison = e.get_if<ast::Expr::Comparison>();
  if (comparison == nullptr || comparison->links.size() != 1 ||
      comparison->links[0].op != ast::ComparisonOperator::Neq)
    return false;
  const auto target = variable_property(*comparison->first);
  if (!target || target->first != to) return false;
  const std::optional<core::graph::IndexKey> key = inequality_key(comparison->links[0].operand);
  if (!key) return false;
  bool indexed = false;
  for (std::string_view label : a.labels) {
    std::optional<std::vector<core::NodeId>> ids = graph.node_index_lookup(label, target->second, *key);
    if (!ids) continue;
    indexed = true;
    for (core::NodeId id : *ids) a.excluded_nodes.insert(id.value);
  }
  if (indexed) a.excluded_node_keys.push_back(target->second);
  return indexed;
}

// Records `conjunct` as a part tested before the row is built when it is
// one of the recognised shapes.
bool take_conjunct(const ast::Expr& conjunct, const ExpandView& e, Analysis& a, const GraphAccess& graph) {
  if (is_label_test_of(conjunct, e.to)) {
    a.labels.push_back(label_of(conjunct));
    return true;
  }
  std::optional<PropertyValueList> list = match_not_in_list(conjunct);
  const bool excluded = list.has_value();
  if (!list) list = match_in_list(conjunct);
  if (!list) list = match_or_equalities(conjunct);
  if (list && list->variable == e.rel && plain_strings(list->values)) {
    a.value_tests.push_back(
        ValueSetTest{std::string(list->key), std::move(list->values), std::nullopt, excluded});
    return true;
  }
  return take_inequality(conjunct, e.to, a, graph);
}

// Takes the conjuncts it recognises, in order, until the first one that it
// leaves to the residual and that could fail: testing a later part first
// would skip that failure.
Analysis analyse(const ast::Expr& predicate, const ExpandView& e, const GraphAccess& graph) {
  Analysis a;
  bool blocked = false;
  for (const ast::Expr* conjunct : eval::split_conjuncts(predicate)) {
    if (!blocked && !take_conjunct(*conjunct, e, a, graph)) {
      a.residual.push_back(conjunct);
      if (!test_cannot_fail(*conjunct, e)) blocked = true;
    } else if (blocked) {
      a.residual.push_back(conjunct);
    }
  }
  for (const ast::Expr* conjunct : a.residual) a.residual_cannot_fail &= test_cannot_fail(*conjunct, e);
  for (ValueSetTest& test : a.value_tests)
    test.bitmap = rel_value_bitmap(e.types, test.key, test.values, graph);
  return a;
}

// The residual conjuncts joined by AND, left to right.
std::optional<ast::Expr> join_residual(const std::vector<const ast::Expr*>& residual) {
  if (residual.empty()) return std::nullopt;
  ast::Expr joined = *residual[0];
  for (size_t i = 1; i < residual.size(); ++i)
    joined = ast::Expr::BinaryOp{ast::Box<ast::Expr>(std::move(joined)), ast::BinaryOperator::And,
                                 ast::Box<ast::Expr>(*residual[i])};
  return joined;
}

bool in_set(const CypherValue& value, const std::vector<std::string>& set) {
  return value.kind() == CypherValue::Kind::String &&
         std::find(set.begin(), set.end(), value.as_string()) != set.end();
}

// The query's own answer for one relationship: v.k IN set and the ORed
// equalities are true for a string of the set, Null for a null property
// (unless the set is empty: false), false otherwise; NOT IN the negation.
QueryExpected<Truth> test_value(const ValueSetTest& test, core::EdgeId id, bool null_as_false,
                                const GraphAccess& graph) {
  if (test.values.empty()) return test.excluded ? Truth::True : Truth::False;
  const Truth in_truth = test.excluded ? Truth::False : Truth::True;
  const Truth out_truth = test.excluded ? Truth::True : Truth::False;
  if (test.bitmap) {
    if (test.bitmap->marked(id.value)) return in_truth;
    // Unmarked: false for IN whether null or not, when null drops the row.
    if (!test.excluded && null_as_false) return Truth::False;
  }
  const std::optional<core::PropertyValue> stored = TRY(graph.edge_property(id, test.key));
  const CypherValue value = stored ? stored_values::from_property(*stored) : CypherValue();
  if (value.is_null()) return Truth::Unknown;
  return in_set(value, test.values) ? in_truth : out_truth;
}

// The label and inequality parts for the end node.
QueryExpected<Truth> test_node(core::NodeId id, const std::vector<std::optional<uint32_t>>& labels,
                               const Analysis& a, const GraphAccess& graph) {
  for (const std::optional<uint32_t>& label : labels)
    if (!label || !graph.node_has_label(id, *label)) return Truth::False;
  if (a.excluded_node_keys.empty()) return Truth::True;
  if (a.excluded_nodes.contains(id.value)) return Truth::False;
  for (std::string_view key : a.excluded_node_keys) {
    const std::optional<core::PropertyValue> value = TRY(graph.node_property(id, key));
    if (!value || value->is_null()) return Truth::Unknown;
  }
  return Truth::True;
}

struct Slots {
  size_t from;
  size_t rel;
  size_t to;
  std::vector<size_t> others;
};

}  // namespace

operators::PullResult FilterExpand::next(GraphAccess& graph, const ExecContext& ctx) {
  if (!rows_) {
    const ExpandView e = *expand_view(expand_);
    if (e.hop_range) {
      // Every path is built anyway: filter the ranged expansion's rows.
      filter::Filter filtered(source_.build(), predicate_);
      rows_ = TRY(operators::drain_rows(filtered, graph, ctx));
    } else {
      rows_ = TRY(expand_filtered(graph, ctx));
    }
  }
  if (cursor_ >= rows_->size()) return std::nullopt;
  return std::move((*rows_)[cursor_++]);
}

QueryExpected<std::vector<frame::Frame>> FilterExpand::expand_filtered(GraphAccess& graph,
                                                                       const ExecContext& ctx) const {
  const ExpandView e = *expand_view(expand_);
  std::vector<frame::Frame> input = TRY(source_.drain(graph, ctx));
  const Slots slots = [&] {
    Slots s{scan::required_slot(ctx, e.from),
            scan::required_slot(ctx, e.rel),
            scan::required_slot(ctx, e.to),
            {}};
    for (const std::string& name : e.other_rel_variables)
      if (std::optional<size_t> slot = ctx.slot_of(name)) s.others.push_back(*slot);
    return s;
  }();
  const std::optional<eval::bytecode::Program> whole = eval::bytecode::compile(predicate_, ctx);
  const Analysis a = analyse(predicate_, e, graph);
  std::vector<std::optional<uint32_t>> label_ids;
  for (std::string_view label : a.labels) label_ids.push_back(graph.interner().lookup(label));
  const std::optional<ast::Expr> residual = join_residual(a.residual);
  const std::optional<eval::bytecode::Program> residual_program =
      residual ? eval::bytecode::compile(*residual, ctx) : std::nullopt;
  const bool repeated_types = [&] {
    for (size_t i = 0; i < e.types.size(); ++i)
      if (std::count(e.types.begin(), e.types.end(), e.types[i]) > 1) return true;
    return false;
  }();

  std::vector<frame::Frame> out;
  std::vector<NeighborEntry> entries;
  operators::IdSet seen;
  for (size_t n = 0; n < input.size(); ++n) {
    if (n % operators::kDeadlineInterval == operators::kDeadlineInterval - 1)
      TRY(operators::check_query_deadline());
    const frame::Frame& row = input[n];
    // A null start node matches nothing, as for the plain expansion.
    if (row[slots.from].is_null()) continue;
    const core::NodeId from = TRY(operators::assign_node_id(row, slots.from));
    const operators::IdSet bound = operators::collect_edge_ids(row, slots.others);
    if (std::optional<core::NodeId> to = operators::node_id_in(row[slots.to])) {
      std::vector<frame::Frame> candidates;
      TRY(operators::expand_one_hop(from, *to, e.direction, e.types, bound, slots.rel, slots.to, row, graph,
                                    std::nullopt, candidates));
      for (frame::Frame& candidate : candidates)
        if (TRY(filter::predicate_holds(whole ? &*whole : nullptr, predicate_, candidate, graph, ctx)))
          out.push_back(std::move(candidate));
      continue;
    }
    entries.clear();
    if (e.types.empty()) {
      entries = TRY(graph.adjacent_edges(from, e.direction, std::nullopt));
    } else {
      for (const std::string& type : e.types) {
        std::vector<NeighborEntry> of_type = TRY(graph.adjacent_edges(from, e.direction, type));
        entries.insert(entries.end(), of_type.begin(), of_type.end());
      }
    }
    seen.clear();
    frame::Frame copy = row.clone();
    for (const NeighborEntry& entry : entries) {
      const bool may_repeat =
          repeated_types || (e.direction == core::graph::Direction::Both && entry.neighbor == from);
      if (may_repeat && !seen.insert(entry.edge.value).second) continue;
      if (!bound.empty() && bound.contains(entry.edge.value)) continue;
      Truth truth = TRY(test_node(entry.neighbor, label_ids, a, graph));
      for (size_t t = 0; t < a.value_tests.size() && truth != Truth::False; ++t) {
        const Truth value_truth =
            TRY(test_value(a.value_tests[t], entry.edge, a.residual_cannot_fail, graph));
        if (value_truth != Truth::True) truth = value_truth;
      }
      if (truth == Truth::Unknown && a.residual_cannot_fail) truth = Truth::False;
      if (truth == Truth::False) continue;
      copy[slots.rel] = operators::edge_cell(entry.edge, entry.edge_type, entry.start, entry.end);
      copy[slots.to] = frame::FrameValue::from_value(CypherValue(entry.neighbor));
      // A null part leaves the answer to the whole predicate, whose later
      // parts may still fail.
      const bool holds =
          truth == Truth::Unknown
              ? TRY(filter::predicate_holds(whole ? &*whole : nullptr, predicate_, copy, graph, ctx))
              : !residual || TRY(filter::predicate_holds(residual_program ? &*residual_program : nullptr,
                                                         *residual, copy, graph, ctx));
      if (!holds) continue;
      out.push_back(copy.clone());
    }
  }
  return out;
}

}  // namespace cypher::operators::expand
