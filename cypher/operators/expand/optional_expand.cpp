/*
 * Runs an optional pattern once per input row and falls back to the row itself when the pattern
 * gives nothing. OptionalExpand keeps the current row in argument_ and has the factory build a
 * branch that borrows it; that row must stay in place until the branch is gone. At the bottom of a
 * branch, ArgumentScan merges scanned nodes into the borrowed row or tests a node already bound
 * there. Plan kinds are sorted by runs_over_argument, and Unsupported turns a kind with no such
 * meaning into a query error on the first pull.
 */
#include "cypher/operators/expand/optional_expand.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/util/try.h"
#include "cypher/operators/expand_support.h"
#include "cypher/operators/scan/id_list_scan.h"

namespace cypher::operators::expand {

namespace {

using core::graph::GraphAccess;
using operators::ExecContext;
using planner::LogicalPlan;

class ArgumentScan final : public operators::Operator {
 public:
  // A label scan checks a bound node's label; an index scan looks for it.
  enum class Check { Label, Found };

  // The names are kept as views and the argument as a reference, so what they point into must
  // outlive this operator.
  ArgumentScan(OperatorPtr scan, std::string_view variable, std::optional<std::string_view> label,
               Check check, const frame::Frame& argument)
      : scan_(std::move(scan)), variable_(variable), label_(label), check_(check), argument_(argument) {}

  [[nodiscard]] operators::PullResult next(GraphAccess& graph, const ExecContext& ctx) override {
    if (!slot_) slot_ = scan::required_slot(ctx, variable_);
    const size_t slot = *slot_;
    // The argument is never written to, so this test gives the same answer on every pull and the
    // operator stays in one mode for its whole life.
    if (argument_[slot].is_null()) {
      std::optional<frame::Frame> row = TRY(scan_->next(graph, ctx));
      if (!row) return std::nullopt;
      frame::Frame out = argument_.clone();
      // Only the scanned variable's cell is taken from the scan's row; the other cells keep the
      // argument's values, which the scan does not know.
      out[slot] = std::move((*row)[slot]);
      return out;
    }
    // A bound argument yields at most one row, so the flag is set before the test and a later pull
    // ends without testing again.
    if (checked_) return std::nullopt;
    checked_ = true;
    if (TRY(passes(slot, graph, ctx))) return argument_.clone();
    return std::nullopt;
  }

 private:
  [[nodiscard]] QueryExpected<bool> passes(size_t slot, GraphAccess& graph, const ExecContext& ctx) {
    if (check_ == Check::Label) {
      const std::optional<core::NodeId> id = operators::node_id_in(argument_[slot]);
      if (!id || !label_) return true;
      const std::optional<uint32_t> label = graph.interner().lookup(*label_);
      // The node is read even when the label name is unknown to the graph, so a failed read is
      // reported rather than taken as no match.
      const core::graph::NodeRecordRef node = TRY(graph.get_node(*id));
      return label && node->has_label(*label);
    }
    // The null case was handled in next, so an error here means that the cell holds something
    // other than a node.
    const core::NodeId bound = TRY(operators::assign_node_id(argument_, slot));
    // Pulls the index scan until the bound node turns up; a miss costs the whole scan.
    while (std::optional<frame::Frame> row = TRY(scan_->next(graph, ctx)))
      if (operators::node_id_in((*row)[slot]) == bound) return true;
    return false;
  }

  OperatorPtr scan_;
  std::string_view variable_;
  std::optional<std::string_view> label_;
  Check check_;
  const frame::Frame& argument_;
  std::optional<size_t> slot_;
  bool checked_ = false;
};

class Unsupported final : public operators::Operator {
 public:
  explicit Unsupported(const LogicalPlan& node) : node_(node) {}
  [[nodiscard]] operators::PullResult next(GraphAccess&, const ExecContext&) override {
    return std::unexpected(QueryError::runtime(
        fmt::format("OPTIONAL MATCH over {} is not supported yet", node_.display_name())));
  }

 private:
  const LogicalPlan& node_;
};

}  // namespace

OperatorPtr scan_over_argument(const LogicalPlan& scan_node, OperatorPtr scan, const frame::Frame& argument) {
  using Check = ArgumentScan::Check;
  if (const auto* all = scan_node.get_if<LogicalPlan::AllNodesScan>())
    return std::make_unique<ArgumentScan>(
        std::move(scan), all->variable,
        all->label ? std::optional<std::string_view>(*all->label) : std::nullopt, Check::Label, argument);
  if (const auto* index = scan_node.get_if<LogicalPlan::NodeIndexScan>())
    return std::make_unique<ArgumentScan>(std::move(scan), index->variable, std::nullopt, Check::Found,
                                          argument);
  // The caller passes one of three scan kinds, so the pointer is dereferenced without a test once
  // the other two are ruled out.
  const auto& range = *scan_node.get_if<LogicalPlan::NodeIndexRangeScan>();
  return std::make_unique<ArgumentScan>(std::move(scan), range.variable, std::nullopt, Check::Found,
                                        argument);
}

bool runs_over_argument(planner::PlanKind kind) {
  using planner::PlanKind;
  static constexpr PlanKind kRuns[] = {
      PlanKind::AllNodesScan,
      PlanKind::NodeIndexScan,
      PlanKind::NodeIndexRangeScan,
      PlanKind::EmptyRow,
      PlanKind::Filter,
      PlanKind::ExpandAll,
      PlanKind::ExpandInto,
      PlanKind::ExpandBoth,
      PlanKind::DistinctExpand,
      PlanKind::CartesianProduct,
      PlanKind::HashJoin,
      PlanKind::BindPath,
      PlanKind::BindPathEndpoints,
      PlanKind::Unwind,
      PlanKind::ShortestPath,
      PlanKind::WeightedShortestPath,
  };
  return std::find(std::begin(kRuns), std::end(kRuns), kind) != std::end(kRuns);
}

OperatorPtr unsupported_over_argument(const LogicalPlan& node) { return std::make_unique<Unsupported>(node); }

operators::PullResult OptionalExpand::next(core::graph::GraphAccess& graph,
                                           const operators::ExecContext& ctx) {
  for (;;) {
    if (branch_) {
      if (std::optional<frame::Frame> row = TRY(branch_->next(graph, ctx))) {
        matched_ = true;
        return row;
      }
      // The branch borrows argument_, so it is destroyed before the row is moved out or replaced.
      // With no branch left, the next pull goes straight to the input and does not read the
      // moved-from row.
      branch_.reset();
      if (!matched_) return std::move(*argument_);
    }
    argument_ = TRY(input_->next(graph, ctx));
    if (!argument_) return std::nullopt;
    // A whole interval per row: the row's operators start counting afresh.
    TRY(meter_.step(0, frame::DeadlineMeter::kSteps));
    matched_ = false;
    // The factory gets the row in its final place, the member, because the operators it builds
    // keep referring to it across pulls.
    branch_ = branch_factory_(*argument_);
  }
}

}  // namespace cypher::operators::expand
