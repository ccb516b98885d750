/*
 * Turns the values of the DELETE expressions into two lists of distinct ids and then empties the
 * store of them. compute drains its input and passes each value to collect, which sorts nodes and
 * relationships into one Doomed shared by all rows. Only when that is complete do the two deletion
 * loops walk its lists, relationships first. The node loop looks back at the relationship list to
 * avoid counting one twice.
 */
#include "cypher/operators/write/delete.h"

#include "core/graph/id_hash.h"
#include "core/util/try.h"
#include "cypher/eval/eval_expr.h"
#include "cypher/operators/write/write_support.h"

namespace cypher::operators::write {

namespace {

using core::EdgeId;
using core::NodeId;
using core::graph::GraphAccess;

// Ids in order of first mention, each once.
template <typename Id>
class OrderedIds {
 public:
  void add(Id id) {
    // insert reports true only for a new id, so adding 7, 3, 7 leaves 7, 3 in order_.
    if (seen_.insert(id).second) order_.push_back(id);
  }
  [[nodiscard]] const std::vector<Id>& order() const { return order_; }
  [[nodiscard]] bool contains(Id id) const { return seen_.contains(id); }

 private:
  std::vector<Id> order_;
  // Answers membership for add and contains; order_ alone fixes the sequence of deletion, which
  // would otherwise follow the set's own.
  core::graph::IdSet<Id> seen_;
};

struct Doomed {
  OrderedIds<NodeId> nodes;
  OrderedIds<EdgeId> edges;

  // Adds a node or relationship value; false for any other kind.
  bool add_entity(const CypherValue& v) {
    using Kind = CypherValue::Kind;
    if (v.kind() == Kind::Node)
      nodes.add(v.as_node().id);
    else if (v.kind() == Kind::NodeRef)
      nodes.add(v.as_node_ref());
    else if (v.kind() == Kind::Edge)
      edges.add(v.as_edge().id);
    else if (v.kind() == Kind::EdgeRef)
      edges.add(v.as_edge_ref().id);
    else
      return false;
    return true;
  }
};

QueryError not_deletable() { return QueryError::type("DELETE requires node or relationship"); }

QueryExpected<void> collect(const CypherValue& value, Doomed& doomed) {
  if (value.is_null()) return {};
  if (value.kind() == CypherValue::Kind::Path) {
    // A path's elements are entities by construction.
    for (const CypherValue& node : value.as_path().nodes) (void)doomed.add_entity(node);
    for (const CypherValue& edge : value.as_path().edges) (void)doomed.add_entity(edge);
    return {};
  }
  if (value.kind() == CypherValue::Kind::List) {
    // Elements go straight to add_entity, so a path or another list inside the list is refused,
    // while a null element is passed over.
    for (const CypherValue& item : value.as_list())
      if (!item.is_null() && !doomed.add_entity(item)) return std::unexpected(not_deletable());
    return {};
  }
  if (!doomed.add_entity(value)) return std::unexpected(not_deletable());
  return {};
}

// Whether a failed deletion only found the entity gone already.
template <typename Missing>
QueryExpected<bool> deleted(core::StorageResult<void> result) {
  if (result) return true;
  // Missing names the one error that becomes false, so the caller skips the count; any other error
  // ends the clause.
  if (result.error().template is<Missing>()) return false;
  return std::unexpected(QueryError(std::move(result).error()));
}

}  // namespace

QueryExpected<std::vector<frame::Frame>> Delete::compute(GraphAccess& graph,
                                                         const operators::ExecContext& ctx) {
  std::vector<frame::Frame> rows = TRY(drain_input(graph, ctx));

  Doomed doomed;
  for (size_t i = 0; i < rows.size(); ++i) {
    TRY(check_deadline_every(i));
    for (const ast::Expr& expr : plan_.exprs) {
      // Evaluated before any deletion of this clause, so a later row's expression can still read
      // what an earlier row named.
      const CypherValue value = TRY(eval::eval_expr(expr, rows[i], graph, ctx));
      TRY(collect(value, doomed));
    }
  }

  // Runs on through both loops, so the deadline checks keep their spacing from relationships to
  // nodes.
  uint64_t step = 0;
  for (const EdgeId id : doomed.edges.order()) {
    TRY(check_deadline_every(step++));
    if (TRY(deleted<core::StorageError::EdgeNotFound>(graph.delete_edge(id))))
      count_update(Counter::RelationshipsDeleted);
  }

  for (const NodeId id : doomed.nodes.order()) {
    TRY(check_deadline_every(step++));
    if (!plan_.detach) {
      if (core::StorageResult<void> gone = graph.delete_node(id); !gone) {
        // Still connected: the client's mistake, not a failure of the store.
        const bool connected = gone.error().is<core::StorageError::NodeHasEdges>();
        // The error is moved from here, so its kind had to be tested first.
        QueryError error(std::move(gone).error());
        return std::unexpected(connected ? std::move(error).with_kind(QueryError::Kind::Constraint)
                                         : std::move(error));
      }
      count_update(Counter::NodesDeleted);
      continue;
    }
    // The relationships that go with the node, each once: a self-loop is
    // listed for both of its ends.
    core::StorageResult<std::vector<EdgeId>> attached =
        graph.edge_ids_by_type_name(id, core::graph::Direction::Both, std::nullopt);
    // The relationships are listed before this call, since afterwards the node has none to list.
    if (!TRY(deleted<core::StorageError::NodeNotFound>(graph.detach_delete_node(id)))) continue;
    count_update(Counter::NodesDeleted);
    if (!attached) continue;
    // A set per node is enough: a relationship between two doomed nodes goes with the first and is
    // no longer listed for the second.
    core::graph::IdSet<EdgeId> counted;
    for (const EdgeId edge : *attached)
      if (!doomed.edges.contains(edge) && counted.insert(edge).second)
        count_update(Counter::RelationshipsDeleted);
  }
  return rows;
}

}  // namespace cypher::operators::write
