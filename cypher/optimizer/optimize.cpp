/*
 * Runs the rewrite rules over a plan in an order where each pass prepares the shape the next one
 * matches. Most rules see a single node and are driven by apply_rule, while join ordering and
 * distinct_projection take the whole plan. One Estimator serves both the expansion reversal and
 * the join ordering.
 */
#include "cypher/optimizer/optimize.h"

#include <vector>

#include "cypher/optimizer/estimates.h"
#include "cypher/optimizer/expand_rules.h"
#include "cypher/optimizer/filter_rules.h"
#include "cypher/optimizer/hash_join_rule.h"
#include "cypher/optimizer/join_order.h"
#include "cypher/optimizer/scan_rules.h"

namespace cypher::optimizer {

using planner::LogicalPlan;
using planner::PlanKind;

namespace {

// Visits parents before children and stops at the first match.
template <typename Pred>
bool any_node(const LogicalPlan& plan, Pred pred) {
  std::vector<const LogicalPlan*> work{&plan};
  while (!work.empty()) {
    const LogicalPlan* p = work.back();
    work.pop_back();
    if (pred(*p)) return true;
    const LogicalPlan::ConstChildren children = p->children();
    for (size_t i = children.count; i > 0; --i) work.push_back(&**children.items[i - 1]);
  }
  return false;
}

}  // namespace

bool has_updates(const LogicalPlan& plan) {
  // ANALYZE changes no data but replaces the statistics.
  return plan.has_writes() ||
         any_node(plan, [](const LogicalPlan& p) { return p.kind() == PlanKind::AnalyzeGraph; });
}

bool has_cartesian_product(const LogicalPlan& plan) {
  return any_node(plan, [](const LogicalPlan& p) { return p.kind() == PlanKind::CartesianProduct; });
}

LogicalPlan apply_rule(LogicalPlan plan, RewriteRule rule) {
  // Each frame is a node whose children are being rewritten; a child is
  // replaced in its box once all of its own children have been.
  struct Frame {
    LogicalPlan* node;
    size_t next = 0;
  };
  std::vector<Frame> stack{Frame{&plan}};
  // For a Filter over a product of A and B, the rule is called on A, B, the product and then the
  // Filter.
  for (;;) {
    Frame& top = stack.back();
    LogicalPlan::Children children = top.node->children();
    if (top.next < children.count) {
      LogicalPlan* child = &**children.items[top.next];
      ++top.next;
      // The push may reallocate the stack and leave top dangling, so the loop starts over and
      // fetches it again.
      stack.push_back(Frame{child});
      continue;
    }
    if (stack.size() == 1) break;
    // The pointer is copied first because pop_back destroys the frame that top refers to.
    LogicalPlan* node = top.node;
    stack.pop_back();
    *node = rule(std::move(*node));
  }
  return rule(std::move(plan));
}

LogicalPlan optimize(LogicalPlan plan, const core::graph::GraphAccess& graph,
                     const planner::IndexCatalog& catalog) {
  if (has_updates(plan)) return plan;
  Estimator estimator(graph);
  auto use_index = [&](LogicalPlan node) { return rewrite::use_node_index(std::move(node), catalog); };
  auto reverse = [&](LogicalPlan node) { return rewrite::reverse_expand_chain(std::move(node), estimator); };
  auto split = [](LogicalPlan node) { return rewrite::split_conjunctions(std::move(node)); };
  auto push_down = [](LogicalPlan node) { return rewrite::push_down_filters(std::move(node)); };
  auto merge = [](LogicalPlan node) { return rewrite::merge_filters(std::move(node)); };
  auto filter_rules = [&](LogicalPlan p) {
    p = apply_rule(std::move(p), split);
    p = apply_rule(std::move(p), push_down);
    return apply_rule(std::move(p), merge);
  };
  plan = apply_rule(std::move(plan), use_index);
  plan = filter_rules(std::move(plan));
  plan = apply_rule(std::move(plan), reverse);
  // Ordering has to precede the hash join rule: it flattens only CartesianProduct nodes and would
  // treat a HashJoin as a fixed input.
  if (has_cartesian_product(plan)) plan = join_order::reorder(std::move(plan), estimator);
  // Ordering wraps predicates around the new products, so the filter rules run again before the
  // hash join rule looks for a Filter directly over a product.
  plan = filter_rules(std::move(plan));
  auto hash_join = [](LogicalPlan node) { return rewrite::introduce_hash_join(std::move(node)); };
  plan = apply_rule(std::move(plan), hash_join);
  plan = apply_rule(std::move(plan), reverse);
  // Filters moved since the first round may now sit right above a labelled scan.
  plan = apply_rule(std::move(plan), use_index);
  plan = rewrite::distinct_projection(std::move(plan));
  // Fusing comes last because it swallows the scan and Filter nodes that the index rule matches
  // on.
  auto fuse = [&](LogicalPlan node) { return rewrite::fuse_scan(std::move(node), graph); };
  return apply_rule(std::move(plan), fuse);
}

}  // namespace cypher::optimizer
