/*
 * Takes a tree of products and Filters apart into a flat list of inputs and one of conjuncts, then
 * builds a new tree from them by estimated cost. The walk in reorder finds the products and hands
 * each to order_product, which first sends every input back through reorder, so products nested
 * deeper are settled before their figures are used. Small problems go to SubsetSearch, which fills
 * a table indexed by bit sets of inputs, and larger ones to greedy_order. Both carry Figures along
 * piece by piece and record which predicates are already applied.
 */
#include "cypher/optimizer/join_order.h"

#include <bit>
#include <optional>
#include <utility>

#include "cypher/name_set.h"
#include "cypher/optimizer/expand_rules.h"
#include "cypher/planner/variables.h"

namespace cypher::optimizer::join_order {

using planner::LogicalPlan;
using planner::PlanBox;
using planner::PlanKind;
using L = LogicalPlan;
using Figures = Estimator::Figures;

namespace {

// Appends to both lists and answers whether a product was found. A Filter with no product below
// becomes a single input; right_side is what to answer in that case, because a Filter that is the
// right input of a product belongs to a product already found.
bool flatten(const LogicalPlan& node, std::vector<LogicalPlan>& inputs, std::vector<ast::Expr>& predicates,
             bool right_side) {
  if (const auto* product = node.get_if<L::CartesianProduct>()) {
    flatten(*product->left, inputs, predicates, false);
    // The right spine is followed in a loop, so a long right-deep chain of products does not
    // deepen the recursion.
    const LogicalPlan* right = &*product->right;
    while (const auto* p = right->get_if<L::CartesianProduct>()) {
      flatten(*p->left, inputs, predicates, false);
      right = &*p->right;
    }
    // The Filter may hold another product or be a plain input. Passing true makes the answer true
    // either way, since this node is itself a product.
    if (right->is<L::Filter>()) return flatten(*right, inputs, predicates, true);
    inputs.push_back(*right);
    return true;
  }
  if (const auto* filter = node.get_if<L::Filter>()) {
    const size_t n_inputs = inputs.size();
    const size_t n_predicates = predicates.size();
    if (flatten(*filter->input, inputs, predicates, false)) {
      // Each conjunct on its own, so that it can go where its names are
      // bound: the filter rules have merged what they could not push.
      rewrite::collect_filter_conjuncts(filter->predicate, predicates);
      return true;
    }
    // No product lies below, so whatever the recursive call appended is dropped and the Filter
    // goes in whole, keeping its predicate attached to its input.
    inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(n_inputs), inputs.end());
    predicates.erase(predicates.begin() + static_cast<std::ptrdiff_t>(n_predicates), predicates.end());
    inputs.push_back(node);
    return right_side;
  }
  inputs.push_back(node);
  return false;
}

// The exhaustive search over input sets, costed piece by piece: the
// figures of a candidate are those the cost model gives its whole tree, so
// no candidate tree is built until the best one is known.
class SubsetSearch {
 public:
  // Input i is bit i and predicate j is bit j of a 64-bit mask, and the table has 2^n entries, 256
  // for 8 inputs. The limits checked in order_product keep both within range.
  SubsetSearch(std::vector<LogicalPlan>& inputs, const std::vector<ast::Expr>& predicates,
               const std::vector<NameSet>& input_names, const std::vector<NameSet>& predicate_names,
               Estimator& estimator)
      : inputs_(inputs),
        predicates_(predicates),
        estimator_(estimator),
        full_((uint64_t{1} << inputs.size()) - 1),
        table_(size_t{1} << inputs.size()) {
    // Per predicate, per name: the inputs binding it. A predicate is covered
    // by an input set that meets every one of these masks.
    binders_.resize(predicates.size());
    for (size_t j = 0; j < predicates.size(); ++j) {
      for (const std::string& name : predicate_names[j]) {
        // If input 0 binds a and input 2 binds b, a.x = b.y gets the masks 001 and 100, so the
        // sets 101 and 111 cover it but 011 does not. A name that no input binds leaves a mask of
        // 0, which no set meets.
        uint64_t mask = 0;
        for (size_t i = 0; i < inputs.size(); ++i)
          if (input_names[i].contains(name)) mask |= uint64_t{1} << i;
        binders_[j].push_back(mask);
      }
    }
  }

