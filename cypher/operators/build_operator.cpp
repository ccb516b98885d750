/*
 * Turns a logical plan into a tree of operators by recursion: build_node switches on the kind of a
 * node and builds the inputs by calling itself. An input reaches its parent either as a finished
 * operator or as a factory from child, which runs the same recursion later. The argument row
 * travels down with both, until an OptionalExpand starts its branch with a row of its own.
 * Factories hold references into the plan and to the argument, so both must outlive the operators.
 */
#include "cypher/operators/build_operator.h"

#include "core/util/assert.h"
#include "cypher/operators/aggregate/eager_aggregation.h"
#include "cypher/operators/bind/bind_path.h"
#include "cypher/operators/call/procedure_call.h"
#include "cypher/operators/child_factory.h"
#include "cypher/operators/expand/distinct_expand.h"
#include "cypher/operators/expand/expand.h"
#include "cypher/operators/expand/expand_chain.h"
#include "cypher/operators/expand/expand_checked.h"
#include "cypher/operators/expand/filter_expand.h"
#include "cypher/operators/expand/optional_expand.h"
#include "cypher/operators/filter/filter.h"
#include "cypher/operators/flow/expand_chain_limit.h"
#include "cypher/operators/flow/limit.h"
#include "cypher/operators/flow/skip.h"
#include "cypher/operators/flow/sort.h"
#include "cypher/operators/flow/union.h"
#include "cypher/operators/flow/unwind.h"
#include "cypher/operators/join/cartesian_product.h"
#include "cypher/operators/join/hash_join.h"
#include "cypher/operators/load_csv/load_csv.h"
#include "cypher/operators/path/shortest_path.h"
#include "cypher/operators/path/weighted_shortest_path.h"
#include "cypher/operators/project/projection.h"
#include "cypher/operators/scan/all_nodes_scan.h"
#include "cypher/operators/scan/empty_row.h"
#include "cypher/operators/scan/node_index_range_scan.h"
#include "cypher/operators/scan/node_index_scan.h"
#include "cypher/operators/scan/scan_filter_project.h"
#include "cypher/operators/schema/schema_command.h"
#include "cypher/operators/schema/show_schema.h"
#include "cypher/operators/write/create_node.h"
#include "cypher/operators/write/create_relationship.h"
#include "cypher/operators/write/delete.h"
#include "cypher/operators/write/merge.h"
#include "cypher/operators/write/remove.h"
#include "cypher/operators/write/set_property.h"

