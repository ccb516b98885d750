/*
 * Plans one pattern part from the bottom up: a start node, an expansion with its filters per hop,
 * then the path binding. An anchored chain begins at an EmptyRow that the caller replaces with the
 * earlier parts' plan; an unanchored one runs on its own and cannot see their names. Names it must
 * bind afresh come back as rechecks, and property predicates that need other names as deferred,
 * both for the caller to place above the join. move_indexed_equalities has to run before the
 * planning, which reads the node maps it fills.
 */
#include "cypher/planner/pattern_chain.h"

#include <algorithm>

#include "core/util/assert.h"
#include "cypher/planner/generated_names.h"
#include "cypher/planner/predicate_placement.h"
#include "cypher/planner/variables.h"
#include "cypher/semantic/expression_facts.h"

namespace cypher::planner {

using ast::Expr;
using L = LogicalPlan;

namespace {

// The chain's plan, grown upwards, and what the chain has collected so far.
class Chain {
 public:
  explicit Chain(LogicalPlan start) : plan_(std::move(start)) {}

  // Each call puts one more Filter on top, so a predicate may use just the names bound by the plan
  // below it at that moment.
  void filter(Expr predicate) { plan_ = L::Filter{std::move(predicate), PlanBox(std::move(plan_))}; }

  // Applies the split of a property map: what mentions only `name` now,
  // the rest after the whole pattern.
  void property_map(const std::string& name, const std::optional<Expr>& properties) {
    auto [now, later] = property_map_predicates(name, properties);
    if (!is_true_predicate(now)) filter(std::move(now));
    if (!is_true_predicate(later)) result_.deferred_predicates.push_back(std::move(later));
  }

  // `from` is 1 where a scan or an earlier filter has dealt with the first label, and 0 for a
  // bound start node, whose labels are all still to check.
  void label_filters(const std::string& name, const std::vector<std::string>& labels, size_t from) {
    for (size_t i = from; i < labels.size(); ++i) filter(has_label_predicate(name, labels[i]));
  }

  // Gives a name to bind in place of `variable` and records the pair; the caller compares the two
  // ids once both are in the row.
  std::string recheck(const std::string& variable) {
    std::string name = recheck_name(variable);
    result_.rechecks.emplace_back(name, variable);
    return name;
  }

  LogicalPlan& plan() { return plan_; }
  ChainPlan& result() { return result_; }

  // Moves the plan and the result out, so the chain must not be used afterwards.
  ChainPlan finish() {
    result_.plan = std::move(plan_);
    return std::move(result_);
  }