  LogicalPlan run() {
    const size_t n = inputs_.size();
    for (size_t i = 0; i < n; ++i) {
      Entry e;
      e.present = true;
      e.input = i;
      e.figures = estimator_.figures(inputs_[i]);
      attach(e, uint64_t{1} << i);
      table_[uint64_t{1} << i] = std::move(e);
    }
    // Sets are solved by growing size, so both halves of any split are already in the table.
    for (size_t s = 2; s <= n; ++s) {
      for (uint64_t g = 1; g <= full_; ++g) {
        if (static_cast<size_t>(std::popcount(g)) != s) continue;
        Entry best;
        // Steps through the proper subsets of g in falling order. For g = 111, h runs 110, 101,
        // 100, 011, 010, 001, and the test h < t keeps 011|100, 010|101 and 001|110, so each split
        // is costed once.
        for (uint64_t h = g & (g - 1); h != 0; h = g & (h - 1)) {
          const uint64_t t = g ^ h;
          if (h >= t || !table_[h].present || !table_[t].present) continue;
          Entry candidate;
          candidate.present = true;
          candidate.left = h;
          candidate.right = t;
          // A predicate tested inside either half counts as done here, so attach does not add it
          // again.
          candidate.applied = table_[h].applied | table_[t].applied;
          candidate.figures = estimator_.product_figures(table_[h].figures, table_[t].figures);
          attach(candidate, g);
          // The strict comparison keeps the first split found when costs are equal, which makes
          // the result repeatable.
          if (!best.present || candidate.figures.cost < best.figures.cost) best = std::move(candidate);
        }
        table_[g] = std::move(best);
      }
    }
    LogicalPlan plan = build(full_);
    // What is left names something that no input binds, so no set covered it; it goes on top
    // rather than being lost.
    for (size_t j = 0; j < predicates_.size(); ++j)
      if ((table_[full_].applied & (uint64_t{1} << j)) == 0)
        plan = rewrite::filtered(std::move(plan), predicates_[j]);
    return plan;
  }

 private:
  struct Entry {
    bool present = false;
    size_t input = 0;   // a single input, when left is 0
    uint64_t left = 0;  // input sets of a product
    uint64_t right = 0;
    Figures figures;
    // Bit j is set when predicate j is tested anywhere in this tree, whereas attached lists just
    // those wrapped around its root.
    uint64_t applied = 0;
    std::vector<size_t> attached;  // predicates wrapped around, innermost first
  };

  bool covered(size_t j, uint64_t g) const {
    for (const uint64_t binders : binders_[j])
      if ((binders & g) == 0) return false;
    return true;
  }

  // A predicate that the inputs outside `g` cover as well (one that names
  // nothing, or whose names inputs on both sides bind) could be placed on
  // both sides of a product and so tested twice: it waits for a set whose
  // rest does not cover it, at the latest the whole product.
  bool placeable(size_t j, uint64_t g) const {
    const uint64_t rest = full_ ^ g;
    return covered(j, g) && (rest == 0 || !covered(j, rest));
  }

  // Adds every predicate that can first be tested at g, in index order, and updates the figures
  // after each one, so the next is costed on the rows that remain.
  void attach(Entry& e, uint64_t g) const {
    for (size_t j = 0; j < predicates_.size(); ++j) {
      const uint64_t bit = uint64_t{1} << j;
      if ((e.applied & bit) != 0 || !placeable(j, g)) continue;
      e.figures = estimator_.filter_figures(predicates_[j], e.figures);
      e.applied |= bit;
      e.attached.push_back(j);
    }
  }

  // Moves the inputs out of inputs_, so it can run only once per search. The two halves of a split
  // share no input, hence none is moved twice.
  LogicalPlan build(uint64_t g) {
    Entry& e = table_[g];
    LogicalPlan plan =
        e.left == 0 ? std::move(inputs_[e.input])
                    : LogicalPlan(L::CartesianProduct{PlanBox(build(e.left)), PlanBox(build(e.right))});
    for (const size_t j : e.attached) plan = rewrite::filtered(std::move(plan), predicates_[j]);
    return plan;
  }

  std::vector<LogicalPlan>& inputs_;
  const std::vector<ast::Expr>& predicates_;
  Estimator& estimator_;
  uint64_t full_;  // every input
  std::vector<std::vector<uint64_t>> binders_;
  std::vector<Entry> table_;
};

// Starts from the cheapest input and at each step joins the one whose product with the plan so far
// costs least. Predicates are applied as soon as their names are covered, so current already
// reflects their effect when the next input is chosen.
LogicalPlan greedy_order(std::vector<LogicalPlan>& inputs, const std::vector<ast::Expr>& predicates,
                         const std::vector<NameSet>& input_names, const std::vector<NameSet>& predicate_names,
                         Estimator& estimator) {
  std::vector<Figures> figures;
  figures.reserve(inputs.size());
  for (const LogicalPlan& input : inputs) figures.push_back(estimator.figures(input));
  size_t first = 0;
  for (size_t i = 1; i < inputs.size(); ++i)
    if (figures[i].cost < figures[first].cost) first = i;
  std::vector<bool> used(inputs.size(), false);
  std::vector<bool> applied(predicates.size(), false);
  used[first] = true;
  LogicalPlan plan = std::move(inputs[first]);
  Figures current = figures[first];
  NameSet covered = input_names[first];
  // A predicate that names nothing goes above the whole product, as in the
  // exhaustive search.
  auto wrap_covered = [&] {
    for (size_t j = 0; j < predicates.size(); ++j) {
      if (applied[j] || predicate_names[j].empty() || !predicate_names[j].is_subset(covered)) continue;
      plan = rewrite::filtered(std::move(plan), predicates[j]);
      current = estimator.filter_figures(predicates[j], current);
      applied[j] = true;
    }
  };
  wrap_covered();
  for (size_t joined = 1; joined < inputs.size(); ++joined) {
    std::optional<size_t> best;
    Figures best_figures;
    for (size_t i = 0; i < inputs.size(); ++i) {
      if (used[i]) continue;
      const Figures candidate = estimator.product_figures(current, figures[i]);
      if (!best || candidate.cost < best_figures.cost) {
        best = i;
        best_figures = candidate;
      }
    }
    // One input is used up per round, so at least one was free and best holds a value.
    used[*best] = true;
    plan = L::CartesianProduct{PlanBox(std::move(plan)), PlanBox(std::move(inputs[*best]))};
    current = best_figures;
    for (const std::string& name : input_names[*best]) covered.insert(name);
    wrap_covered();
  }
  // Still open are the predicates without names and those with a name that no input binds.
  for (size_t j = 0; j < predicates.size(); ++j)
    if (!applied[j]) plan = rewrite::filtered(std::move(plan), predicates[j]);
  return plan;
}

}  // namespace

