/*
 * Builds and takes apart AND trees, turns property maps into equality predicates, and replaces the
 * empty bottom of a plan chain. A property map is split by the variables its values mention, and
 * each group is then joined by the same balanced conjunction that other callers get. The literal
 * true is the neutral result throughout, so callers can test for "no predicate" instead of
 * handling an absent one.
 */
#include "cypher/planner/predicate_placement.h"

#include <vector>

#include "core/util/assert.h"
#include "cypher/name_set.h"
#include "cypher/planner/variables.h"

namespace cypher::planner {

using ast::Expr;

namespace {

// Up to this many conjuncts are joined left-deep. Longer lists (a property
// map of thousands of entries) are split in halves, so a conjunction is never
// much taller than the predicates the parser allows and every later walk
// over it stays within the stack.
constexpr size_t kLeftDeepConjuncts = 32;

// Joins predicates[begin, end) and moves them out of the vector, so each element may be visited
// once only. The range must not be empty, because the first element is read unconditionally;
// conjunction() answers the empty list itself.
Expr conjunction_of(std::vector<Expr>& predicates, size_t begin, size_t end) {
  auto join = [](Expr left, Expr right) -> Expr {
    return Expr::BinaryOp{ast::Box<Expr>(std::move(left)), ast::BinaryOperator::And,
                          ast::Box<Expr>(std::move(right))};
  };
  if (end - begin > kLeftDeepConjuncts) {
    // Halving keeps the order and never yields an empty half. 100 predicates split into 50 and 50,
    // then into four runs of 25; each run is 24 joins tall and two more join the runs, so the tree
    // has 26 levels of AND instead of 99.
    const size_t middle = begin + (end - begin) / 2;
    Expr left = conjunction_of(predicates, begin, middle);
    return join(std::move(left), conjunction_of(predicates, middle, end));
  }
  Expr out = std::move(predicates[begin]);
  for (size_t i = begin + 1; i < end; ++i) out = join(std::move(out), std::move(predicates[i]));
  return out;
}

// The input of the kinds a chain plan is made of, or null.
PlanBox* chain_input(LogicalPlan& plan) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when a plan kind is added. A new kind must be put either with the chain kinds or with those
  // that end the walk.
  switch (plan.kind()) {
    case PlanKind::ExpandAll:
      return &plan.get_if<LogicalPlan::ExpandAll>()->input;
    case PlanKind::ExpandInto:
      return &plan.get_if<LogicalPlan::ExpandInto>()->input;
    case PlanKind::ExpandBoth:
      return &plan.get_if<LogicalPlan::ExpandBoth>()->input;
    case PlanKind::Filter:
      return &plan.get_if<LogicalPlan::Filter>()->input;
    case PlanKind::BindPath:
      return &plan.get_if<LogicalPlan::BindPath>()->input;
    case PlanKind::BindPathEndpoints:
      return &plan.get_if<LogicalPlan::BindPathEndpoints>()->input;
    case PlanKind::WeightedShortestPath:
      return &plan.get_if<LogicalPlan::WeightedShortestPath>()->input;
    case PlanKind::ShortestPath:
      return &plan.get_if<LogicalPlan::ShortestPath>()->input;
    case PlanKind::Unwind:  // a start looked up per row
      return &plan.get_if<LogicalPlan::Unwind>()->input;
    // These kinds end the walk, even those with a plan beneath them such as Projection or Limit.
    // EmptyRow is among them, which is how graft_plan comes to stop on it.
    case PlanKind::AllNodesScan:
    case PlanKind::ScanFilterProject:
    case PlanKind::DistinctExpand:
    case PlanKind::Projection:
    case PlanKind::Sort:
    case PlanKind::Limit:
    case PlanKind::Skip:
    case PlanKind::EagerAggregation:
    case PlanKind::Union:
    case PlanKind::LoadCsv:
    case PlanKind::CreateNode:
    case PlanKind::CreateRelationship:
    case PlanKind::SetProperty:
    case PlanKind::Remove:
    case PlanKind::Delete:
    case PlanKind::Merge:
    case PlanKind::OptionalExpand:
    case PlanKind::CartesianProduct:
    case PlanKind::HashJoin:
    case PlanKind::ProcedureCall:
    case PlanKind::EmptyRow:
    case PlanKind::NodeIndexScan:
    case PlanKind::NodeIndexRangeScan:
    case PlanKind::CreateIndex:
    case PlanKind::DropIndex:
    case PlanKind::AnalyzeGraph:
    case PlanKind::CreateConstraint:
    case PlanKind::DropConstraint:
    case PlanKind::CreateEdgeIndex:
    case PlanKind::DropEdgeIndex:
    case PlanKind::ShowIndexes:
    case PlanKind::ShowConstraints:
      return nullptr;
  }
  VERIFY_NOT_REACHED();
}

}  // namespace

