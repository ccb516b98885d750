/*
 * Maps a logical plan node to the operator that runs it, through one switch on the node's kind.
 * Scan kinds pass their plan fields straight to an operator's constructor, while a filter first
 * builds its input by recursion and then wraps the result. Kinds without an operator of their own
 * get one whose pull returns an error, so building still succeeds and the failure appears only
 * when rows are asked for.
 */
#include "cypher/executor/build_operator.h"

#include <fmt/format.h>

#include "core/util/assert.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/scan/all_nodes_scan.h"
#include "cypher/operators/scan/empty_row.h"
#include "cypher/operators/scan/node_index_range_scan.h"
#include "cypher/operators/scan/node_index_scan.h"

namespace cypher::executor {

namespace {

using planner::LogicalPlan;
using planner::PlanKind;

// The stand-in for a kind whose operator is not built yet: the query fails
// when it reaches the node, never before (EXPLAIN still describes it).
class NotSupported final : public Operator {
 public:
  // Only a view is kept, so the text behind the name must live as long as the operator.
  explicit NotSupported(std::string_view name) : name_(name) {}
  // Neither the graph nor the context is touched, and no state changes, so a second pull gives the
  // same error as the first.
  [[nodiscard]] PullResult next(core::graph::GraphAccess&, const ExecContext&) override {
    return std::unexpected(QueryError::runtime(fmt::format("{} is not supported yet", name_)));
  }

 private:
  std::string_view name_;
};

// Takes nothing but the name from the node. Its inputs are not built, so a scan below such a node
// is never created or pulled.
OperatorPtr not_supported(const LogicalPlan& node) {
  return std::make_unique<NotSupported>(node.display_name());
}

}  // namespace

// One line per kind: the operator of each kind is chosen here and nowhere
// else.
OperatorPtr build_operator(const LogicalPlan& node) {
  // There is no default case, which lets a compiler with switch warnings point out a newly added
  // kind that has no case here.
  switch (node.kind()) {
    case PlanKind::AllNodesScan: {
      // The result of get_if is dereferenced unchecked: this relies on kind() naming the
      // alternative the node really holds, as do the other cases that read plan fields.
      const auto& scan = *node.get_if<LogicalPlan::AllNodesScan>();
      // A present label is passed as a view into the plan's own string, an absent one as nullopt.
      return std::make_unique<operators::scan::AllNodesScan>(
          scan.variable, scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt);
    }
    case PlanKind::ScanFilterProject:
      return not_supported(node);
    case PlanKind::ExpandAll:
    case PlanKind::ExpandInto:
    case PlanKind::ExpandBoth:
      return not_supported(node);
    case PlanKind::DistinctExpand:
      return not_supported(node);
    case PlanKind::Filter:
      // Recursion goes one call deeper per nested filter: a filter over a filter over an all-nodes
      // scan takes three calls, and the scan is finished first. The input pointer must not be
      // null.
      return std::make_unique<operators::filter::Filter>(
          build_operator(*node.get_if<LogicalPlan::Filter>()->input),
          node.get_if<LogicalPlan::Filter>()->predicate);
    case PlanKind::Projection:
      return not_supported(node);
    case PlanKind::Sort:
      return not_supported(node);
    case PlanKind::Limit:
      return not_supported(node);
    case PlanKind::Skip:
      return not_supported(node);
    case PlanKind::EagerAggregation:
      return not_supported(node);
    case PlanKind::Union:
      return not_supported(node);
    case PlanKind::Unwind:
      return not_supported(node);
    case PlanKind::LoadCsv:
      return not_supported(node);
    case PlanKind::CreateNode:
      return not_supported(node);
    case PlanKind::CreateRelationship:
      return not_supported(node);
    case PlanKind::SetProperty:
      return not_supported(node);
    case PlanKind::Remove:
      return not_supported(node);
    case PlanKind::Delete:
      return not_supported(node);
    case PlanKind::Merge:
      return not_supported(node);
    case PlanKind::OptionalExpand:
      return not_supported(node);
    case PlanKind::CartesianProduct:
      return not_supported(node);
    case PlanKind::HashJoin:
      return not_supported(node);
    case PlanKind::BindPath:
      return not_supported(node);
    case PlanKind::BindPathEndpoints:
      return not_supported(node);
    case PlanKind::ProcedureCall:
      return not_supported(node);
    case PlanKind::EmptyRow:
      return std::make_unique<operators::scan::EmptyRow>();
    case PlanKind::NodeIndexScan: {
      const auto& scan = *node.get_if<LogicalPlan::NodeIndexScan>();
      return std::make_unique<operators::scan::NodeIndexScan>(scan.variable, scan.label, scan.property,
                                                              scan.value);
    }
    case PlanKind::NodeIndexRangeScan: {
      const auto& scan = *node.get_if<LogicalPlan::NodeIndexRangeScan>();
      // The operator needs op beside the value, since the value alone does not tell which side of
      // it the range lies on.
      return std::make_unique<operators::scan::NodeIndexRangeScan>(scan.variable, scan.label, scan.property,
                                                                   scan.value, scan.op);
    }
    case PlanKind::CreateIndex:
      return not_supported(node);
    case PlanKind::DropIndex:
      return not_supported(node);
    case PlanKind::AnalyzeGraph:
      return not_supported(node);
    case PlanKind::CreateConstraint:
      return not_supported(node);
    case PlanKind::DropConstraint:
      return not_supported(node);
    case PlanKind::CreateEdgeIndex:
      return not_supported(node);
    case PlanKind::DropEdgeIndex:
      return not_supported(node);
    case PlanKind::ShowIndexes:
      return not_supported(node);
    case PlanKind::ShowConstraints:
      return not_supported(node);
    case PlanKind::WeightedShortestPath:
      return not_supported(node);
    case PlanKind::ShortestPath:
      return not_supported(node);
  }
  // Each case above returns, so only a kind outside the enumeration gets here.
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::executor
