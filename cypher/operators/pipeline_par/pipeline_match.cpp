/*
 * Reads a logical plan as a chain, one only child after another from the top operator to a node
 * scan, and tells plan execution whether slices of that scan can run apart and what their merge
 * has to redo. match_pipeline gives the scan and two flags; parallel_merge_is_exact then takes
 * that result for the same plan and checks it against the limit, sort and DISTINCT finders.
 * Nothing is stored between calls, but a limit given as a parameter is looked up on each call.
 */
#include "cypher/operators/pipeline_par/pipeline_match.h"

#include <algorithm>

#include "cypher/ast/canonical_text.h"
#include "cypher/eval/query_state.h"

namespace cypher::operators::pipeline_par {

namespace {

using planner::LogicalPlan;
using planner::PlanKind;
using L = LogicalPlan;

bool plain_projection(const LogicalPlan& node) {
  const auto* p = node.get_if<L::Projection>();
  return p != nullptr && !p->distinct && !p->filter.has_value();
}

// Only an integer literal or parameter is read: a literal 5 gives 5, while a negative number,
// another type or a computed count gives none.
std::optional<uint64_t> limit_count(const ast::Expr& count) {
  if (const auto* literal = count.get_if<ast::Expr::Literal>()) {
    if (const auto* n = std::get_if<ast::LiteralValue::Integer>(&literal->value.value))
      if (n->value >= 0) return static_cast<uint64_t>(n->value);
    return std::nullopt;
  }
  if (const auto* param = count.get_if<ast::Expr::Parameter>()) {
    const std::optional<CypherValue> value = eval::get_param(param->name);
    if (value && value->kind() == CypherValue::Kind::Integer && value->as_int() >= 0)
      return static_cast<uint64_t>(value->as_int());
  }
  return std::nullopt;
}

}  // namespace

const LogicalPlan* input_of(const LogicalPlan& node) {
  const LogicalPlan::ConstChildren children = node.children();
  return children.count == 1 ? &**children.items[0] : nullptr;
}

std::optional<PipelineMatch> match_pipeline(const LogicalPlan& plan) {
  PipelineMatch match;
  uint64_t hops = 0;
  for (const LogicalPlan* node = &plan; node != nullptr; node = input_of(*node)) {
    switch (node->kind()) {
      case PlanKind::ExpandAll:
      case PlanKind::ExpandInto:
      case PlanKind::ExpandBoth:
        ++hops;
        break;
      case PlanKind::DistinctExpand:
      case PlanKind::Filter:
      case PlanKind::Limit:
      case PlanKind::BindPath:
      case PlanKind::BindPathEndpoints:
      case PlanKind::Unwind:
      case PlanKind::LoadCsv:
        break;
      case PlanKind::Projection:
        if (node->get_if<L::Projection>()->distinct) match.distinct = true;
        break;
      case PlanKind::Sort:
        match.sort = true;
        break;
      case PlanKind::AllNodesScan:
      case PlanKind::NodeIndexRangeScan:
        // Hops are judged only here, at the end of the chain, because the DISTINCT may stand above
        // or below the expansions. Two ExpandAll over a scan make hops 2 and are refused; the same
        // chain with a DISTINCT projection passes.
        if (hops >= 2 && !match.distinct) return std::nullopt;
        match.source = node;
        return match;
      default:
        // Kinds not listed end the match, Skip among them: slices that each skip their own first
        // rows cannot be merged back.
        return std::nullopt;
    }
  }
  return std::nullopt;
}

uint64_t pipeline_depth(const LogicalPlan& plan) {
  // depth = max(m0, 1 + max(m1, 1 + ...)) where m_k is the largest maximum
  // hop count of the distinct expansions between the k-th single-hop expand
  // and the next: the same as max over k of (k + m_k), walked down the
  // chain without recursion.
  uint64_t best = 0;
  uint64_t level = 0;
  uint64_t segment = 0;
  for (const LogicalPlan* node = &plan; node != nullptr; node = input_of(*node)) {
    switch (node->kind()) {
      case PlanKind::Filter:
      case PlanKind::Projection:
      case PlanKind::Sort:
      case PlanKind::Limit:
      case PlanKind::Unwind:
      case PlanKind::LoadCsv:
      case PlanKind::BindPath:
      case PlanKind::BindPathEndpoints:
        break;
      case PlanKind::DistinctExpand:
        segment = std::max(segment, node->get_if<L::DistinctExpand>()->max_hops);
        break;
      case PlanKind::ExpandAll:
      case PlanKind::ExpandInto:
      case PlanKind::ExpandBoth:
        // A single-hop expand closes the stretch above it. For ExpandAll, DistinctExpand of at
        // most 3 hops, ExpandAll, scan: the first leaves best 0 and level 1, the second sets
        // segment 3, the third makes best 1 + 3 = 4 and level 2, and the scan returns max(4, 2 +
        // 0) = 4.
        best = std::max(best, level + segment);
        ++level;
        segment = 0;
        break;
      default:
        return std::max(best, level + segment);
    }
  }
  return std::max(best, level + segment);
}

const LogicalPlan* find_pipeline_limit_node(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (plain_projection(*node)) node = input_of(*node);
  return node != nullptr && node->is<L::Limit>() ? node : nullptr;
}

std::optional<uint64_t> find_pipeline_limit(const LogicalPlan& plan) {
  const LogicalPlan* node = find_pipeline_limit_node(plan);
  if (node == nullptr) return std::nullopt;
  return limit_count(node->get_if<L::Limit>()->count);
}

std::optional<std::vector<ast::SortItem>> find_sort_items(const LogicalPlan& plan) {
  const L::Projection* above = nullptr;
  const LogicalPlan* node = &plan;
  for (; node != nullptr; node = input_of(*node)) {
    if (node->is<L::Limit>() || node->is<L::Skip>()) continue;
    const auto* projection = node->get_if<L::Projection>();
    if (projection == nullptr) break;
    if (above != nullptr || projection->filter || projection->items.empty()) return std::nullopt;
    above = projection;
  }
  const auto* sort = node == nullptr ? nullptr : node->get_if<L::Sort>();
  if (sort == nullptr) return std::nullopt;
  std::vector<ast::SortItem> items = sort->items;
  if (above == nullptr) return items;
  for (ast::SortItem& item : items) {
    const auto column = std::find_if(above->items.begin(), above->items.end(),
                                     [&](const ast::ProjectionItem& p) { return p.expr == item.expr; });
    if (column == above->items.end()) return std::nullopt;
    // Only the expression is replaced, so the item keeps its direction: with n.age projected as a,
    // sorting by n.age descending becomes a descending.
    item.expr = ast::Expr(ast::Expr::Variable{ast::projection_column_name(*column)});
  }
  return items;
}

const L::Projection* find_distinct_projection(const LogicalPlan& plan) {
  const LogicalPlan* node = &plan;
  while (node != nullptr && (node->is<L::Limit>() || node->is<L::Sort>())) node = input_of(*node);
  if (node == nullptr) return nullptr;
  const auto* projection = node->get_if<L::Projection>();
  return projection != nullptr && projection->distinct ? projection : nullptr;
}

bool parallel_merge_is_exact(const LogicalPlan& plan, const PipelineMatch& match) {
  const LogicalPlan* limit = find_pipeline_limit_node(plan);
  if (limit != nullptr && !find_pipeline_limit(plan)) return false;
  if (match.sort && !find_sort_items(plan)) return false;
  if (match.distinct && find_distinct_projection(plan) == nullptr) return false;
  size_t limits = 0;
  size_t sorts = 0;
  size_t distincts = 0;
  // `match` must come from match_pipeline on this same plan: the source is compared by address,
  // and nothing else stops the walk.
  for (const LogicalPlan* node = &plan; node != match.source; node = input_of(*node)) {
    if (node->is<L::Limit>()) ++limits;
    if (node->is<L::Sort>()) ++sorts;
    if (const auto* p = node->get_if<L::Projection>(); p != nullptr && p->distinct) ++distincts;
  }
  // A Limit that the finder does not reach makes the counts differ. Each slice would apply it to
  // its own rows, so an inner Limit of 100 over 4 slices could let 400 rows through. With an outer
  // Limit of 10 as well, limits is 2 against 1 and the answer is false.
  return limits == (limit != nullptr ? 1u : 0u) && sorts <= 1 && distincts <= 1;
}

}  // namespace cypher::operators::pipeline_par