Expr conjunction(std::vector<Expr> predicates) {
  if (predicates.empty()) return true_predicate();
  return conjunction_of(predicates, 0, predicates.size());
}

std::vector<const Expr*> conjuncts(const Expr& predicate) {
  // Without recursion: merged filters make left-deep trees as tall as
  // their number.
  std::vector<const Expr*> out;
  std::vector<const Expr*> work{&predicate};
  while (!work.empty()) {
    const Expr* e = work.back();
    work.pop_back();
    const auto* b = e->get_if<Expr::BinaryOp>();
    if (b != nullptr && b->op == ast::BinaryOperator::And) {
      // The right side is pushed first so that the left is popped first. For (p1 AND p2) AND p3
      // the stack holds p3 below (p1 AND p2), and the output is p1, p2, p3.
      work.push_back(&*b->right);
      work.push_back(&*b->left);
    } else {
      out.push_back(e);
    }
  }
  return out;
}

Expr true_predicate() { return Expr::Literal{ast::LiteralValue{ast::LiteralValue::Bool{true}}}; }

// Only the literal itself counts: nothing is evaluated, so `true AND true` or `1 = 1` answers
// false, as does a literal of another type.
bool is_true_predicate(const Expr& e) {
  const auto* lit = e.get_if<Expr::Literal>();
  if (lit == nullptr) return false;
  const auto* b = std::get_if<ast::LiteralValue::Bool>(&lit->value.value);
  return b != nullptr && b->value;
}

Expr property_equality(const std::string& name, const std::string& key, const Expr& value) {
  std::vector<Expr::ComparisonLink> links;
  links.push_back(Expr::ComparisonLink{ast::ComparisonOperator::Eq, value});
  return Expr::Comparison{ast::Box<Expr>(Expr::Property{ast::Box<Expr>(Expr::Variable{name}), key}),
                          std::move(links)};
}

std::pair<Expr, Expr> property_map_predicates(const std::string& name,
                                              const std::optional<Expr>& properties) {
  // Null both when there are no properties and when they are some other expression, so one test
  // covers both cases.
  const auto* map = properties ? properties->get_if<Expr::MapLiteral>() : nullptr;
  if (map == nullptr) return {true_predicate(), true_predicate()};
  NameSet own;
  own.insert(name);
  std::vector<Expr> now;
  std::vector<Expr> later;
  for (const Expr::MapEntry& entry : map->entries) {
    Expr predicate = property_equality(name, entry.key, entry.value);
    NameSet mentioned;
    // For n with {age: 30, boss: m.name}, the value 30 mentions no variable and goes to `now`,
    // while m.name mentions m and must wait in `later` until m is bound.
    collect_variables(entry.value, mentioned);
    (mentioned.is_subset(own) ? now : later).push_back(std::move(predicate));
  }
  return {conjunction(std::move(now)), conjunction(std::move(later))};
}

LogicalPlan graft_plan(LogicalPlan plan, LogicalPlan leaf) {
  // `bottom` points into `plan` itself, so the assignment below changes the tree in place and the
  // parents keep their boxes. Filter(ExpandAll(EmptyRow)) becomes Filter(ExpandAll(leaf)), and a
  // plan that is just EmptyRow becomes the leaf.
  LogicalPlan* bottom = &plan;
  while (PlanBox* input = chain_input(*bottom)) bottom = &**input;
  if (bottom->is<LogicalPlan::EmptyRow>()) *bottom = std::move(leaf);
  return plan;
}

}  // namespace cypher::planner
