/*
 * Estimates how many rows a logical plan yields and what it costs, from the graph's counts, its
 * statistics when there are some, and fixed guesses for the rest. Estimator::figures walks the
 * plan children first and hands each node the finished figures of its inputs; node_figures
 * combines them, with predicate_selectivity for filters and scan_rows for scans. Three numbers
 * travel upwards: rows answers estimate_rows, while cost_rows and cost answer plan_cost. An
 * Estimator reads statistics and node count once and remembers label counts, so its estimates
 * belong to the graph as it was then.
 */
#include "cypher/optimizer/estimates.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/util/assert.h"
#include "core/util/overloaded.h"

namespace cypher::optimizer {

using planner::LogicalPlan;
using L = LogicalPlan;
using planner::PlanKind;

namespace {

double at_least_one(double v) { return v < 1.0 ? 1.0 : v; }

// The conjuncts of an AND tree, left before right, without recursion: a
// stack of merged filters makes a left-deep tree as tall as the stack.
void and_conjuncts(const ast::Expr& e, std::vector<const ast::Expr*>& out) {
  std::vector<const ast::Expr*> work{&e};
  while (!work.empty()) {
    const ast::Expr* x = work.back();
    work.pop_back();
    const auto* b = x->get_if<ast::Expr::BinaryOp>();
    if (b != nullptr && b->op == ast::BinaryOperator::And) {
      // The right side goes on first, so the left is popped first: (a AND b) AND c comes out as a,
      // b, c.
      work.push_back(&*b->right);
      work.push_back(&*b->left);
    } else {
      out.push_back(x);
    }
  }
}

// Fixed guesses that look at the operator only, not at the operands or the statistics: equality
// keeps one row in a hundred, a range a third.
double comparison_link_selectivity(ast::ComparisonOperator op) {
  switch (op) {
    case ast::ComparisonOperator::Eq:
      return 0.01;
    case ast::ComparisonOperator::Neq:
      return 0.99;
    case ast::ComparisonOperator::Lt:
    case ast::ComparisonOperator::Lte:
    case ast::ComparisonOperator::Gt:
    case ast::ComparisonOperator::Gte:
      return 0.33;
  }
  VERIFY_NOT_REACHED();
}

// The count of a LIMIT or SKIP when it is an integer literal.
std::optional<double> literal_count(const ast::Expr& count) {
  // Anything but an integer literal, such as a parameter or a sum, gives none, and Limit and Skip
  // then leave their input's rows as they are.
  const auto* lit = count.get_if<ast::Expr::Literal>();
  if (lit == nullptr) return std::nullopt;
  const auto* n = std::get_if<ast::LiteralValue::Integer>(&lit->value.value);
  if (n == nullptr) return std::nullopt;
  return static_cast<double>(n->value);
}

}  // namespace

double predicate_selectivity(const ast::Expr& predicate) {
  using E = ast::Expr;
  const auto* binary = predicate.get_if<E::BinaryOp>();
  if (binary != nullptr && binary->op == ast::BinaryOperator::And) {
    std::vector<const ast::Expr*> conjuncts;
    and_conjuncts(predicate, conjuncts);
    double s = 1.0;
    // The conjuncts are taken as independent: an equality AND a range gives 0.01 * 0.33 = 0.0033.
    // After the flattening no conjunct is itself an AND, so a long chain of them does not deepen
    // the recursion.
    for (const ast::Expr* c : conjuncts) s = s * predicate_selectivity(*c);
    return s;
  }
  // Each kind of expression has its own entry and there is no catch-all, so a new kind does not
  // compile until it is given a figure. 0.5 stands where the kind says nothing about the outcome.
  return std::visit(core::util::Overloaded{
                        [](const E::BinaryOp& x) {
                          // AND was handled above, so this 0.5 is for the remaining binary
                          // operators.
                          if (x.op != ast::BinaryOperator::Or) return 0.5;
                          const double s1 = predicate_selectivity(*x.left);
                          const double s2 = predicate_selectivity(*x.right);
                          // Either side may hold, less the overlap counted twice: two equalities
                          // give 0.01 + 0.01 - 0.0001 = 0.0199. The result stays within 0 and 1
                          // when both sides do.
                          return s1 + s2 - s1 * s2;
                        },
                        [](const E::UnaryOp& x) {
                          return x.op == ast::UnaryOperator::Not ? 1.0 - predicate_selectivity(*x.operand)
                                                                 : 0.5;
                        },
                        [](const E::Comparison& x) {
                          // Each link of a chain narrows further: 1 < x < 10 has two range links
                          // and gives 0.33 * 0.33, about 0.11.
                          double s = 1.0;
                          for (const E::ComparisonLink& link : x.links)
                            s = s * comparison_link_selectivity(link.op);
                          return s;
                        },
                        [](const E::In&) { return 0.05; },
                        [](const E::IsNull&) { return 0.05; },
                        [](const E::IsNotNull&) { return 0.95; },
                        [](const E::StringOp&) { return 0.15; },
                        [](const E::ExistentialSubquery&) { return 0.3; },
                        [](const E::FullExistentialSubquery&) { return 0.3; },
                        [](const E::PatternPredicate&) { return 0.3; },
                        [](const E::OperatorChain&) { return 0.5; },
                        [](const E::Literal&) { return 0.5; },
                        [](const E::Variable&) { return 0.5; },
                        [](const E::Parameter&) { return 0.5; },
                        [](const E::Property&) { return 0.5; },
                        [](const E::FunctionCall&) { return 0.5; },
                        [](const E::ListLiteral&) { return 0.5; },
                        [](const E::MapLiteral&) { return 0.5; },
                        [](const E::Case&) { return 0.5; },
                        [](const E::ListIndex&) { return 0.5; },
                        [](const E::ListSlice&) { return 0.5; },
                        [](const E::ListComprehension&) { return 0.5; },
                        [](const E::CountSubquery&) { return 0.5; },
                        [](const E::QuantifierExpr&) { return 0.5; },
                        [](const E::PatternComprehension&) { return 0.5; },
                        [](const E::Reduce&) { return 0.5; },
                        [](const E::MapProjection&) { return 0.5; },
                    },
                    predicate.node);
}

Estimator::Estimator(const core::graph::GraphAccess& graph)
    : graph_(graph), stats_(graph.statistics()), node_count_(graph.node_count()) {}

std::optional<uint64_t> Estimator::statistics_label_count(std::string_view label) const {
  // None means either no statistics at all or a label they do not list. scan_rows then asks the
  // graph for the count, while the index scans fall back on the count of all nodes.
  if (stats_ == nullptr) return std::nullopt;
  const auto it = stats_->labels.find(label);
  if (it == stats_->labels.end()) return std::nullopt;
  return it->second.node_count;
}

double Estimator::scan_rows(const std::optional<std::string>& label) {
  if (!label) return static_cast<double>(node_count_);
  if (const std::optional<uint64_t> counted = statistics_label_count(*label))
    return static_cast<double>(*counted);
  // The graph is asked at most once per label for the life of the Estimator; a count of 0 is
  // remembered as well.
  auto it = label_counts_.find(*label);
  if (it == label_counts_.end()) it = label_counts_.emplace(*label, graph_.node_count_by_label(*label)).first;
  return static_cast<double>(it->second);
}

Estimator::Figures Estimator::product_figures(const Figures& left, const Figures& right) const {
  // Every pair is a row, and each is charged once on top of both inputs: 10 and 20 rows with costs
  // 10 and 20 give 200 rows at cost 230.
  const double rows = left.rows * right.rows;
  return Figures{rows, rows, left.cost + right.cost + rows};
}

Estimator::Figures Estimator::filter_figures(const ast::Expr& predicate, const Figures& input) const {
  const double rows = at_least_one(input.rows * predicate_selectivity(predicate));
  // The charge is for the rows tested, not for those kept: an equality over 1000 rows of cost 1000
  // gives 10 rows at cost 1200.
  return Figures{rows, rows, 0.2 * input.cost_rows + input.cost};
}

// ch must hold the finished figures of the plan's inputs, in the order of its children; kinds
// without an input do not read it.
Estimator::Figures Estimator::node_figures(const LogicalPlan& plan, const Figures* ch) {
  // Kinds whose rows and cost pass through from their input.
  auto through = [&](const auto&) { return Figures{ch[0].rows, ch[0].cost_rows, ch[0].cost}; };
  auto nothing = [](const auto&) { return Figures{0, 0, 0}; };
  auto expand = [&](const auto& x, PlanKind kind) {
    const double in = ch[0].rows;
    double rows = 0;
    if (stats_ == nullptr) {
      // Without statistics each input row is taken to reach two neighbours.
      rows = 2 * in;
    } else {
      double d = 0;
      // Only the first type of the pattern is looked up. With no type, or one the statistics do
      // not list, the average degree over the whole graph is used.
      const auto type = x.types.empty() ? stats_->edge_types.end() : stats_->edge_types.find(x.types.front());
      if (type != stats_->edge_types.end()) {
        const core::graph::EdgeTypeStats& t = type->second;
        // Count over distinct ends is the average fan-out: 1000 relationships from 100 sources
        // give 10 per input row for ExpandAll. ExpandBoth divides by the smaller number and so
        // gets the larger fan-out.
        uint64_t divisor = kind == PlanKind::ExpandAll    ? t.distinct_sources
                           : kind == PlanKind::ExpandInto ? t.distinct_targets
                                                          : std::min(t.distinct_sources, t.distinct_targets);
        // Avoids a division by zero when the statistics record no distinct ends.
        if (divisor == 0) divisor = 1;
        d = static_cast<double>(t.count) / static_cast<double>(divisor);
      } else {
        d = stats_->total_nodes == 0
                ? 1.0
                : static_cast<double>(stats_->total_edges) / static_cast<double>(stats_->total_nodes);
      }
      rows = in * d;
    }
    return Figures{rows, rows, 2 * rows + ch[0].cost};
  };
  // The fixed 2 makes an index unattractive for a handful of rows: 1 row costs 2.5 against 1 for a
  // plain scan, but 1000 rows cost 502 against 1000.
  auto index_scan = [](double rows) { return Figures{rows, rows, 0.5 * rows + 2}; };
  return std::visit(
      core::util::Overloaded{
          [&](const L::AllNodesScan& x) {
            const double rows = at_least_one(scan_rows(x.label));
            return Figures{rows, rows, rows};
          },
          [&](const L::ScanFilterProject& x) {
            double rows = at_least_one(scan_rows(x.label));
            if (x.filter) rows = at_least_one(rows * predicate_selectivity(*x.filter));
            if (x.distinct) rows = at_least_one(rows * 0.9);
            // The limit comes after the floors, so LIMIT 0 does give 0 rows. With 1000 nodes, an
            // equality, DISTINCT and LIMIT 5 the rows go 1000, 10, 9, 5, and the cost is 1.3 * 5 =
            // 6.5.
            if (x.limit) rows = std::min(rows, static_cast<double>(*x.limit));
            return Figures{rows, rows, 1.3 * rows};
          },
          [&](const L::ExpandAll& x) { return expand(x, PlanKind::ExpandAll); },
          [&](const L::ExpandInto& x) { return expand(x, PlanKind::ExpandInto); },
          [&](const L::ExpandBoth& x) { return expand(x, PlanKind::ExpandBoth); },
          [&](const L::DistinctExpand&) {
            // A flat factor of ten, whatever the statistics say.
            return Figures{10 * ch[0].rows, 10 * ch[0].cost_rows, 5 * ch[0].cost_rows + ch[0].cost};
          },
          [&](const L::Filter& x) { return filter_figures(x.predicate, ch[0]); },
          [&](const L::Projection& x) {
            const double rows = x.distinct ? at_least_one(ch[0].rows * 0.9) : ch[0].rows;
            // DISTINCT lowers rows but not cost_rows, so from here up the two can differ.
            return Figures{rows, ch[0].cost_rows, 0.1 * ch[0].cost_rows + ch[0].cost};
          },
          [&](const L::Sort&) {
            const double r = ch[0].cost_rows;
            // For one row or fewer the logarithm is zero or negative and would lower the cost, so
            // nothing is added. 1024 rows add 1.5 * 1024 * 10 = 15360.
            const double cost = r > 1 ? ch[0].cost + 1.5 * r * std::log2(r) : ch[0].cost;
            return Figures{ch[0].rows, r, cost};
          },
          [&](const L::Limit& x) {
            Figures f{ch[0].rows, ch[0].cost_rows, ch[0].cost};
            if (const std::optional<double> n = literal_count(x.count)) {
              f.rows = std::min(f.rows, *n);
              f.cost_rows = std::min(f.cost_rows, *n);
            }
            // The input's cost stays whole: no credit is given for stopping early.
            return f;
          },
          [&](const L::Skip& x) {
            Figures f{ch[0].rows, ch[0].cost_rows, ch[0].cost};
            if (const std::optional<double> n = literal_count(x.count)) {
              // Skipping more rows than there are leaves 0, not a negative count.
              f.rows = std::max(0.0, f.rows - *n);
              f.cost_rows = std::max(0.0, f.cost_rows - *n);
            }
            return f;
          },
          [&](const L::EagerAggregation&) {
            // One group per ten rows, at least one: 1000 rows give 100 groups and add 500 to the
            // cost.
            return Figures{at_least_one(0.1 * ch[0].rows), at_least_one(0.1 * ch[0].cost_rows),
                           0.5 * ch[0].cost_rows + ch[0].cost};
          },
          [&](const L::Union& x) {
            double rows = ch[0].rows + ch[1].rows;
            double cost_rows = ch[0].cost_rows + ch[1].cost_rows;
            // Without ALL a fifth of the rows is taken to be duplicates; removing them adds no
            // cost.
            if (!x.all) {
              rows = rows * 0.8;
              cost_rows = cost_rows * 0.8;
            }
            return Figures{rows, cost_rows, ch[0].cost + ch[1].cost};
          },
          [&](const L::Unwind&) {
            const double rows = 5 * ch[0].rows;
            return Figures{rows, rows, 0.1 * rows + ch[0].cost};
          },
          [&](const L::LoadCsv&) {
            const double rows = 100 * ch[0].rows;
            return Figures{rows, rows, rows + ch[0].cost};
          },
          [&](const L::CreateNode& x) { return through(x); },
          [&](const L::CreateRelationship& x) { return through(x); },
          [&](const L::SetProperty& x) { return through(x); },
          [&](const L::Remove& x) { return through(x); },
          [&](const L::Delete& x) { return through(x); },
          [&](const L::Merge& x) { return through(x); },
          [&](const L::OptionalExpand&) {
            // An optional match keeps an input row that finds nothing, so the estimate does not
            // fall below the first input's rows.
            const double rows = std::max(ch[0].rows, ch[1].rows);
            return Figures{rows, rows, 0.1 * ch[0].cost_rows + ch[0].cost + ch[1].cost};
          },
          [&](const L::CartesianProduct&) { return product_figures(ch[0], ch[1]); },
          [&](const L::HashJoin&) {
            const double l = ch[0].rows;
            const double r = ch[1].rows;
            // One pair in a hundred matches, but no fewer rows than the smaller input: 1000 and 50
            // give 500, while 20 and 10 give 10 and not 2. The cost weighs the left input three
            // times as much as the right, so swapping the inputs changes it.
            const double rows = std::max(0.01 * l * r, std::min(l, r));
            return Figures{rows, rows,
                           ch[0].cost + ch[1].cost + 1.5 * ch[0].cost_rows + 0.5 * ch[1].cost_rows};
          },
          [&](const L::BindPath& x) { return through(x); },
          [&](const L::BindPathEndpoints& x) { return through(x); },
          [&](const L::ProcedureCall& x) { return through(x); },
          [&](const L::EmptyRow&) {
            // One row at no cost, so that kinds which multiply their input's rows start from 1 and
            // not from 0.
            return Figures{1, 1, 0};
          },
          [&](const L::NodeIndexScan& x) {
            double rows = 0;
            if (const std::optional<uint64_t> lc = statistics_label_count(x.label)) {
              // A label count was found, so stats_ is not null here. Properties are keyed as
              // label, dot, property; 1000 nodes with 50 distinct values give 20 rows per lookup.
              // With no entry, or no distinct values, 1% of the label's nodes is used.
              const auto prop = stats_->properties.find(x.label + "." + x.property);
              if (prop != stats_->properties.end() && prop->second.distinct != 0)
                rows = static_cast<double>(*lc) / static_cast<double>(prop->second.distinct);
              else
                rows = static_cast<double>(*lc) * 0.01;
            } else {
              rows = static_cast<double>(node_count_) * 0.01;
            }
            return index_scan(at_least_one(rows));
          },
          [&](const L::NodeIndexRangeScan& x) {
            const std::optional<uint64_t> lc = statistics_label_count(x.label);
            const double base = static_cast<double>(lc ? *lc : node_count_);
            // The same third that a range comparison gets in a filter, taken of the label's nodes
            // or, without a count for it, of all nodes.
            return index_scan(at_least_one(0.33 * base));
          },
          [&](const L::CreateIndex& x) { return nothing(x); },
          [&](const L::DropIndex& x) { return nothing(x); },
          [&](const L::AnalyzeGraph& x) { return nothing(x); },
          [&](const L::CreateConstraint& x) { return nothing(x); },
          [&](const L::DropConstraint& x) { return nothing(x); },
          [&](const L::CreateEdgeIndex& x) { return nothing(x); },
          [&](const L::DropEdgeIndex& x) { return nothing(x); },
          [&](const L::ShowIndexes& x) { return nothing(x); },
          [&](const L::ShowConstraints& x) { return nothing(x); },
          [&](const L::WeightedShortestPath& x) { return through(x); },
          [&](const L::ShortestPath& x) { return through(x); },
      },
      plan.node);
}

Estimator::Figures Estimator::figures(const LogicalPlan& plan) {
  // Bottom-up without recursion: plans are as deep as the statement is long.
  struct Frame {
    const LogicalPlan* plan;
    size_t next = 0;
    // Room for two inputs, the most that node_figures reads; a plan kind with a third would write
    // past the end.
    Figures children[2];
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{&plan});
  Figures done;
  while (!stack.empty()) {
    Frame& top = stack.back();
    const LogicalPlan::ConstChildren children = top.plan->children();
    if (top.next < children.count) {
      const LogicalPlan* child = &**children.items[top.next];
      // Advanced before the push, because push_back may move the stack's storage and leave top
      // dangling; after it the loop starts over with a fresh reference.
      ++top.next;
      stack.push_back(Frame{child});
      continue;
    }
    done = node_figures(*top.plan, top.children);
    stack.pop_back();
    // The parent's next already points past this child, so the child's place is next - 1. For a
    // join of two scans the order is first scan, second scan, join, and done ends as the root's
    // figures.
    if (!stack.empty()) stack.back().children[stack.back().next - 1] = done;
  }
  return done;
}

double Estimator::estimate_rows(const LogicalPlan& plan) { return figures(plan).rows; }

PlanCost Estimator::plan_cost(const LogicalPlan& plan) {
  const Figures f = figures(plan);
  // Takes cost_rows, not rows: for a DISTINCT projection over 1000 rows this reports 1000, where
  // estimate_rows reports 900.
  return PlanCost{f.cost_rows, f.cost};
}

uint64_t estimate_label_count(const std::optional<std::string>& label,
                              const core::graph::GraphAccess& graph) {
  if (!label) return graph.node_count();
  const std::shared_ptr<const core::graph::GraphStats> stats = graph.statistics();
  // Unlike Estimator::scan_rows this does not have the graph count the label: without a figure in
  // the statistics the answer is the count of all nodes.
  if (stats == nullptr || stats->labels.empty()) return graph.node_count();
  const auto it = stats->labels.find(*label);
  return it == stats->labels.end() ? graph.node_count() : it->second.node_count;
}

}  // namespace cypher::optimizer

namespace cypher::optimizer::join_order {

double estimate_rows(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph) {
  // Each call builds its own Estimator, reading the statistics anew and starting with no label
  // counts; for many plans over one graph a shared Estimator saves that work.
  return Estimator(graph).estimate_rows(plan);
}

PlanCost plan_cost(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph) {
  return Estimator(graph).plan_cost(plan);
}

}  // namespace cypher::optimizer::join_order
