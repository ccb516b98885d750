#include "cypher/executor/build_operator.h"

#include <fmt/format.h>

#include "core/util/assert.h"
#include "cypher/operators/scan/empty_row.h"

namespace cypher::executor {

namespace {

using planner::LogicalPlan;
using planner::PlanKind;

// The stand-in for a kind whose operator is not built yet: the query fails
// when it reaches the node, never before (EXPLAIN still describes it).
class NotSupported final : public Operator {
 public:
  explicit NotSupported(std::string_view name) : name_(name) {}
  [[nodiscard]] PullResult next(core::graph::GraphAccess&, const ExecContext&) override {
    return std::unexpected(QueryError::runtime(fmt::format("{} is not supported yet", name_)));
  }

 private:
  std::string_view name_;
};

OperatorPtr not_supported(const LogicalPlan& node) {
  return std::make_unique<NotSupported>(node.display_name());
}

}  // namespace

// One line per kind: the operator of each kind is chosen here and nowhere
// else.
OperatorPtr build_operator(const LogicalPlan& node) {
  switch (node.kind()) {
    case PlanKind::AllNodesScan:
      return not_supported(node);
    case PlanKind::ScanFilterProject:
      return not_supported(node);
    case PlanKind::ExpandAll:
      return not_supported(node);
    case PlanKind::ExpandInto:
      return not_supported(node);
    case PlanKind::ExpandBoth:
      return not_supported(node);
    case PlanKind::DistinctExpand:
      return not_supported(node);
    case PlanKind::Filter:
      return not_supported(node);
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
    case PlanKind::NodeIndexScan:
      return not_supported(node);
    case PlanKind::NodeIndexRangeScan:
      return not_supported(node);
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
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::executor
