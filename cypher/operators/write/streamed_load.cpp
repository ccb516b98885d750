#include "cypher/operators/write/streamed_load.h"

#include "core/util/try.h"
#include "cypher/ast/walk.h"
#include "cypher/operators/write/create_node.h"
#include "cypher/operators/write/create_relationship.h"

namespace cypher::operators::write {

namespace {

using planner::LogicalPlan;

// Whether `e` could see which nodes and relationships exist.
bool sees_the_graph(const ast::Expr& e) {
  if (ast::reads_the_graph_itself(e)) return true;
  bool seen = false;
  ast::for_each_child(e, [&seen](const ast::Expr& child) { seen = seen || sees_the_graph(child); });
  return seen;
}

// The rows of the LOAD CSV handed to `write` one at a time, then the error
// the materialised road would answer.
template <typename Writer>
QueryExpected<void> stream(operators::Operator& rows, const Writer& writer, core::graph::GraphAccess& graph,
                           const operators::ExecContext& ctx) {
  uint64_t written = 0;
  std::optional<QueryError> failed;
  while (true) {
    std::optional<frame::Frame> row = TRY(rows.next(graph, ctx));
    if (!row) break;
    if (failed) continue;
    if (auto done = writer.write(*row, written++, graph, ctx); !done) failed = std::move(done).error();
  }
  if (failed) return std::unexpected(std::move(*failed));
  // Work that ran past the deadline fails even when its last stretch had
  // no check of its own.
  return operators::check_query_deadline();
}

}  // namespace

std::optional<StreamedLoad> streamed_load(const LogicalPlan& plan) {
  StreamedLoad s;
  const LogicalPlan* input = nullptr;
  if (const auto* node = plan.get_if<LogicalPlan::CreateNode>()) {
    s.create_node = node;
    input = &*node->input;
  } else if (const auto* rel = plan.get_if<LogicalPlan::CreateRelationship>()) {
    s.create_relationship = rel;
    input = &*rel->input;
  } else {
    return std::nullopt;
  }
  s.rows = input;
  if (const auto* projection = input->get_if<LogicalPlan::Projection>()) {
    // As the operator builder fuses a WITH into the LOAD CSV under it.
    if (projection->distinct || projection->items.empty()) return std::nullopt;
    for (const ast::ProjectionItem& item : projection->items)
      if (sees_the_graph(item.expr)) return std::nullopt;
    if (projection->filter && sees_the_graph(*projection->filter)) return std::nullopt;
    input = &*projection->input;
  }
  const auto* load = input->get_if<LogicalPlan::LoadCsv>();
  if (load == nullptr || sees_the_graph(load->url)) return std::nullopt;
  return s;
}

QueryExpected<void> run_streamed_load(const StreamedLoad& load, operators::Operator& rows,
                                      core::graph::GraphAccess& graph, const operators::ExecContext& ctx) {
  if (load.create_node != nullptr) return stream(rows, NodeWriter(*load.create_node, ctx), graph, ctx);
  return stream(rows, RelationshipWriter(*load.create_relationship, ctx), graph, ctx);
}

}  // namespace cypher::operators::write
