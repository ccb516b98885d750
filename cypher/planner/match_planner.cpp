#include "cypher/planner/match_planner.h"

#include <optional>

#include <fmt/format.h>

#include "cypher/planner/generated_names.h"
#include "cypher/planner/pattern_chain.h"
#include "cypher/planner/predicate_placement.h"

namespace cypher::planner {

using ast::Expr;
using L = LogicalPlan;

namespace {

// The largest maximum of a shortest path written without one.
constexpr uint64_t kUnboundedHops = 4294967295;

LogicalPlan filtered(LogicalPlan plan, Expr predicate) {
  return L::Filter{std::move(predicate), PlanBox(std::move(plan))};
}

// `right` joined to the plan so far; with nothing so far it stands alone.
LogicalPlan cross(std::optional<LogicalPlan> current, LogicalPlan right) {
  if (!current) return right;
  return L::CartesianProduct{PlanBox(std::move(*current)), PlanBox(std::move(right))};
}

// The names an ordinary part binds as written, for the later parts.
void add_written_names(const ast::PatternElement& element, NameSet& names) {
  if (element.node.variable) names.insert(*element.node.variable);
  for (const ast::PatternChain& hop : element.chain) {
    if (hop.rel.variable) names.insert(*hop.rel.variable);
    if (hop.node.variable) names.insert(*hop.node.variable);
  }
}

// What the parts planned so far leave to the later ones: the names they
// bind, beside those bound before, and the relationships of the ordinary
// parts, which must all be different. A part grafted onto the plan so far
// keeps its own apart from them as it expands; a part joined by a product
// cannot, so one test over all of them is owed (`unchecked`) until it is
// placed: below the next grafted part, else on top. One test serves any
// number of products, so a product of many parts stays linear in size.
struct MatchState {
  NameSet added;
  std::vector<std::string> rels;
  bool unchecked = false;
};

LogicalPlan settled(LogicalPlan plan, MatchState& state) {
  if (!state.unchecked) return plan;
  state.unchecked = false;
  return filtered(std::move(plan), all_different_predicate(state.rels));
}

LogicalPlan plan_ordinary(const ast::PatternPart& part, std::optional<LogicalPlan> current,
                          const NameSet& bound, MatchState& state, const IndexCatalog& catalog) {
  ChainPlan chain = plan_pattern_chain(part, BoundNames(bound, state.added), catalog, state.rels);
  add_written_names(part.element, state.added);
  LogicalPlan plan = L::EmptyRow{};
  if (chain.anchored) {
    plan = graft_plan(std::move(chain.plan),
                      current ? settled(std::move(*current), state) : LogicalPlan(L::EmptyRow{}));
  } else {
    if (current && !state.rels.empty() && !chain.rels.empty()) state.unchecked = true;
    plan = cross(std::move(current), std::move(chain.plan));
  }
  state.rels.insert(state.rels.end(), chain.rels.begin(), chain.rels.end());
  for (const auto& [generated, variable] : chain.rechecks)
    plan = filtered(std::move(plan), recheck_predicate(generated, variable));
  for (Expr& predicate : chain.deferred_predicates) plan = filtered(std::move(plan), std::move(predicate));
  return plan;
}

LogicalPlan plan_shortest(const ast::PatternPart& part, std::optional<LogicalPlan> current,
                          const NameSet& bound, NameSet& added) {
  const BoundNames names(bound, added);
  const ast::NodePattern& first = part.element.node;
  const ast::PatternChain& hop = part.element.chain.at(0);
  const ast::RelPattern& rel = hop.rel;
  std::string from = first.variable ? *first.variable : anon_node_name();
  std::string to = hop.node.variable ? *hop.node.variable : anon_node_name();
  const uint64_t min_hops = rel.range && rel.range->min ? *rel.range->min : 1;
  const uint64_t max_hops = rel.range && rel.range->max ? *rel.range->max : kUnboundedHops;
  const bool from_bound = names.contains(from);
  const bool to_bound = names.contains(to);

  LogicalPlan plan = current ? std::move(*current) : LogicalPlan(L::EmptyRow{});
  std::vector<Expr> later;
  // An unbound endpoint is scanned by its first label and checked against
  // the entries of its map that mention only itself.
  auto scan = [&](const std::string& name, const ast::NodePattern& node) {
    LogicalPlan endpoint = L::AllNodesScan{
        name, node.labels.empty() ? std::nullopt : std::optional<std::string>(node.labels[0])};
    if (plan.is<L::EmptyRow>())
      plan = std::move(endpoint);
    else
      plan = L::CartesianProduct{PlanBox(std::move(plan)), PlanBox(std::move(endpoint))};
    auto [now, rest] = property_map_predicates(name, node.properties);
    if (!is_true_predicate(now)) plan = filtered(std::move(plan), std::move(now));
    if (!is_true_predicate(rest)) later.push_back(std::move(rest));
  };
  if (!from_bound) scan(from, first);
  if (!to_bound) scan(to, hop.node);

  if (part.shortest_path == ast::ShortestPathKind::WeightedSingle) {
    plan = L::WeightedShortestPath{from,
                                   to,
                                   rel.types,
                                   rel.direction,
                                   part.weight_property.value_or(""),
                                   part.variable,
                                   rel.variable,
                                   part.total_cost_var,
                                   PlanBox(std::move(plan))};
  } else {
    plan = L::ShortestPath{from,
                           to,
                           rel.types,
                           rel.direction,
                           min_hops,
                           max_hops,
                           part.variable,
                           rel.variable,
                           part.shortest_path == ast::ShortestPathKind::All,
                           PlanBox(std::move(plan))};
  }
  for (Expr& predicate : later) plan = filtered(std::move(plan), std::move(predicate));

  added.insert(std::move(from));
  added.insert(std::move(to));
  if (rel.variable) added.insert(*rel.variable);
  if (part.variable) added.insert(*part.variable);
  if (part.total_cost_var) added.insert(*part.total_cost_var);
  return plan;
}

}  // namespace

Expr recheck_predicate(const std::string& generated, const std::string& variable) {
  auto id_of = [](const std::string& name) {
    std::vector<Expr> args;
    args.emplace_back(Expr::Variable{name});
    return Expr::FunctionCall{"id", false, std::move(args)};
  };
  std::vector<Expr::ComparisonLink> links;
  links.push_back(Expr::ComparisonLink{ast::ComparisonOperator::Eq, id_of(variable)});
  return Expr::Comparison{ast::Box<Expr>(id_of(generated)), std::move(links)};
}

QueryExpected<LogicalPlan> plan_match(const std::vector<ast::PatternPart>& parts, LogicalPlan input,
                                      const NameSet& bound, const IndexCatalog& catalog) {
  std::optional<LogicalPlan> current;
  if (!input.is<L::EmptyRow>()) current = std::move(input);
  size_t hops = 0;
  for (const ast::PatternPart& part : parts) {
    if (part.element.chain.size() > kMaxPatternHops)
      return std::unexpected(QueryError::semantic(
          fmt::format("a pattern part may have at most {} relationships, this one has {}", kMaxPatternHops,
                      part.element.chain.size())));
    hops += part.element.chain.size();
  }
  if (hops > kMaxPatternHops)
    return std::unexpected(QueryError::semantic(
        fmt::format("a MATCH may have at most {} relationships, this one has {}", kMaxPatternHops, hops)));
  // A shortest path is its end nodes' own search: its relationships are
  // not among those kept apart.
  MatchState state;
  for (const ast::PatternPart& part : parts) {
    if (part.shortest_path == ast::ShortestPathKind::None)
      current = plan_ordinary(part, std::move(current), bound, state, catalog);
    else
      current = plan_shortest(part, std::move(current), bound, state.added);
  }
  if (!current) return LogicalPlan(L::EmptyRow{});
  return settled(std::move(*current), state);
}

}  // namespace cypher::planner
