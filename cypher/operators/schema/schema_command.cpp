/*
 * Turns a schema plan node into one call on the graph. The first pull finds the node's kind,
 * answers an IF NOT EXISTS or IF EXISTS that leaves nothing to do, and otherwise makes the call.
 * TRY returns a store error before the counter is touched, so the counters show only calls that
 * succeeded.
 */
#include "cypher/operators/schema/schema_command.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/graph/constraint.h"
#include "core/graph/index_defs.h"
#include "core/graph/read_only_graph_access.h"
#include "core/util/try.h"
#include "cypher/frame/query_context.h"

namespace cypher::operators::schema {

namespace {

using planner::LogicalPlan;
using Counter = frame::UpdateCounters::Counter;

// Does nothing when no query context is current on this path, so a command can run without one.
void count(Counter counter) {
  if (const frame::QueryContext* context = frame::current_query_context()) context->counters().add(counter);
}

// The ids of a label and a key, when both names are known to the graph.
std::optional<std::pair<uint32_t, uint32_t>> known_pair(const core::graph::GraphAccess& graph,
                                                        std::string_view label, std::string_view key) {
  const auto l = graph.interner().lookup(label);
  const auto k = graph.interner().lookup(key);
  // A label or key without an id cannot match a definition, since definitions hold ids.
  if (!l || !k) return std::nullopt;
  return std::pair{*l, *k};
}

// An index of that name, or one on the same label and key.
bool index_present(const core::graph::GraphAccess& graph, const LogicalPlan::CreateIndex& c) {
  const auto pair = known_pair(graph, c.label, c.property);
  const auto defs = graph.node_indexes();
  return std::ranges::any_of(*defs, [&](const core::graph::NodeIndexDef& d) {
    // Without a pair only the name can match. With one, an index under another name on the same
    // label and key counts as present too.
    return d.name == c.name || (pair && d.label == pair->first && d.key == pair->second);
  });
}

// A constraint of that name, or one of the same kind on the same label and
// key.
bool constraint_present(const core::graph::GraphAccess& graph, std::string_view name,
                        const LogicalPlan::CreateConstraint* like, core::graph::ConstraintKind kind) {
  const auto constraints = graph.constraints();
  if (constraints->contains_name(name)) return true;
  // A drop has only a name to go by, so it passes null and the search ends here.
  if (like == nullptr) return false;
  const auto pair = known_pair(graph, like->label, like->property);
  // The kind is part of the match: a Unique constraint on a label and key does not count as an
  // Exists one there.
  return pair && constraints->find(pair->first, pair->second, kind) != nullptr;
}

}  // namespace

operators::PullResult SchemaCommand::next(core::graph::GraphAccess& graph, const operators::ExecContext&) {
  if (done_) return std::nullopt;
  // Set before any work, so a pull after a failed command gives the end and does not run it again.
  done_ = true;
  if (const auto* c = node_.get_if<LogicalPlan::CreateIndex>()) {
    // Ends without a count, as nothing was added. Without the flag the check is skipped and the
    // call below gives the outcome.
    if (c->if_not_exists && index_present(graph, *c)) return std::nullopt;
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
    // Only the vector is new; the views point into the plan node's strings, which outlive this
    // call.
    const std::vector<std::string_view> labels(c->labels.begin(), c->labels.end());
    graph.analyze_statistics(labels);
  } else if (const auto* c = node_.get_if<LogicalPlan::CreateConstraint>()) {
    // Any kind text other than exactly "UNIQUE" becomes an Exists constraint.
    const auto kind =
        c->kind == "UNIQUE" ? core::graph::ConstraintKind::Unique : core::graph::ConstraintKind::Exists;
    if (c->if_not_exists && constraint_present(graph, c->name, c, kind)) return std::nullopt;
    TRY(graph.create_constraint(c->name, c->label, c->property, kind));
    count(Counter::ConstraintsAdded);
  } else if (const auto* c = node_.get_if<LogicalPlan::DropConstraint>()) {
    // The Unique argument has no effect here: with a null definition the kind is never compared,
    // so a constraint of either kind is found by name.
    if (c->if_exists && !constraint_present(graph, c->name, nullptr, core::graph::ConstraintKind::Unique))
      return std::nullopt;
    TRY(graph.drop_constraint(c->name));
    count(Counter::ConstraintsRemoved);
  } else if (const auto* c = node_.get_if<LogicalPlan::CreateEdgeIndex>()) {
    std::optional<std::string_view> property;
    // Left empty when the command names no property, which the store receives as an index on the
    // relationship type alone.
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