bool flatten_product(const LogicalPlan& node, std::vector<LogicalPlan>& inputs,
                     std::vector<ast::Expr>& predicates) {
  return flatten(node, inputs, predicates, false);
}

// Flattening copies, so node is still whole and can be returned when it holds no product.
LogicalPlan order_product(LogicalPlan node, Estimator& estimator) {
  std::vector<LogicalPlan> inputs;
  std::vector<ast::Expr> predicates;
  if (!flatten_product(node, inputs, predicates) || inputs.size() < 2) return node;
  // This must come before the search: it settles products buried in an input, for example under an
  // expansion, and the search then costs the input as it will be in the final plan.
  for (LogicalPlan& input : inputs) input = reorder(std::move(input), estimator);
  std::vector<NameSet> input_names(inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) inputs[i].bound_variables(input_names[i]);
  std::vector<NameSet> predicate_names(predicates.size());
  for (size_t j = 0; j < predicates.size(); ++j)
    planner::collect_variables(predicates[j], predicate_names[j]);
  if (inputs.size() <= kMaxExhaustiveInputs && predicates.size() <= kMaxExhaustivePredicates)
    return SubsetSearch(inputs, predicates, input_names, predicate_names, estimator).run();
  return greedy_order(inputs, predicates, input_names, predicate_names, estimator);
}

LogicalPlan reorder(LogicalPlan plan, Estimator& estimator) {
  // Rewrites in place, with its own stack: plans are as deep as the
  // statement is long.
  std::vector<LogicalPlan*> work{&plan};
  while (!work.empty()) {
    LogicalPlan* p = work.back();
    work.pop_back();
    // There is no default label, so a compiler that checks enum switches can report a kind that is
    // not listed.
    switch (p->kind()) {
      case PlanKind::CartesianProduct:
        *p = order_product(std::move(*p), estimator);
        break;
      case PlanKind::Filter: {
        // Looks through the whole stack of Filters before deciding. Over a product, the stack is
        // handed over from its top, so that all its predicates take part in the ordering; nothing
        // below is pushed, because order_product visits the inputs itself.
        const LogicalPlan* below = p;
        while (const auto* f = below->get_if<L::Filter>()) below = &*f->input;
        if (below->is<L::CartesianProduct>())
          *p = order_product(std::move(*p), estimator);
        else
          work.push_back(&*p->get_if<L::Filter>()->input);
        break;
      }
      case PlanKind::ExpandAll:
      case PlanKind::ExpandInto:
      case PlanKind::ExpandBoth:
      case PlanKind::DistinctExpand:
      case PlanKind::Projection:
      case PlanKind::Sort:
      case PlanKind::Limit:
      case PlanKind::Skip:
      case PlanKind::EagerAggregation:
      case PlanKind::Union:
      case PlanKind::HashJoin:
      case PlanKind::OptionalExpand: {
        LogicalPlan::Children children = p->children();
        for (size_t i = children.count; i > 0; --i) work.push_back(&**children.items[i - 1]);
        break;
      }
      // The walk stops here.
      case PlanKind::AllNodesScan:
      case PlanKind::ScanFilterProject:
      case PlanKind::Unwind:
      case PlanKind::LoadCsv:
      case PlanKind::CreateNode:
      case PlanKind::CreateRelationship:
      case PlanKind::SetProperty:
      case PlanKind::Remove:
      case PlanKind::Delete:
      case PlanKind::Merge:
      case PlanKind::BindPath:
      case PlanKind::BindPathEndpoints:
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
      case PlanKind::WeightedShortestPath:
      case PlanKind::ShortestPath:
        break;
    }
  }
  return plan;
}

}  // namespace cypher::optimizer::join_order
