/*
 * Matches shapes of Filters and expansions in a logical plan and replaces them with cheaper walks,
 * handing the node back as it came when a check fails. The chain reversal copies the hops and
 * filter conjuncts out of the plan, asks the Estimator whether the far end is the smaller start,
 * and builds a new plan from the copies. The DISTINCT rewrite runs bottom-up and edits in place:
 * pointers into the expansions are checked first, and only then is the input below them moved
 * under a DistinctExpand. Both depend on the old nodes staying alive until matching is over.
 */
#include "cypher/optimizer/expand_rules.h"

#include <optional>
#include <string>
#include <utility>

#include "cypher/optimizer/optimize.h"
#include "cypher/planner/hop_defaults.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/planner/predicate_placement.h"
#include "cypher/planner/variables.h"

namespace cypher::optimizer::rewrite {

using planner::LogicalPlan;
using planner::PlanBox;
using planner::PlanKind;
using L = LogicalPlan;
using E = ast::Expr;

namespace {

// The label of a generated label test on `variable`, if `e` is one.
const std::string* label_test_on(const E& e, const std::string& variable) {
  // The result points into `e`, so it must be copied before `e` is moved or destroyed. A test
  // whose label is not a string literal gives null and is then handled like any other predicate.
  const auto* call = e.get_if<E::FunctionCall>();
  if (call == nullptr || call->name != ast::kHasLabel || call->args.size() != 2) return nullptr;
  const auto* v = call->args[0].get_if<E::Variable>();
  const auto* lit = call->args[1].get_if<E::Literal>();
  if (v == nullptr || lit == nullptr || v->name != variable) return nullptr;
  const auto* s = std::get_if<ast::LiteralValue::String>(&lit->value.value);
  return s == nullptr ? nullptr : &s->value;
}

struct HopDescriptor {
  std::string from;
  std::string rel;
  std::string to;
  std::vector<std::string> types;
  // Borrowed from the plan, unlike the copied names, so it is valid only while the matched node is
  // intact.
  const std::vector<std::string>* bound_rels = nullptr;
};

template <typename Expand>
HopDescriptor hop_of(const Expand& x) {
  return HopDescriptor{x.from, x.rel, x.to, x.types, &x.bound_rels};
}

// The single-hop Expand(All) or Expand(Into) at `plan`, if it is one.
const planner::PlanBox* single_hop_input(const LogicalPlan& plan, PlanKind kind, HopDescriptor& hop) {
  // Holding every hop to one kind keeps the chain in one direction, so that a single opposite kind
  // can rebuild all of it.
  if (plan.kind() != kind) return nullptr;
  if (const auto* x = plan.get_if<L::ExpandAll>(); x != nullptr && !x->range) {
    hop = hop_of(*x);
    return &x->input;
  }
  if (const auto* x = plan.get_if<L::ExpandInto>(); x != nullptr && !x->range) {
    hop = hop_of(*x);
    return &x->input;
  }
  return nullptr;
}

}  // namespace

LogicalPlan filtered(LogicalPlan plan, E predicate) {
  return L::Filter{std::move(predicate), PlanBox(std::move(plan))};
}

// Copies, because the caller may still give up and return the plan with its filters intact.
void collect_filter_conjuncts(const E& expr, std::vector<E>& out) {
  for (const E* conjunct : planner::conjuncts(expr)) out.push_back(*conjunct);
}

void projection_variables(const E& expr, NameSet& names) {
  // For `a.name` this adds `a`.
  if (const auto* p = expr.get_if<E::Property>()) return projection_variables(*p->object, names);
  if (const auto* v = expr.get_if<E::Variable>()) {
    names.insert(v->name);
    return;
  }
  if (const auto* call = expr.get_if<E::FunctionCall>()) {
    for (const E& arg : call->args) projection_variables(arg, names);
    return;
  }
  planner::collect_variables(expr, names);
}

// Works in three stages: match Filters, hops, Filters and scan from the top down; sort the upper
// conjuncts by which end they read; then compare the two scans and rebuild. With `hops` stored top
// first, its front ends at the target `t` and its back starts at the scanned `s`.
LogicalPlan reverse_expand_chain(LogicalPlan node, Estimator& estimator) {
  if (!node.is<L::Filter>()) return node;
  // Matching reads the plan; it is rebuilt only once the decision is made.
  std::vector<E> upper;
  const LogicalPlan* at = &node;
  while (const auto* f = at->get_if<L::Filter>()) {
    collect_filter_conjuncts(f->predicate, upper);
    at = &*f->input;
  }
  const PlanKind kind = at->kind();
  if (kind != PlanKind::ExpandAll && kind != PlanKind::ExpandInto) return node;
  std::vector<HopDescriptor> hops;  // top hop first
  for (;;) {
    HopDescriptor hop;
    const PlanBox* input = single_hop_input(*at, kind, hop);
    if (input == nullptr) break;
    // A hop that does not continue the chain ends the loop with `at` still on it, so the scan test
    // further down fails and the node is returned. A Filter between two hops has the same effect.
    if (!hops.empty() && hop.to != hops.back().from) break;
    hops.push_back(std::move(hop));
    at = &**input;
  }
  if (hops.empty()) return node;
  std::vector<E> below;
  while (const auto* f = at->get_if<L::Filter>()) {
    collect_filter_conjuncts(f->predicate, below);
    at = &*f->input;
  }
  const auto* scan = at->get_if<L::AllNodesScan>();
  const std::string& s = hops.back().from;
  const std::string& t = hops.front().to;
  if (scan == nullptr || scan->variable != s) return node;
  // The hops must not reuse relationships bound outside the chain: the
  // rebuilt hops only keep the chain's own apart.
  NameSet chain_rels;
  for (const HopDescriptor& hop : hops) chain_rels.insert(hop.rel);
  for (const HopDescriptor& hop : hops)
    for (const std::string& r : *hop.bound_rels)
      if (!chain_rels.contains(r)) return node;

  std::optional<std::string> target_label;
  std::vector<std::string> start_labels;
  std::vector<E> target;
  std::vector<E> residual;
  for (E& c : upper) {
    // A scan takes one label, so the last label met on `t` becomes the scan's and each earlier one
    // turns into a predicate. With tests for A and then B, the scan reads B and a Filter checks A.
    if (const std::string* label = label_test_on(c, t)) {
      if (target_label) target.push_back(planner::has_label_predicate(t, *target_label));
      target_label = *label;
      continue;
    }
    if (const std::string* label = label_test_on(c, s)) {
      start_labels.push_back(*label);
      continue;
    }
    NameSet names;
    planner::collect_variables(c, names);
    // A conjunct that reads no variable can run anywhere, so it joins the target's filters at the
    // bottom of the new plan.
    if (names.empty() || (names.size() == 1 && names.contains(t)))
      target.push_back(std::move(c));
    else
      residual.push_back(std::move(c));
  }
  if (target.empty() && !target_label) return node;

  const double start_rows = estimator.estimate_rows(L::AllNodesScan{s, scan->label});
  const double target_rows = estimator.estimate_rows(L::AllNodesScan{t, target_label});
  double sel = 1.0;
  for (const E& c : target) sel = sel * predicate_selectivity(c);
  // With 1000 start rows, 800 target rows and a selectivity of 0.5, 400 is below 500 and the chain
  // is reversed; at exactly 500 it stays. The start side counts only its scan label, not its
  // filters.
  if (!(target_rows * sel < start_rows * 0.5)) return node;

  const std::optional<std::string> scan_label = scan->label;
  LogicalPlan plan = L::AllNodesScan{t, target_label};
  for (E& c : target) plan = filtered(std::move(plan), std::move(c));
  // Going top hop first walks back from the target. For s-r1-m-r2-t, the first new hop goes from t
  // over r2 to m with no bound relationships, the second from m over r1 to s with r2 bound, so r1
  // cannot reuse r2.
  std::vector<std::string> rebuilt;
  for (const HopDescriptor& hop : hops) {
    PlanBox input(std::move(plan));
    if (kind == PlanKind::ExpandAll)
      plan = L::ExpandInto{hop.to, hop.rel, hop.from, hop.types, rebuilt, std::nullopt, std::move(input)};
    else
      plan = L::ExpandAll{hop.to, hop.rel, hop.from, hop.types, rebuilt, std::nullopt, std::move(input)};
    rebuilt.push_back(hop.rel);
  }
  // The start is now reached by a hop instead of its scan, so the scan's label has to be tested
  // again here.
  if (scan_label) plan = filtered(std::move(plan), planner::has_label_predicate(s, *scan_label));
  for (const std::string& label : start_labels)
    plan = filtered(std::move(plan), planner::has_label_predicate(s, label));
  for (E& c : below) plan = filtered(std::move(plan), std::move(c));
  for (E& c : residual) plan = filtered(std::move(plan), std::move(c));
  return plan;
}

namespace {

// The expansion kind's direction for a DistinctExpand.
ast::Direction direction_of(PlanKind kind) {
  return kind == PlanKind::ExpandAll    ? ast::Direction::Outgoing
         : kind == PlanKind::ExpandInto ? ast::Direction::Incoming
                                        : ast::Direction::Both;
}

// Pointers into one expansion of any of the three kinds, valid until that node is changed; `input`
// is mutable so that the subtree can be moved out.
struct ExpandView {
  const std::string* from = nullptr;
  const std::string* rel = nullptr;
  const std::string* to = nullptr;
  const std::vector<std::string>* types = nullptr;
  const std::vector<std::string>* bound_rels = nullptr;
  const std::optional<ast::HopRange>* range = nullptr;
  PlanBox* input = nullptr;
};

std::optional<ExpandView> expand_view(LogicalPlan& plan) {
  auto view = [](auto& x) {
    return ExpandView{&x.from, &x.rel, &x.to, &x.types, &x.bound_rels, &x.range, &x.input};
  };
  if (auto* x = plan.get_if<L::ExpandAll>()) return view(*x);
  if (auto* x = plan.get_if<L::ExpandInto>()) return view(*x);
  if (auto* x = plan.get_if<L::ExpandBoth>()) return view(*x);
  return std::nullopt;
}

// The projection step on one distinct Projection whose input has already
// been rewritten.
LogicalPlan distinct_step(LogicalPlan node) {
  auto* p = node.get_if<L::Projection>();
  if (p == nullptr || !p->distinct) return node;
  NameSet names;
  for (const ast::ProjectionItem& item : p->items) projection_variables(item.expr, names);
  // The intermediate nodes and relationships are no longer bound after the rewrite, so the
  // projection may read nothing but the end node.
  if (names.size() != 1) return node;
  const std::string v = *names.begin();

  LogicalPlan* x = &*p->input;
  std::optional<E> target_filter;
  std::optional<std::string> target_label;
  // A predicate is accepted only above the label test. If the label test is on top, a predicate
  // beneath it is not an expansion and the match fails.
  if (const auto* f = x->get_if<L::Filter>(); f != nullptr && label_test_on(f->predicate, v) == nullptr) {
    // The filter is evaluated where only v is bound.
    NameSet used;
    planner::collect_variables(f->predicate, used);
    if (!used.empty() && !(used.size() == 1 && used.contains(v))) return node;
    target_filter = f->predicate;
    x = &*const_cast<L::Filter*>(f)->input;
  }
  if (const auto* f = x->get_if<L::Filter>()) {
    const std::string* label = label_test_on(f->predicate, v);
    if (label == nullptr) return node;
    target_label = *label;
    x = &*const_cast<L::Filter*>(f)->input;
  }
  const std::optional<ExpandView> top = expand_view(*x);
  if (!top || *top->to != v) return node;
  const PlanKind kind = x->kind();
  std::string from;
  uint64_t min_hops = 1;
  uint64_t max_hops = 1;
  PlanBox* traversal = nullptr;
  NameSet chain_names;  // end nodes of the replaced hops
  if (*top->range) {
    // Relationships of earlier hops this one may not reuse would be lost.
    if (!top->bound_rels->empty()) return node;
    const ast::HopRange& range = **top->range;
    min_hops = range.min ? *range.min : planner::kDefaultMinHops;
    max_hops = range.max ? *range.max : planner::kDefaultMaxHops;
    from = *top->from;
    traversal = top->input;
    chain_names.insert(v);
  } else {
    // Connected single hops of the same kind and types, top first.
    std::vector<ExpandView> hops{*top};
    for (;;) {
      LogicalPlan& below = **hops.back().input;
      const std::optional<ExpandView> next = expand_view(below);
      if (!next || below.kind() != kind || *next->range || *next->types != *top->types ||
          *next->to != *hops.back().from)
        break;
      hops.push_back(*next);
    }
    // A lone fixed hop is left alone. Three matching hops become a walk of 3 to 3 hops.
    if (hops.size() < 2) return node;
    NameSet rels;
    for (const ExpandView& hop : hops) {
      rels.insert(*hop.rel);
      chain_names.insert(*hop.to);
    }
    if (chain_names.size() != hops.size()) return node;  // a node met twice
    // A hop left below the chain may have bound a relationship that these hops must avoid, and the
    // DistinctExpand is given no such list.
    for (const ExpandView& hop : hops)
      for (const std::string& r : *hop.bound_rels)
        if (!rels.contains(r)) return node;
    min_hops = hops.size();
    max_hops = hops.size();
    from = *hops.back().from;
    traversal = hops.back().input;
  }
  // The end nodes must be bound afresh by the walk, not met again.
  NameSet bound;
  (*traversal)->bound_variables(bound);
  // `from` has to come from what remains below. A path returning to its start, such as a to b to
  // a, is turned down by the loop that follows, since a is already bound there.
  if (!bound.contains(from)) return node;
  for (const std::string& n : chain_names)
    if (bound.contains(n)) return node;
  L::DistinctExpand de{std::move(from),
                       v,
                       *top->types,
                       direction_of(kind),
                       min_hops,
                       max_hops,
                       std::move(target_label),
                       std::move(target_filter),
                       true,
                       PlanBox(std::move(*traversal))};
  // The traversal was moved out above, so replacing the input drops only the old filters and hops.
  // The projection stays distinct, as different end nodes can still project equal values.
  p->input = PlanBox(std::move(de));
  return node;
}

}  // namespace

LogicalPlan distinct_projection(LogicalPlan plan) {
  // Bottom-up, so a projection's input is rewritten before the projection
  // is looked at: one visit per node however many DISTINCTs are nested.
  return apply_rule(std::move(plan), [](LogicalPlan node) { return distinct_step(std::move(node)); });
}

}  // namespace cypher::optimizer::rewrite
