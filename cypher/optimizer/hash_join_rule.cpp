/*
 * Splits the predicate of a Filter directly over a CartesianProduct into conjuncts and sorts them
 * into left keys, right keys and residuals, going by the names each side of the product binds. The
 * two key lists grow together, so entry i of one is compared with entry i of the other.
 */
#include "cypher/optimizer/hash_join_rule.h"

#include <utility>
#include <vector>

#include "cypher/name_set.h"
#include "cypher/optimizer/filter_rules.h"
#include "cypher/planner/variables.h"

namespace cypher::optimizer::rewrite {

using planner::LogicalPlan;
using planner::PlanBox;
using L = LogicalPlan;
using E = ast::Expr;

LogicalPlan introduce_hash_join(LogicalPlan node) {
  auto* filter = node.get_if<L::Filter>();
  if (filter == nullptr || !filter->input->is<L::CartesianProduct>()) return node;
  // Once the product is moved out, node is hollow and can no longer be returned as it was.
  L::CartesianProduct product = std::move(*filter->input->get_if<L::CartesianProduct>());
  NameSet left_names;
  product.left->bound_variables(left_names);
  NameSet right_names;
  product.right->bound_variables(right_names);
  std::vector<E> conjuncts;
  collect_conjuncts(std::move(filter->predicate), conjuncts);
  std::vector<E> left_keys;
  std::vector<E> right_keys;
  std::vector<E> residuals;
  for (E& c : conjuncts) {
    auto* cmp = c.get_if<E::Comparison>();
    if (cmp != nullptr && cmp->links.size() == 1 && cmp->links[0].op == ast::ComparisonOperator::Eq) {
      NameSet a;
      planner::collect_variables(*cmp->first, a);
      NameSet b;
      planner::collect_variables(cmp->links[0].operand, b);
      // An empty name set is a subset of both sides, so without this test a.x = 5 would pass as a
      // join key.
      if (!a.empty() && !b.empty()) {
        if (a.is_subset(left_names) && b.is_subset(right_names)) {
          left_keys.push_back(std::move(*cmp->first));
          right_keys.push_back(std::move(cmp->links[0].operand));
          continue;
        }
        // With a on the left and b on the right, b.y = a.x lands here: a.x goes to left_keys and
        // b.y to right_keys.
        if (a.is_subset(right_names) && b.is_subset(left_names)) {
          left_keys.push_back(std::move(cmp->links[0].operand));
          right_keys.push_back(std::move(*cmp->first));
          continue;
        }
      }
    }
    residuals.push_back(std::move(c));
  }
  LogicalPlan plan = left_keys.empty()
                         ? LogicalPlan(std::move(product))
                         : LogicalPlan(L::HashJoin{std::move(product.left), std::move(product.right),
                                                   std::move(left_keys), std::move(right_keys)});
  for (E& r : residuals) plan = L::Filter{std::move(r), PlanBox(std::move(plan))};
  return plan;
}

}  // namespace cypher::optimizer::rewrite
