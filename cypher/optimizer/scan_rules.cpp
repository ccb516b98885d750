/*
 * Matches small fixed shapes at the top of a node and replaces them with one scan node that does
 * the same work. The index rule copies what it needs out of a Filter over a labelled scan. The
 * fusing rule depends on children being visited first: it builds a ScanFilterProject at the
 * Projection, then folds a Limit into it or, under a Sort, takes it apart again.
 */
#include "cypher/optimizer/scan_rules.h"

#include <optional>
#include <utility>

#include "core/util/assert.h"
#include "cypher/ast/comparison.h"
#include "cypher/optimizer/estimates.h"

namespace cypher::optimizer::rewrite {

using planner::LogicalPlan;
using planner::PlanBox;
using L = LogicalPlan;
using ast::ComparisonOperator;
using E = ast::Expr;

namespace {

// The key of `e` when it is a property of exactly the variable `v`.
const std::string* property_of(const E& e, const std::string& v) {
  const auto* p = e.get_if<E::Property>();
  if (p == nullptr) return nullptr;
  const auto* object = p->object->get_if<E::Variable>();
  return object != nullptr && object->name == v ? &p->key : nullptr;
}

// Literals and parameters do not depend on the row, so one index lookup can serve the whole scan.
bool is_value_side(const E& e) { return e.is<E::Literal>() || e.is<E::Parameter>(); }

}  // namespace

LogicalPlan use_node_index(LogicalPlan node, const planner::IndexCatalog& catalog) {
  const auto* filter = node.get_if<L::Filter>();
  if (filter == nullptr) return node;
  const auto* scan = filter->input->get_if<L::AllNodesScan>();
  if (scan == nullptr || !scan->label) return node;
  const auto* cmp = filter->predicate.get_if<E::Comparison>();
  // A chain such as 1 < n.x < 5 has two links, while an index scan node carries a single operator
  // and value.
  if (cmp == nullptr || cmp->links.size() != 1) return node;
  ComparisonOperator op = cmp->links[0].op;
  // An inequality is neither a single key nor one range, so the scan stays.
  if (op == ComparisonOperator::Neq) return node;
  const E& a = *cmp->first;
  const E& b = cmp->links[0].operand;
  const std::string* key = nullptr;
  const E* value = nullptr;
  if (const std::string* k = property_of(a, scan->variable); k != nullptr && is_value_side(b)) {
    key = k;
    value = &b;
  } else if (const std::string* k2 = property_of(b, scan->variable); k2 != nullptr && is_value_side(a)) {
    key = k2;
    value = &a;
    // 30 < n.age is stored as n.age > 30, since the index node keeps the property on the left; an
    // equality stays as it is.
    op = ast::mirrored(op);
  }
  if (key == nullptr || !catalog.contains(*scan->label, *key)) return node;
  if (op == ComparisonOperator::Eq) return L::NodeIndexScan{scan->variable, *scan->label, *key, *value};
  return L::NodeIndexRangeScan{scan->variable, *scan->label, *key, op, *value};
}

LogicalPlan fuse_scan(LogicalPlan node, const core::graph::GraphAccess& graph) {
  if (auto* sort = node.get_if<L::Sort>()) {
    // Visited after its input was fused: the chain is put back.
    auto* sfp = sort->input->get_if<L::ScanFilterProject>();
    // With a limit already folded in, the Sort orders only the rows that were kept, and the plain
    // chain rebuilt below has no place for that limit.
    if (sfp == nullptr || sfp->limit) return node;
    LogicalPlan chain = L::AllNodesScan{std::move(sfp->variable), std::move(sfp->label)};
    if (sfp->filter) chain = L::Filter{std::move(*sfp->filter), PlanBox(std::move(chain))};
    *sort->input =
        L::Projection{std::move(sfp->items), sfp->distinct, std::nullopt, PlanBox(std::move(chain))};
    return node;
  }
  if (auto* limit = node.get_if<L::Limit>()) {
    auto* sfp = limit->input->get_if<L::ScanFilterProject>();
    if (sfp == nullptr || sfp->limit || sfp->distinct) return node;
    const auto* lit = limit->count.get_if<E::Literal>();
    const auto* n = lit == nullptr ? nullptr : std::get_if<ast::LiteralValue::Integer>(&lit->value.value);
    // LIMIT 0, negative counts and parameters keep their Limit node. The test also makes the cast
    // to unsigned below lossless.
    if (n == nullptr || n->value <= 0) return node;
    sfp->limit = static_cast<uint64_t>(n->value);
    return std::move(*limit->input);
  }
  auto* projection = node.get_if<L::Projection>();
  // Every check that can hand node back comes before its items are moved out below.
  if (projection == nullptr || projection->filter || projection->items.empty()) return node;
  const LogicalPlan* below = &*projection->input;
  const ast::Expr* predicate = nullptr;
  if (const auto* f = below->get_if<L::Filter>()) {
    predicate = &f->predicate;
    below = &*f->input;
  }
  // Only one Filter was skipped above, so two stacked Filters end here and the plan stays as it
  // is.
  const auto* scan = below->get_if<L::AllNodesScan>();
  if (scan == nullptr) return node;
  if (estimate_label_count(scan->label, graph) < kFuseScanMinRows) return node;
  L::ScanFilterProject fused;
  fused.variable = scan->variable;
  fused.label = scan->label;
  if (predicate != nullptr) fused.filter = *predicate;
  fused.items = std::move(projection->items);
  fused.distinct = projection->distinct;
  return fused;
}

}  // namespace cypher::optimizer::rewrite