 private:
  LogicalPlan plan_;
  ChainPlan result_{{}, L::EmptyRow{}, false, {}, {}};
};

template <typename Kind>
LogicalPlan expansion(std::string from, std::string rel, std::string to, const ast::RelPattern& pattern,
                      std::vector<std::string> bound_rels, LogicalPlan input) {
  return Kind{std::move(from), std::move(rel),           std::move(to), pattern.types, std::move(bound_rels),
              pattern.range,   PlanBox(std::move(input))};
}

LogicalPlan directed_expand(std::string from, std::string rel, std::string to, const ast::RelPattern& pattern,
                            std::vector<std::string> bound_rels, LogicalPlan input) {
  // ExpandInto is the node built for an incoming arrow, not for a hop between two bound nodes; a
  // bound target is passed by name in the same way for all three directions.
  switch (pattern.direction) {
    case ast::Direction::Outgoing:
      return expansion<L::ExpandAll>(std::move(from), std::move(rel), std::move(to), pattern,
                                     std::move(bound_rels), std::move(input));
    case ast::Direction::Incoming:
      return expansion<L::ExpandInto>(std::move(from), std::move(rel), std::move(to), pattern,
                                      std::move(bound_rels), std::move(input));
    case ast::Direction::Both:
      return expansion<L::ExpandBoth>(std::move(from), std::move(rel), std::move(to), pattern,
                                      std::move(bound_rels), std::move(input));
  }
  VERIFY_NOT_REACHED();
}

// Such a variable already holds a list of relationships, so there is nothing to expand and its end
// nodes are read from the list instead.
bool is_bound_var_length(const ast::RelPattern& rel, BoundNames bound) {
  return rel.range && rel.variable && bound.contains(*rel.variable);
}

// The entry of a map literal an index scan can start from: the first whose
// (first label, key) pair is indexed and whose value is a literal or a
// parameter.
const Expr::MapEntry* index_entry(const ast::NodePattern& node, const IndexCatalog& catalog) {
  if (node.labels.empty() || !node.properties) return nullptr;
  const auto* map = node.properties->get_if<Expr::MapLiteral>();
  if (map == nullptr) return nullptr;
  // Map order decides between several indexed entries, and labels after the first are not looked
  // up: (n:A:B {k: 1}) gets no index scan from an index on (B, k).
  for (const Expr::MapEntry& entry : map->entries)
    if (catalog.contains(node.labels[0], entry.key) &&
        (entry.value.is<Expr::Literal>() || entry.value.is<Expr::Parameter>()))
      return &entry;
  return nullptr;
}

// Whether `e` gives one value per row from `bound` names alone: variables,
// properties, literals, parameters, operators and calls of functions other
// than aggregates and the ones that answer anew at every call.
bool row_value(const Expr& e, BoundNames bound) {
  auto walk = [&](const Expr& x) { return row_value(x, bound); };
  if (e.is<Expr::Literal>() || e.is<Expr::Parameter>()) return true;
  if (const auto* v = e.get_if<Expr::Variable>()) return bound.contains(v->name);
  if (const auto* p = e.get_if<Expr::Property>()) return walk(*p->object);
  if (const auto* b = e.get_if<Expr::BinaryOp>()) return walk(*b->left) && walk(*b->right);
  if (const auto* c = e.get_if<Expr::OperatorChain>())
    return walk(*c->first) && std::all_of(c->links.begin(), c->links.end(),
                                          [&](const Expr::ChainLink& l) { return walk(l.operand); });
  if (const auto* u = e.get_if<Expr::UnaryOp>()) return walk(*u->operand);
  if (const auto* i = e.get_if<Expr::ListIndex>()) return walk(*i->collection) && walk(*i->index);
  if (const auto* f = e.get_if<Expr::FunctionCall>()) {
    // Unknown functions are refused too, since nothing here shows that they give one value per
    // row. A refusal costs just the seek, as the general plan still applies.
    if (f->distinct || !semantic::is_known_function(f->name) || f->name == "rand" || f->name == "timestamp" ||
        f->name.ends_with(".realtime"))
      return false;
    return std::all_of(f->args.begin(), f->args.end(), walk);
  }
  return false;
}

// The one entry of a lone node's map, `(n:Label {key: value})`, whose value
// comes from the incoming row and whose (label, key) is indexed: the node
// is then looked up per row (kNodeIndexSeek) instead of a product of every
// row with the label's scan and a filter. A node bound already, more labels
// or entries, or hops from the node keep the general plan.
const Expr::MapEntry* row_seek_entry(const ast::PatternPart& part, BoundNames bound,
                                     const IndexCatalog& catalog) {
  const ast::NodePattern& node = part.element.node;
  if (!part.element.chain.empty() || node.labels.size() != 1 || !node.properties) return nullptr;
  if (node.variable && bound.contains(*node.variable)) return nullptr;
  const auto* map = node.properties->get_if<Expr::MapLiteral>();
  if (map == nullptr || map->entries.size() != 1) return nullptr;
  const Expr::MapEntry& entry = map->entries[0];
  // The value may read bound names, as in UNWIND rows AS row MATCH (n:L {k: row.k}), but not the
  // node itself, which is unbound here.
  if (!catalog.contains(node.labels[0], entry.key) || !row_value(entry.value, bound)) return nullptr;
  return &entry;
}

Expr text_literal(const std::string& text) {
  return Expr::Literal{ast::LiteralValue{ast::LiteralValue::String{text}}};
}

// A bound relationship list met in the chain: no expansion keeps it apart
// from the relationships bound below it, so a Filter does.
void keep_apart(Chain& chain, const std::string& list, std::span<const std::string> below) {
  if (below.empty()) return;
  std::vector<std::string> names(below.begin(), below.end());
  names.push_back(list);
  chain.filter(all_different_predicate(names));
}

// A bound variable-length relationship as the whole part: its end nodes.
// The part is anchored, so it runs over the earlier parts' rows.
ChainPlan bound_relationship_part(const ast::PatternPart& part, std::span<const std::string> earlier) {
  const ast::PatternElement& element = part.element;
  const ast::PatternChain& hop = element.chain[0];
  std::string from = element.node.variable ? *element.node.variable : anon_node_name();
  std::string to = hop.node.variable ? *hop.node.variable : anon_node_name();
  // The EmptyRow is the place where the caller grafts the earlier parts' plan, which must supply
  // the relationship list.
  Chain chain(L::BindPathEndpoints{*hop.rel.variable, from, to, hop.rel.direction, PlanBox(L::EmptyRow{})});
  keep_apart(chain, *hop.rel.variable, earlier);
  if (part.variable)
    chain.plan() = L::BindPath{*part.variable,
                               {std::move(from), std::move(to)},
                               {*hop.rel.variable},
                               PlanBox(std::move(chain.plan()))};
  chain.result().anchored = true;
  // The list joins the relationships that later parts have to differ from, though this part did
  // not bind it.
  chain.result().rels.push_back(*hop.rel.variable);
  return chain.finish();
}

// The lone node part that `equality` can move into, and the (key, value)
// it moves; null when there is none.
struct MovedEquality {
  ast::NodePattern* node = nullptr;
  const std::string* key = nullptr;
  const Expr* value = nullptr;
};

MovedEquality movable_equality(const Expr& equality, std::vector<ast::PatternPart>& parts, BoundNames bound,
                               const IndexCatalog& catalog) {
  const auto* cmp = equality.get_if<Expr::Comparison>();
  // A chained comparison such as a = b = c has two links and stays in WHERE, since moving it would
  // lose one of them.
  if (cmp == nullptr || cmp->links.size() != 1 || cmp->links[0].op != ast::ComparisonOperator::Eq) return {};
  auto try_side = [&](const Expr& side, const Expr& value) -> MovedEquality {
    const auto* property = side.get_if<Expr::Property>();
    const auto* variable = property ? property->object->get_if<Expr::Variable>() : nullptr;
    // The variable must be one not bound yet and the value must be ready before it: n.k = m.k can
    // move if m is bound and n is not, whereas n.k = n.j cannot.
    if (variable == nullptr || bound.contains(variable->name) || !row_value(value, bound)) return {};
    for (ast::PatternPart& part : parts) {
      ast::NodePattern& node = part.element.node;
      // A node that has a map is passed over, so one equality per node moves: with n.a = 1 AND n.b
      // = 2, both indexed, n.a becomes the map and n.b stays in WHERE.
      if (!part.element.chain.empty() || part.variable || part.shortest_path != ast::ShortestPathKind::None ||
          node.variable != variable->name || node.labels.size() != 1 || node.properties)
        continue;
      if (!catalog.contains(node.labels[0], property->key)) return {};
      return MovedEquality{&node, &property->key, &value};
    }
    return {};
  };
  MovedEquality moved = try_side(*cmp->first, cmp->links[0].operand);
  if (moved.node == nullptr) moved = try_side(cmp->links[0].operand, *cmp->first);
  return moved;
}

}  // namespace

// Edits `parts` in place and returns what is left of the WHERE: all of it when nothing moved,
// nullopt when every conjunct did. The two results belong together, as a moved equality lives on
// only in the node's map.
std::optional<Expr> move_indexed_equalities(std::vector<ast::PatternPart>& parts, const Expr& where,
                                            BoundNames bound, const IndexCatalog& catalog) {
  if (catalog.empty()) return where;
  std::vector<Expr> left;
  bool moved_any = false;
  for (const Expr* conjunct : conjuncts(where)) {
    const MovedEquality moved = movable_equality(*conjunct, parts, bound, catalog);
    if (moved.node == nullptr) {
      left.push_back(*conjunct);
      continue;
    }
    std::vector<Expr::MapEntry> entries;
    entries.push_back(Expr::MapEntry{*moved.key, *moved.value});
    // A literal or parameter value later leads plan_pattern_chain to a NodeIndexScan, another row
    // value to a per-row seek.
    moved.node->properties = Expr::MapLiteral{std::move(entries)};
    moved_any = true;
  }
  if (!moved_any) return where;
  if (left.empty()) return std::nullopt;
  return conjunction(std::move(left));
}

Expr has_label_predicate(const std::string& name, const std::string& label) {
  std::vector<Expr> args;
  args.emplace_back(Expr::Variable{name});
  args.emplace_back(Expr::Literal{ast::LiteralValue{ast::LiteralValue::String{label}}});
  return Expr::FunctionCall{ast::kHasLabel, false, std::move(args)};
}

Expr all_different_predicate(std::span<const std::string> rels) {
  std::vector<Expr> args;
  args.reserve(rels.size());
  for (const std::string& rel : rels) args.emplace_back(Expr::Variable{rel});
  return Expr::FunctionCall{kAllDifferent, false, std::move(args)};
}

std::optional<NodeIndexSeekParts> node_index_seek_parts(const LogicalPlan::Unwind& unwind) {
  const auto* call = unwind.expr.get_if<Expr::FunctionCall>();
  if (call == nullptr || call->name != kNodeIndexSeek || call->args.size() != 3) return std::nullopt;
  auto text = [&](size_t i) -> const std::string* {
    const auto* lit = call->args[i].get_if<Expr::Literal>();
    const auto* s = lit ? std::get_if<ast::LiteralValue::String>(&lit->value.value) : nullptr;
    return s ? &s->value : nullptr;
  };
  if (text(0) == nullptr || text(1) == nullptr) return std::nullopt;
  // The parts point into `unwind`, which must outlive them.
  return NodeIndexSeekParts{text(0), text(1), &call->args[2]};
}

ChainPlan plan_pattern_chain(const ast::PatternPart& part, BoundNames bound, const IndexCatalog& catalog,
                             std::span<const std::string> earlier) {
  const ast::PatternElement& element = part.element;
  const ast::NodePattern& first = element.node;
  if (element.chain.size() == 1 && is_bound_var_length(element.chain[0].rel, bound))
    return bound_relationship_part(part, earlier);

  // The start node.
  std::string current;
  bool anchored = false;
  Chain chain(L::EmptyRow{});
  // A bound start without hops is not anchored: it is scanned under a fresh name and rechecked, so
  // (a) alone joins by a product while (a)-->(b) grows from the row's own a.
  if (!element.chain.empty() && first.variable && bound.contains(*first.variable)) {
    current = *first.variable;
    anchored = true;
    chain.label_filters(current, first.labels, 0);
    chain.property_map(current, first.properties);
  } else {
    if (!first.variable)
      current = anon_node_name();
    else if (element.chain.empty() && bound.contains(*first.variable))
      current = chain.recheck(*first.variable);
    else
      current = *first.variable;
    // A literal or parameter value is tried first, as its scan needs no incoming row and leaves
    // the chain unanchored.
    if (const Expr::MapEntry* used = index_entry(first, catalog)) {
      chain.plan() = L::NodeIndexScan{current, first.labels[0], used->key, used->value};
      NameSet own;
      own.insert(current);
      for (const Expr::MapEntry& entry : first.properties->get_if<Expr::MapLiteral>()->entries) {
        if (entry.key == used->key) continue;
        Expr predicate = property_equality(current, entry.key, entry.value);
        NameSet mentioned;
        collect_variables(predicate, mentioned);
        // For (n:L {k: 1, j: m.j}) with (L, k) indexed, the scan answers k, while j mentions m and
        // waits until the caller has joined the parts.
        if (mentioned.is_subset(own))
          chain.filter(std::move(predicate));
        else
          chain.result().deferred_predicates.push_back(std::move(predicate));
      }
    } else if (const Expr::MapEntry* seek = row_seek_entry(part, bound, catalog)) {
      std::vector<Expr> args;
      args.push_back(text_literal(first.labels[0]));
      args.push_back(text_literal(seek->key));
      args.push_back(seek->value);
      chain.plan() = L::Unwind{Expr::FunctionCall{kNodeIndexSeek, false, std::move(args)}, current,
                               PlanBox(L::EmptyRow{})};
      // The sought value may come from the incoming row, so the earlier plan has to go in below; a
      // product would leave its names unbound in the seek.
      anchored = true;
    } else {
      chain.plan() = L::AllNodesScan{
          current, first.labels.empty() ? std::nullopt : std::optional<std::string>(first.labels[0])};
      chain.property_map(current, first.properties);
    }
    chain.label_filters(current, first.labels, 1);
  }
  chain.result().anchored = anchored;

  // Names bound inside the chain; an anchored chain also sees every bound
  // name (looked up in `bound` rather than copied).
  NameSet local;
  local.insert(current);
  if (first.variable) local.insert(*first.variable);
  auto is_local = [&](const std::string& name) {
    // An unanchored chain runs apart from the earlier rows, so a bound name is not visible in it
    // and has to be matched under a generated name.
    return local.contains(name) || (anchored && bound.contains(name));
  };
  std::vector<std::string> nodes{current};
  std::vector<std::string>& rels = chain.result().rels;
  // The relationships bound below the next hop, which it may not use again:
  // an anchored chain's start rows already hold the earlier parts'.
  std::vector<std::string> below;
  // An unanchored chain starts with an empty list, and the caller owes the check against the
  // earlier parts after the product.
  if (anchored) below.assign(earlier.begin(), earlier.end());

  for (const ast::PatternChain& hop : element.chain) {
    const ast::RelPattern& rel = hop.rel;
    const ast::NodePattern& node = hop.node;
    if (!bound.empty() && is_bound_var_length(rel, bound)) {
      std::string to = node.variable ? *node.variable : anon_node_name();
      chain.plan() =
          L::BindPathEndpoints{*rel.variable, current, to, rel.direction, PlanBox(std::move(chain.plan()))};
      keep_apart(chain, *rel.variable, below);
      below.push_back(*rel.variable);
      rels.push_back(*rel.variable);
      nodes.push_back(to);
      if (node.variable) local.insert(*node.variable);
      current = std::move(to);
      continue;
    }
    // A bound single relationship is expanded afresh even in an anchored chain and compared by id
    // later. A bound variable-length one was handled above and does not come this far.
    std::string rel_name;
    if (!rel.variable)
      rel_name = anon_rel_name();
    else if (!rel.range && bound.contains(*rel.variable))
      rel_name = chain.recheck(*rel.variable);
    else
      rel_name = *rel.variable;
    std::string target;
    if (!node.variable) {
      target = anon_node_name();
    } else if (is_local(*node.variable)) {
      // Passing a name the row already has closes the pattern on that node: in (a)-->(b)-->(a) the
      // last hop must arrive at a.
      target = *node.variable;
      // An expansion takes a null target for one still to bind; a node
      // bound to null before the pattern is no node to reach.
      if (!local.contains(target) && bound.bound_before(target))
        chain.filter(Expr::IsNotNull{ast::Box<Expr>(Expr::Variable{target})});
    } else if (bound.contains(*node.variable)) {
      target = chain.recheck(*node.variable);
    } else {
      target = *node.variable;
    }

    // `below` is copied as it stands before this hop, so the third hop of an unanchored chain
    // lists two relationships, and a hop does not list itself.
    chain.plan() = directed_expand(current, rel_name, target, rel, below, std::move(chain.plan()));
    below.push_back(rel_name);
    rels.push_back(rel_name);

    if (rel.range) {
      if (const auto* map = rel.properties ? rel.properties->get_if<Expr::MapLiteral>() : nullptr) {
        for (const Expr::MapEntry& entry : map->entries) {
          // rel_name holds a list here, so the map is tested on each element: [r*1..3 {w: 1}]
          // becomes all(h IN r WHERE h.w = 1), with a generated name for h.
          std::string hop_variable = hop_name();
          Expr check = property_equality(hop_variable, entry.key, entry.value);
          chain.filter(Expr::QuantifierExpr{ast::QuantifierKind::All, std::move(hop_variable),
                                            ast::Box<Expr>(Expr::Variable{rel_name}),
                                            ast::Box<Expr>(std::move(check))});
        }
      }
    } else {
      chain.property_map(rel_name, rel.properties);
    }
    nodes.push_back(target);
    // The target's label and map filters sit right above its expansion, which drops rows before
    // the next hop can multiply them.
    if (!node.labels.empty()) chain.filter(has_label_predicate(target, node.labels[0]));
    chain.property_map(target, node.properties);
    chain.label_filters(target, node.labels, 1);
    if (node.variable) local.insert(*node.variable);
    current = std::move(target);
  }

  // The path goes on top, where its elements are bound; two hops give three nodes and two
  // relationships, generated names included. `rels` is copied, as the caller still needs it in the
  // result.
  if (part.variable)
    chain.plan() = L::BindPath{*part.variable, std::move(nodes), rels, PlanBox(std::move(chain.plan()))};
  return chain.finish();
}

}  // namespace cypher::planner
