#include "cypher/operators/schema/schema_command.h"

#include "core/graph/read_only_graph_access.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"

namespace cypher::operators::schema {

namespace {

using planner::LogicalPlan;
using Counter = frame::UpdateCounters::Counter;

void count(Counter counter) {
  if (const frame::QueryContext* context = frame::current_query_context()) context->counters().add(counter);
}

}  // namespace

operators::PullResult SchemaCommand::next(core::graph::GraphAccess& graph, const operators::ExecContext&) {
  if (done_) return std::nullopt;
  done_ = true;
  if (const auto* c = node_.get_if<LogicalPlan::CreateIndex>()) {
    TRY(graph.create_index(c->name, c->label, c->property));
    count(Counter::IndexesAdded);
  } else if (const auto* c = node_.get_if<LogicalPlan::DropIndex>()) {
    TRY(graph.drop_index(c->name));
    count(Counter::IndexesRemoved);
  } else if (const auto* c = node_.get_if<LogicalPlan::AnalyzeGraph>()) {
    // A handle that only reads would drop the analysis without a word; it
    // refuses it as it refuses every other change.
    if (dynamic_cast<const core::graph::ReadOnlyGraphAccess*>(&graph) != nullptr)
      return std::unexpected(QueryError(core::StorageError(core::StorageError::ReadOnlyTransaction{})));
    const std::vector<std::string_view> labels(c->labels.begin(), c->labels.end());
    graph.analyze_statistics(labels);
  } else if (const auto* c = node_.get_if<LogicalPlan::CreateConstraint>()) {
    const auto kind =
        c->kind == "UNIQUE" ? core::graph::ConstraintKind::Unique : core::graph::ConstraintKind::Exists;
    TRY(graph.create_constraint(c->name, c->label, c->property, kind));
    count(Counter::ConstraintsAdded);
  } else if (const auto* c = node_.get_if<LogicalPlan::DropConstraint>()) {
    TRY(graph.drop_constraint(c->name));
    count(Counter::ConstraintsRemoved);
  } else if (const auto* c = node_.get_if<LogicalPlan::CreateEdgeIndex>()) {
    std::optional<std::string_view> property;
    if (c->property) property = *c->property;
    TRY(graph.create_edge_index(c->name, c->rel_type, property));
    count(Counter::IndexesAdded);
  } else if (const auto* c = node_.get_if<LogicalPlan::DropEdgeIndex>()) {
    TRY(graph.drop_edge_index(c->name));
    count(Counter::IndexesRemoved);
  } else {
    return std::unexpected(QueryError::runtime("internal error: entered unreachable code")
                               .with_kind(QueryError::Kind::Internal));
  }
  return std::nullopt;
}

}  // namespace cypher::operators::schema
