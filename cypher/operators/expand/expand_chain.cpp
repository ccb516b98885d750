/*
 * Reads the three one-relationship plan nodes through one borrowed view, and uses it to walk from
 * a node down its inputs, gathering hops until another kind of node or a ranged hop stops it. The
 * results point into the plan, which must outlive them.
 */
#include "cypher/operators/expand/expand_chain.h"

#include <algorithm>

namespace cypher::operators::expand {

namespace {

template <planner::PlanKind K>
ExpandView view_of(const planner::ExpandOf<K>& e, core::graph::Direction direction) {
  return ExpandView{e.from, e.rel, e.to, e.types, e.bound_rels, e.range, *e.input, direction};
}

}  // namespace

std::optional<ExpandView> expand_view(const planner::LogicalPlan& node) {
  using core::graph::Direction;
  using planner::LogicalPlan;
  if (const auto* e = node.get_if<LogicalPlan::ExpandAll>()) return view_of(*e, Direction::Outgoing);
  if (const auto* e = node.get_if<LogicalPlan::ExpandInto>()) return view_of(*e, Direction::Incoming);
  if (const auto* e = node.get_if<LogicalPlan::ExpandBoth>()) return view_of(*e, Direction::Both);
  return std::nullopt;
}

std::optional<std::pair<const planner::LogicalPlan*, std::vector<ExpandHop>>> collect_expand_chain(
    const planner::LogicalPlan& node) {
  std::vector<ExpandHop> hops;
  const planner::LogicalPlan* at = &node;
  for (;;) {
    const std::optional<ExpandView> e = expand_view(*at);
    if (!e || e->hop_range) break;
    // These views refer to the plan node's own strings and lists, not to the local e, so they
    // outlast this iteration.
    hops.push_back(ExpandHop{e->from, e->rel, e->to, e->types, e->other_rel_variables, e->direction});
    at = &e->input;
  }
  if (hops.size() < 2) return std::nullopt;
  // The walk goes from the top down: C over B over A is gathered as C, B, A and turned into A, B,
  // C.
  std::reverse(hops.begin(), hops.end());
  return std::pair{at, std::move(hops)};
}

}  // namespace cypher::operators::expand
