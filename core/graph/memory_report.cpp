// GraphStore::memory_report: the store's memory as twelve named figures.
//
// The figures are computed from our own containers rather than from fixed
// per-entry constants: the record tables and member sets report what their
// vectors and side tables have allocated. Index entries live in B-trees whose
// nodes are counted by the size of their elements plus the heap of id lists
// that have outgrown their inline slot; the slack of partly filled tree nodes
// is not counted.

#include "core/graph/store.h"

namespace core::graph {

namespace {

template <typename Vector>
uint64_t vector_bytes(const Vector& v) {
  return v.capacity() * sizeof(typename Vector::value_type);
}

uint64_t adjacency_bytes(const Adjacency& adjacency) {
  return vector_bytes(adjacency.offsets()) + vector_bytes(adjacency.entries());
}

uint64_t entries_bytes(const IndexEntries& entries) {
  uint64_t bytes = 0;
  for (const auto& [key, ids] : entries.map()) {
    bytes += sizeof(IndexEntries::Map::value_type);
    if (ids.capacity() > ids.static_capacity) bytes += ids.capacity() * sizeof(uint64_t);
    if (const std::string* s = std::get_if<std::string>(&key.storage());
        s && s->capacity() > std::string().capacity())
      bytes += s->capacity() + 1;
  }
  return bytes;
}

}  // namespace

std::array<MemoryFigure, 12> GraphStore::memory_report() const {
  uint64_t node_heap = 0;
  for (const auto& [id, node] : nodes_) {
    node_heap += node.properties.byte_capacity();
    if (node.labels.capacity() > node.labels.static_capacity)
      node_heap += node.labels.capacity() * sizeof(uint32_t);
  }
  uint64_t edge_heap = 0;
  for (const auto& [id, edge] : edges_) edge_heap += edge.properties.byte_capacity();
  uint64_t label_sets = 0;
  for (const auto& [label, members] : label_sets_) label_sets += members.allocated_bytes();
  uint64_t type_sets = 0;
  for (const auto& [type, members] : type_sets_) type_sets += members.allocated_bytes();
  uint64_t node_index = 0;
  for (const auto& [pair, index] : node_indexes_.by_pair()) node_index += entries_bytes(index.entries);
  for (const auto& [pair, entries] : unique_entries_) node_index += entries_bytes(entries);
  uint64_t edge_index = 0;
  for (const auto& [pair, index] : edge_indexes_.by_pair()) edge_index += entries_bytes(index.entries);
  return {{
      {"nodes_inline", nodes_.allocated_bytes()},
      {"nodes_heap_props", node_heap},
      {"edges_inline", edges_.allocated_bytes()},
      {"edges_heap_props", edge_heap},
      {"propless", bare_edges_.allocated_bytes()},
      {"adj_out", adjacency_bytes(out_adjacency_)},
      {"adj_in", adjacency_bytes(in_adjacency_)},
      {"label_index", label_sets},
      {"edge_type_index", type_sets},
      {"node_prop_indexes", node_index},
      {"edge_prop_indexes", edge_index},
      {"estimated_memory", memory_estimate_},
  }};
}

}  // namespace core::graph