namespace cypher::operators {

namespace {

using planner::LogicalPlan;
using planner::PlanKind;

// The operator of `node`; with an `argument` (the row an OPTIONAL MATCH runs
// its pattern for), every source of rows starts from that row instead of a
// row of nulls, so the rows made hold the argument's cells beside their own.
OperatorPtr build_node(const LogicalPlan& node, const frame::Frame* argument);

// The factory of a child its parent builds late or more than once.
ChildFactory child(const LogicalPlan& node, const frame::Frame* argument) {
  // Captures a reference and a pointer, not copies, so the factory must not be called once the
  // plan node or the argument row is gone. Each call builds a fresh operator.
  return ChildFactory([&node, argument] { return build_node(node, argument); });
}

// An operator `Op` of a node of kind `Kind` that builds its one input (or
// its two) itself when its first pull comes.
template <typename Op, typename Kind>
OperatorPtr over_input(const LogicalPlan& node, const frame::Frame* argument) {
  // The pointer is not tested: the caller must name the Kind that belongs to the node's kind, as
  // the cases of build_node do.
  const Kind& k = *node.get_if<Kind>();
  return std::make_unique<Op>(k, child(*k.input, argument));
}

template <typename Op, typename Kind>
OperatorPtr over_two_inputs(const LogicalPlan& node, const frame::Frame* argument) {
  const Kind& k = *node.get_if<Kind>();
  return std::make_unique<Op>(k, child(*k.left, argument), child(*k.right, argument));
}

OperatorPtr build_expand(const LogicalPlan& node, const frame::Frame* argument) {
  const operators::expand::ExpandView e = *operators::expand::expand_view(node);
  // A hop range, as in [*1..3], goes to ExpandChecked with the whole node and a factory. A single
  // hop gets its parts from the view and an input that is built at once.
  if (e.hop_range) return std::make_unique<operators::expand::ExpandChecked>(node, child(e.input, argument));
  return std::make_unique<operators::expand::Expand>(build_node(e.input, argument), e.from, e.rel, e.to,
                                                     e.types, e.other_rel_variables, e.direction);
}

// A Filter whose input is an Expand, directly or through at most two more
// Filters, runs as a FilterExpand with the Filter right over the Expand; the
// Filters above it keep their places, so every predicate meets the rows in
// the order (and with the errors) of the plan.
OperatorPtr build_filter(const LogicalPlan& node, const frame::Frame* argument) {
  // Collected from the top down. For F1 over F2 over F3 over an Expand, filters becomes F1, F2, F3
  // and below ends on the Expand.
  const auto& top = *node.get_if<LogicalPlan::Filter>();
  std::vector<const LogicalPlan::Filter*> filters = {&top};
  const LogicalPlan* below = &*top.input;
  while (const auto* inner = below->get_if<LogicalPlan::Filter>()) {
    // A fourth Filter stops the walk with below still on it, so the Expand test after the loop
    // fails and the top one becomes a plain Filter. Its input goes through build_node again, where
    // the other three can still join the Expand.
    if (filters.size() == 3) break;
    filters.push_back(inner);
    below = &*inner->input;
  }
  if (!operators::expand::expand_view(*below))
    return std::make_unique<operators::filter::Filter>(build_node(*top.input, argument), top.predicate);
  // A ranged Expand is filtered whole, a single hop expanded from its input.
  const operators::expand::ExpandView e = *operators::expand::expand_view(*below);
  // back() is the Filter right over the Expand. For a range the factory builds the Expand itself;
  // for a single hop it builds only what lies under it, because FilterExpand makes that hop and
  // would otherwise expand twice.
  OperatorPtr op = std::make_unique<operators::expand::FilterExpand>(
      *below, filters.back()->predicate, child(e.hop_range ? *below : e.input, argument));
  // Wraps from the inside out. The test lowers i before the body runs, which skips the lowest
  // filter, already used above: with three filters the body sees 1 and then 0, with one filter it
  // never runs.
  for (size_t i = filters.size() - 1; i-- > 0;)
    op = std::make_unique<operators::filter::Filter>(std::move(op), filters[i]->predicate);
  return op;
}

// The operator of the node's only input, built now (a streaming parent).
OperatorPtr build_input(const LogicalPlan& node, const frame::Frame* argument) {
  const LogicalPlan::ConstChildren children = node.children();
  // Only the first child is built below, so a node with more would lose the others unnoticed.
  VERIFY(children.count == 1);
  return build_node(**children.items[0], argument);
}

// A limit over writes runs every write; a limit over a chain of expands
// walks the chain itself; any other limit streams.
OperatorPtr build_limit(const LogicalPlan::Limit& limit, const frame::Frame* argument) {
  // Tested before the chain, so an input that has writes goes to DrainedLimit even if it is also a
  // chain of expands.
  if (limit.input->has_writes())
    return std::make_unique<operators::flow::DrainedLimit>(limit, child(*limit.input, argument));
  // The operator takes over the collected hops in `second`; only the plan in `first` is built as
  // its input.
  if (auto chain = operators::expand::collect_expand_chain(*limit.input))
    return std::make_unique<operators::flow::ExpandChainLimit>(limit, std::move(chain->second),
                                                               build_node(*chain->first, argument));
  return std::make_unique<operators::flow::StreamingLimit>(limit, build_node(*limit.input, argument));
}

// A scan under an argument: its rows are copies of the argument with the
// scanned node in place, or the argument checked when it binds the node.
OperatorPtr scan_source(const LogicalPlan& node, OperatorPtr scan, const frame::Frame* argument) {
  if (argument == nullptr) return scan;
  return operators::expand::scan_over_argument(node, std::move(scan), *argument);
}

// One line per kind: the operator of each kind is chosen here and nowhere
// else.
OperatorPtr build_node(const LogicalPlan& node, const frame::Frame* argument) {
  // Must come before the switch: a case that does not pass the argument on, such as
  // ScanFilterProject, would lose the cells of the outer row if its kind were let through.
  if (argument != nullptr && !operators::expand::runs_over_argument(node.kind()))
    return operators::expand::unsupported_over_argument(node);
  // There is no default case, so compilers that check enum switches can warn about a kind that has
  // no operator yet.
  switch (node.kind()) {
    case PlanKind::AllNodesScan: {
      const auto& scan = *node.get_if<LogicalPlan::AllNodesScan>();
      return scan_source(
          node,
          std::make_unique<operators::scan::AllNodesScan>(
              scan.variable, scan.label ? std::optional<std::string_view>(*scan.label) : std::nullopt),
          argument);
    }
    case PlanKind::ScanFilterProject:
      return std::make_unique<operators::scan::ScanFilterProject>(
          *node.get_if<LogicalPlan::ScanFilterProject>());
    case PlanKind::ExpandAll:
    case PlanKind::ExpandInto:
    case PlanKind::ExpandBoth:
      return build_expand(node, argument);
    case PlanKind::DistinctExpand:
      return over_input<operators::expand::DistinctExpand, LogicalPlan::DistinctExpand>(node, argument);
    case PlanKind::Filter:
      return build_filter(node, argument);
    case PlanKind::Projection: {
      const auto& projection = *node.get_if<LogicalPlan::Projection>();
      // A plain projection right over a LoadCsv becomes one operator, and its factory starts below
      // the LoadCsv node, which must not be built a second time. With DISTINCT or without items
      // the two stay separate, and the LoadCsv is built by its own case.
      if (const auto* load = projection.input->get_if<LogicalPlan::LoadCsv>();
          load != nullptr && !projection.distinct && !projection.items.empty())
        return std::make_unique<operators::load_csv::LoadCsv>(*load, projection,
                                                              child(*load->input, argument));
      return std::make_unique<operators::project::Projection>(projection, build_input(node, argument));
    }
    case PlanKind::Sort:
      return std::make_unique<operators::flow::Sort>(*node.get_if<LogicalPlan::Sort>(),
                                                     build_input(node, argument));
    case PlanKind::Limit:
      return build_limit(*node.get_if<LogicalPlan::Limit>(), argument);
    case PlanKind::Skip:
      return std::make_unique<operators::flow::Skip>(*node.get_if<LogicalPlan::Skip>(),
                                                     build_input(node, argument));
    case PlanKind::EagerAggregation:
      // Gets neither a child nor the argument, just the plan node.
      return std::make_unique<operators::aggregate::EagerAggregation>(
          *node.get_if<LogicalPlan::EagerAggregation>());
    case PlanKind::Union:
      return over_two_inputs<operators::flow::Union, LogicalPlan::Union>(node, argument);
    case PlanKind::Unwind:
      return std::make_unique<operators::flow::Unwind>(*node.get_if<LogicalPlan::Unwind>(),
                                                       build_input(node, argument));
    case PlanKind::LoadCsv:
      return over_input<operators::load_csv::LoadCsv, LogicalPlan::LoadCsv>(node, argument);
    // The write operators take factories because they build and drain their input within the first
    // pull.
    case PlanKind::CreateNode:
      return over_input<operators::write::CreateNode, LogicalPlan::CreateNode>(node, argument);
    case PlanKind::CreateRelationship:
      return over_input<operators::write::CreateRelationship, LogicalPlan::CreateRelationship>(node,
                                                                                               argument);
    case PlanKind::SetProperty:
      return over_input<operators::write::SetProperty, LogicalPlan::SetProperty>(node, argument);
    case PlanKind::Remove:
      return over_input<operators::write::Remove, LogicalPlan::Remove>(node, argument);
    case PlanKind::Delete:
      return over_input<operators::write::Delete, LogicalPlan::Delete>(node, argument);
    case PlanKind::Merge:
      return over_input<operators::write::Merge, LogicalPlan::Merge>(node, argument);
    case PlanKind::OptionalExpand: {
      const auto& optional = *node.get_if<LogicalPlan::OptionalExpand>();
      // Called with a row, this builds a new operator tree for the optional pattern with that row
      // as its argument, in place of the outer one. If the row binds a to node 7, the sources of
      // the branch start from that row and the pattern is matched from node 7. The tree keeps the
      // row's address, so the row must stay in place while the tree is in use.
      operators::expand::BranchFactory branch = [&optional](const frame::Frame& row) {
        return build_node(*optional.optional, &row);
      };
      return std::make_unique<operators::expand::OptionalExpand>(build_node(*optional.input, argument),
                                                                 std::move(branch));
    }
    case PlanKind::CartesianProduct:
      return over_two_inputs<operators::join::CartesianProduct, LogicalPlan::CartesianProduct>(node,
                                                                                               argument);
    case PlanKind::HashJoin:
      return over_two_inputs<operators::join::HashJoin, LogicalPlan::HashJoin>(node, argument);
    case PlanKind::BindPath:
      return over_input<operators::bind::BindPath, LogicalPlan::BindPath>(node, argument);
    case PlanKind::BindPathEndpoints:
      return over_input<operators::bind::BindPathEndpoints, LogicalPlan::BindPathEndpoints>(node, argument);
    case PlanKind::ProcedureCall:
      return over_input<operators::call::ProcedureCall, LogicalPlan::ProcedureCall>(node, argument);
    case PlanKind::EmptyRow:
      // The argument may be null here; the operator is given the pointer itself and no scan_source
      // wrapper.
      return std::make_unique<operators::scan::EmptyRow>(argument);
    case PlanKind::NodeIndexScan: {
      const auto& scan = *node.get_if<LogicalPlan::NodeIndexScan>();
      return scan_source(node,
                         std::make_unique<operators::scan::NodeIndexScan>(scan.variable, scan.label,
                                                                          scan.property, scan.value),
                         argument);
    }
    case PlanKind::NodeIndexRangeScan: {
      const auto& scan = *node.get_if<LogicalPlan::NodeIndexRangeScan>();
      return scan_source(node,
                         std::make_unique<operators::scan::NodeIndexRangeScan>(
                             scan.variable, scan.label, scan.property, scan.value, scan.op),
                         argument);
    }
    case PlanKind::CreateIndex:
    case PlanKind::DropIndex:
    case PlanKind::AnalyzeGraph:
    case PlanKind::CreateConstraint:
    case PlanKind::DropConstraint:
    case PlanKind::CreateEdgeIndex:
    case PlanKind::DropEdgeIndex:
      // These kinds share one operator, which gets the whole node and so can tell them apart by
      // its kind.
      return std::make_unique<operators::schema::SchemaCommand>(node);
    case PlanKind::ShowIndexes:
      return std::make_unique<operators::schema::ShowIndexes>();
    case PlanKind::ShowConstraints:
      return std::make_unique<operators::schema::ShowConstraints>();
    case PlanKind::WeightedShortestPath:
      return over_input<operators::path::WeightedShortestPath, LogicalPlan::WeightedShortestPath>(node,
                                                                                                  argument);
    case PlanKind::ShortestPath:
      return over_input<operators::path::ShortestPath, LogicalPlan::ShortestPath>(node, argument);
  }
  VERIFY_NOT_REACHED();
}

}  // namespace

// The root has no argument, so its sources start from a row of nulls.
OperatorPtr build_operator(const LogicalPlan& node) { return build_node(node, nullptr); }

}  // namespace cypher::operators
