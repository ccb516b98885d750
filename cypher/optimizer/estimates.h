#pragma once

// The optimizer's numbers: how many rows a plan is expected to produce, what
// running it costs, and what fraction of rows a predicate keeps. Join
// ordering compares candidate orders by cost; the expand-chain reversal
// compares the rows of two scans.
//
// Counts come from the graph's cached statistics when they hold the label or
// type asked for, else from the graph's count accessors (never from a list
// of node ids). Every value is a double; the arithmetic is written out in a
// fixed order, so the same plan and statistics always give the same bits
// (the build never contracts floating-point operations).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/graph/graph_access.h"
#include "cypher/ast/ast.h"
#include "cypher/planner/logical_plan.h"

namespace cypher::optimizer {

// The fraction of rows the predicate keeps, from its shape alone.
[[nodiscard]] double predicate_selectivity(const ast::Expr& predicate);

// Rows and cost of a plan as join ordering compares them.
struct PlanCost {
  double rows = 0;
  double cost = 0;
};

// Estimates read through one graph handle for the length of one optimize()
// call: the statistics are taken once, and every label's count is read once
// and remembered. The handle must outlive the estimator; used from one
// thread.
class Estimator {
 public:
  explicit Estimator(const core::graph::GraphAccess& graph);

  // Rows the plan is expected to produce.
  [[nodiscard]] double estimate_rows(const planner::LogicalPlan& plan);
  // Rows and cost by the cost model (its rows differ from estimate_rows for
  // a few kinds, such as a distinct Projection).
  [[nodiscard]] PlanCost plan_cost(const planner::LogicalPlan& plan);

  // The number of nodes a scan of the label visits: the statistics' count
  // for the label when they hold it, else the graph's count of that label;
  // without a label, the graph's node count.
  [[nodiscard]] double scan_rows(const std::optional<std::string>& label);
  // The label's node count in the statistics, if they hold it.
  [[nodiscard]] std::optional<uint64_t> statistics_label_count(std::string_view label) const;

  [[nodiscard]] const core::graph::GraphAccess& graph() const { return graph_; }
  [[nodiscard]] const core::graph::GraphStats* statistics() const { return stats_.get(); }
  [[nodiscard]] uint64_t node_count() const { return node_count_; }

  // estimate_rows and plan_cost of one node from the figures of its
  // children, for callers that build plans piece by piece and keep the
  // figures of the pieces. `rows` is estimate_rows.
  struct Figures {
    double rows = 0;       // estimate_rows
    double cost_rows = 0;  // the rows of plan_cost
    double cost = 0;
  };
  [[nodiscard]] Figures product_figures(const Figures& left, const Figures& right) const;
  [[nodiscard]] Figures filter_figures(const ast::Expr& predicate, const Figures& input) const;
  [[nodiscard]] Figures figures(const planner::LogicalPlan& plan);

 private:
  // The node's figures from those of its children (in children() order).
  Figures node_figures(const planner::LogicalPlan& plan, const Figures* children);

  const core::graph::GraphAccess& graph_;
  std::shared_ptr<const core::graph::GraphStats> stats_;
  uint64_t node_count_;
  std::map<std::string, uint64_t, std::less<>> label_counts_;
};

// The label-size estimate that decides scan fusion: no label, or no
// statistics, or a label the statistics do not hold, gives the graph's node
// count; otherwise the statistics' count of the label.
[[nodiscard]] uint64_t estimate_label_count(const std::optional<std::string>& label,
                                            const core::graph::GraphAccess& graph);

}  // namespace cypher::optimizer

namespace cypher::optimizer::join_order {

// One-off forms of the Estimator's answers, each with a fresh estimator.
[[nodiscard]] double estimate_rows(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph);
[[nodiscard]] PlanCost plan_cost(const planner::LogicalPlan& plan, const core::graph::GraphAccess& graph);

}  // namespace cypher::optimizer::join_order
