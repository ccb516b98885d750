#pragma once

// WriteOp: one undo record of a write transaction, appended when a change
// succeeds and undone, newest first, by a rollback. The records of the data
// changes also tell the state of each touched node or relationship before the
// transaction, from which versions are recorded when a reader arrives during
// a transaction that kept none.

#include <optional>
#include <string>
#include <variant>

#include "core/graph/adjacency.h"
#include "core/graph/constraint.h"
#include "core/graph/records.h"
#include "core/ids.h"

namespace core::tx {

namespace op {

// Nodes made one after another, with the ids first, first + 1, ...: a
// bulk load logs one record, not one per node.
struct CreateNodes {
  NodeId first;
  uint64_t count = 0;
};
// The node before its first change of labels or properties.
struct NodeBeforeImage {
  graph::NodeRecord record;
};
// The whole deleted node.
struct DeleteNode {
  graph::NodeRecord record;
};
// Relationships made one after another, as CreateNodes.
struct CreateEdges {
  EdgeId first;
  uint64_t count = 0;
};
// The relationship before its first property change; `bare` when it had
// never had properties (it then goes back to the table without them).
struct EdgeBeforeImage {
  graph::EdgeRecord record;
  bool bare = false;
};
struct DeleteEdge {
  graph::EdgeRecord record;
  bool bare = false;
  // Where it stood in its lists: the rollback puts it back there.
  graph::AdjacencyPlaces places;
};
struct CreateIndex {
  std::string name;
};
struct DropIndex {
  std::string name;
  std::string label;
  std::string property;
};
struct CreateConstraint {
  std::string name;
};
struct DropConstraint {
  std::string name;
  std::string label;
  std::string property;
  graph::ConstraintKind kind = graph::ConstraintKind::Unique;
};
struct CreateEdgeIndex {
  std::string name;
};
struct DropEdgeIndex {
  std::string name;
  std::string type;
  // None for a type-only index.
  std::optional<std::string> property;
};

}  // namespace op

// Alternatives in tag order (0 to 11).
using WriteOp =
    std::variant<op::CreateNodes, op::NodeBeforeImage, op::DeleteNode, op::CreateEdges, op::EdgeBeforeImage,
                 op::DeleteEdge, op::CreateIndex, op::DropIndex, op::CreateConstraint, op::DropConstraint,
                 op::CreateEdgeIndex, op::DropEdgeIndex>;

}  // namespace core::tx
