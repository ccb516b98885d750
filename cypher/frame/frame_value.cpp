/*
 * Converts between the general CypherValue and the compact cell of a row slot. from_value chooses
 * an inline form or a box by kind, one_hop_path packs a path into three ids, and to_value rebuilds
 * a full value through the checked accessors. What each entry of ids means depends on kind_, so
 * each writer and its reader must agree on the order.
 */
#include "cypher/frame/frame_value.h"

namespace cypher::frame {

FrameValue FrameValue::from_value(CypherValue value) {
  FrameValue cell;
  switch (value.kind()) {
    case CypherValue::Kind::Null:
      // A fresh cell is already Null.
      break;
    case CypherValue::Kind::Bool:
      cell.kind_ = Kind::Bool;
      cell.u_.b = value.as_bool();
      break;
    case CypherValue::Kind::Integer:
      cell.kind_ = Kind::Integer;
      cell.u_.i = value.as_int();
      break;
    case CypherValue::Kind::Float:
      cell.kind_ = Kind::Float;
      cell.u_.f = value.as_float();
      break;
    case CypherValue::Kind::NodeRef:
      cell.kind_ = Kind::NodeRef;
      cell.u_.ids[0] = value.as_node_ref().value;
      break;
    case CypherValue::Kind::EdgeRef: {
      const CypherEdgeRef ref = value.as_edge_ref();
      cell.kind_ = Kind::EdgeRef;
      cell.edge_type_ = ref.edge_type_id.value;
      cell.u_.ids[0] = ref.id.value;
      cell.u_.ids[1] = ref.source.value;
      cell.u_.ids[2] = ref.target.value;
      break;
    }
    // The switch has no default: a kind missing from these labels would come out as a Null cell,
    // its value lost.
    case CypherValue::Kind::String:
    case CypherValue::Kind::List:
    case CypherValue::Kind::Map:
    case CypherValue::Kind::Node:
    case CypherValue::Kind::Edge:
    case CypherValue::Kind::Path:
    case CypherValue::Kind::Date:
    case CypherValue::Kind::LocalTime:
    case CypherValue::Kind::Time:
    case CypherValue::Kind::LocalDateTime:
    case CypherValue::Kind::DateTime:
    case CypherValue::Kind::Duration:
      cell.box(std::move(value));
      break;
  }
  return cell;
}

FrameValue FrameValue::one_hop_path(const OneHopPath& path) {
  FrameValue cell;
  cell.kind_ = Kind::OneHopPath;
  // The nodes keep path order, not source to target, so this flag alone records the direction. A
  // path from node 7 to node 9 over edge 3, which points from 9 to 7, is stored as ids {7, 9, 3}
  // with forward_ 0.
  cell.forward_ = path.forward ? 1 : 0;
  cell.edge_type_ = path.edge_type_id.value;
  cell.u_.ids[0] = path.first.value;
  cell.u_.ids[1] = path.second.value;
  cell.u_.ids[2] = path.edge.value;
  return cell;
}

CypherEdgeRef FrameValue::as_edge_ref() const {
  const FrameValue& c = checked(Kind::EdgeRef);
  return {core::EdgeId{c.u_.ids[0]}, core::EdgeTypeId{c.edge_type_}, core::NodeId{c.u_.ids[1]},
          core::NodeId{c.u_.ids[2]}};
}

OneHopPath FrameValue::as_one_hop_path() const {
  const FrameValue& c = checked(Kind::OneHopPath);
  return {core::NodeId{c.u_.ids[0]}, core::NodeId{c.u_.ids[1]}, core::EdgeId{c.u_.ids[2]},
          core::EdgeTypeId{c.edge_type_}, c.forward_ != 0};
}

CypherValue FrameValue::to_value() const {
  switch (kind_) {
    case Kind::Null:
      return CypherValue();
    case Kind::Bool:
      return CypherValue(u_.b);
    case Kind::Integer:
      return CypherValue(u_.i);
    case Kind::Float:
      return CypherValue(u_.f);
    case Kind::NodeRef:
      return CypherValue(as_node_ref());
    case Kind::EdgeRef:
      return CypherValue(as_edge_ref());
    case Kind::OneHopPath: {
      const OneHopPath p = as_one_hop_path();
      CypherPath path;
      path.nodes.reserve(2);
      path.nodes.emplace_back(p.first);
      path.nodes.emplace_back(p.second);
      // Turns path order back into source and target: nodes 7 and 9 with forward false give an
      // edge with source 9 and target 7.
      path.edges.emplace_back(CypherEdgeRef{p.edge, p.edge_type_id, p.forward ? p.first : p.second,
                                            p.forward ? p.second : p.first});
      return CypherValue(std::move(path));
    }
    case Kind::Boxed:
      // Copied, not moved out: other cells may share this box.
      return u_.boxed->value;
  }
  VERIFY_NOT_REACHED();
}

}  // namespace cypher::frame
