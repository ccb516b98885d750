#include "cypher/frame/row_bytes.h"

#include <utility>
#include <vector>

#include "core/platform/memory.h"

namespace cypher::frame {

namespace {

namespace mem = core::platform::mem;

// The heap a stored value owns: texts, bytes, vectors, and the elements of
// lists and maps (a full entity read from a node holding a list of
// thousands of numbers holds each as a value). Only lists and maps wait on
// the stack; stored values nest no deeper than their decoders allow.
uint64_t property_heap_bytes(const core::PropertyValue& value) {
  using core::PropertyKind;
  // Scalars and texts, nearly every stored value, need no walk.
  switch (value.kind()) {
    case PropertyKind::String:
      return value.get_if<std::string>()->size();
    case PropertyKind::List:
    case PropertyKind::Map:
    case PropertyKind::Bytes:
    case PropertyKind::Vector:
      break;
    default:
      return 0;
  }
  uint64_t bytes = 0;
  std::vector<const core::PropertyValue*> stack{&value};
  while (!stack.empty()) {
    const core::PropertyValue& v = *stack.back();
    stack.pop_back();
    switch (v.kind()) {
      case PropertyKind::String:
        bytes += v.get_if<std::string>()->size();
        break;
      case PropertyKind::Bytes:
        bytes += v.get_if<core::PropertyBytes>()->size();
        break;
      case PropertyKind::Vector:
        bytes += v.get_if<core::PropertyVector>()->size() * sizeof(float);
        break;
      case PropertyKind::List:
        for (const core::PropertyValue& item : *v.get_if<core::PropertyList>()) {
          bytes += sizeof(core::PropertyValue);
          if (item.kind() == PropertyKind::String)
            bytes += item.get_if<std::string>()->size();
          else if (item.kind() == PropertyKind::List || item.kind() == PropertyKind::Map ||
                   item.kind() == PropertyKind::Bytes || item.kind() == PropertyKind::Vector)
            stack.push_back(&item);
        }
        break;
      case PropertyKind::Map:
        for (const core::PropertyMap::Entry& entry : *v.get_if<core::PropertyMap>()) {
          bytes += sizeof(entry) + entry.first.size();
          stack.push_back(&entry.second);
        }
        break;
      default:
        break;
    }
  }
  return bytes;
}

uint64_t properties_bytes(const core::PropertyMap& properties) {
  uint64_t bytes = 0;
  for (const core::PropertyMap::Entry& entry : properties)
    bytes += sizeof(entry) + entry.first.size() + property_heap_bytes(entry.second);
  return bytes;
}

}  // namespace

uint64_t value_heap_bytes(const CypherValue& value) {
  using Kind = CypherValue::Kind;
  // Scalars and texts, the common keys and cells, need no walk.
  if (value.kind() == Kind::String) return value.as_string().size();
  if (value.kind() != Kind::List && value.kind() != Kind::Map && value.kind() != Kind::Node &&
      value.kind() != Kind::Edge && value.kind() != Kind::Path)
    return 0;
  uint64_t bytes = 0;
  std::vector<const CypherValue*> stack{&value};
  // Only values that hold others wait on the stack: a long list of numbers
  // or texts pushed every element, a pointer each, as large as a quarter of
  // the list it measured.
  const auto visit = [&](const CypherValue& item) {
    if (item.kind() == Kind::String)
      bytes += item.as_string().size();
    else if (item.kind() == Kind::List || item.kind() == Kind::Map || item.kind() == Kind::Node ||
             item.kind() == Kind::Edge || item.kind() == Kind::Path)
      stack.push_back(&item);
  };
  while (!stack.empty()) {
    const CypherValue& v = *stack.back();
    stack.pop_back();
    switch (v.kind()) {
      case Kind::String:
        bytes += v.as_string().size();
        break;
      case Kind::List:
        bytes += v.as_list().size() * sizeof(CypherValue);
        for (const CypherValue& item : v.as_list()) visit(item);
        break;
      case Kind::Map:
        for (const CypherMap::Entry& entry : v.as_map()) {
          bytes += sizeof(entry) + entry.first.size();
          visit(entry.second);
        }
        break;
      case Kind::Node: {
        const CypherNode& node = v.as_node();
        bytes += sizeof(CypherNode) + properties_bytes(node.properties);
        for (const std::string& label : node.labels) bytes += sizeof(label) + label.size();
        break;
      }
      case Kind::Edge: {
        const CypherEdge& edge = v.as_edge();
        bytes += sizeof(CypherEdge) + edge.edge_type.size() + properties_bytes(edge.properties);
        break;
      }
      case Kind::Path: {
        const CypherPath& path = v.as_path();
        bytes += sizeof(CypherPath) + (path.nodes.size() + path.edges.size()) * sizeof(CypherValue);
        for (const CypherValue& node : path.nodes) visit(node);
        for (const CypherValue& edge : path.edges) visit(edge);
        break;
      }
      case Kind::Null:
      case Kind::Bool:
      case Kind::Integer:
      case Kind::Float:
      case Kind::NodeRef:
      case Kind::EdgeRef:
      case Kind::Date:
      case Kind::LocalTime:
      case Kind::Time:
      case Kind::LocalDateTime:
      case Kind::DateTime:
      case Kind::Duration:
        break;
    }
  }
  return bytes;
}

uint64_t row_bytes(const Frame& row) {
  uint64_t bytes = sizeof(Frame);
  // At the row's width: only a pooled buffer is wider, a few thousand at
  // most, and counting its width would make the charge hang on what ran
  // before on the thread.
  if (!row.empty()) bytes += mem::allocator_block_bytes(sizeof(RowBuffer) + row.size() * sizeof(FrameValue));
  // A box holds its reference count and the value.
  for (const FrameValue& cell : row.cells())
    if (cell.kind() == FrameValue::Kind::Boxed)
      bytes +=
          mem::allocator_block_bytes(sizeof(uint64_t) + sizeof(CypherValue)) + value_heap_bytes(cell.boxed());
  return bytes;
}

QueryExpected<void> ChargeSteps::add_bytes(uint64_t bytes) {
  if (charge_ == nullptr) return {};
  pending_ += bytes;
  if (pending_ < kChargeStep) return {};
  return flush();
}

QueryExpected<void> ChargeSteps::flush() {
  if (charge_ == nullptr || pending_ == 0) return {};
  return charge_->grow(std::exchange(pending_, 0));
}

}  // namespace cypher::frame
