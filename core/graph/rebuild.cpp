// GraphStore::rebuild_derived: the store of a loaded database file, built in
// three fork-join pairs (record locations, the two adjacency directions, the
// two kinds of tables), then the schema re-created on the calling thread.

#include "core/graph/rebuild.h"

#include <algorithm>
#include <limits>

#include "core/parallel/parallel.h"
#include "core/util/assert.h"

namespace core::graph {

namespace {

using storage::RecordLocation;

template <typename T>
size_t record_count(const RecordChunks<T>& chunks) {
  size_t n = 0;
  for (const auto& chunk : chunks) n += chunk.size();
  return n;
}

// The node slots that get a packed adjacency range: up to the highest node
// id, unless ids are so sparse that the ranges would cost far more than the
// nodes (a damaged file may hold one node with id 4e9). Nodes above the
// bound keep their lists in the adjacency's overflow part.
uint64_t packed_bound(uint64_t highest_node_plus_one, uint64_t node_count) {
  const uint64_t cap = 64 * (node_count + 1) + 4096;
  return std::min(highest_node_plus_one, cap);
}

// One direction of the adjacency by counting sort over the relationships in
// list order, so each node's entries keep that order.
Adjacency build_adjacency(const RecordChunks<LoadedEdge>& edges, bool outgoing, uint64_t bound,
                          const NodeLocations& nodes) {
  const auto key_of = [outgoing](const EdgeRecord& e) { return outgoing ? e.source.value : e.target.value; };
  const auto other_of = [outgoing](const EdgeRecord& e) { return outgoing ? e.target.value : e.source.value; };
  // Ids are below 2^32 (checked by the loader), so the low bits are all.
  const auto entry_of = [&](const EdgeRecord& e) {
    return AdjacencyEntry{static_cast<uint32_t>(e.id.value), static_cast<uint32_t>(other_of(e)), e.edge_type};
  };

  std::vector<AdjacencyRange> offsets(bound);
  uint64_t total = 0;
  for (const auto& chunk : edges) {
    for (const LoadedEdge& e : chunk) {
      const uint64_t k = key_of(e.record);
      if (k < bound) {
        ++offsets[k].count;
        ++total;
      }
    }
  }
  // The loader refuses files with 2^32 relationships or more.
  VERIFY(total <= std::numeric_limits<uint32_t>::max());
  uint32_t start = 0;
  for (AdjacencyRange& r : offsets) {
    r.start = start;
    start += r.count;
    r.count = 0;
  }
  std::vector<AdjacencyEntry> entries(total);
  std::vector<std::pair<uint64_t, AdjacencyEntry>> sparse;
  for (const auto& chunk : edges) {
    for (const LoadedEdge& e : chunk) {
      const uint64_t k = key_of(e.record);
      if (k < bound) {
        AdjacencyRange& r = offsets[k];
        entries[r.start + r.count] = entry_of(e.record);
        ++r.count;
      } else if (nodes.contains(NodeId{k})) {
        sparse.emplace_back(k, entry_of(e.record));
      }
    }
  }
  Adjacency adjacency(std::move(offsets), std::move(entries));
  for (const auto& [k, entry] : sparse) adjacency.push(NodeId{k}, entry);
  return adjacency;
}

// Removes every record that a later record with the same id replaces, so
// that tables, sets and adjacency all describe the record that won.
template <typename T, typename Id, typename IdOf>
void keep_winners(RecordChunks<T>& chunks, const IdMap<Id, RecordLocation>& winners, IdOf id_of) {
  for (auto& chunk : chunks)
    std::erase_if(chunk, [&](const T& r) { return winners.find(id_of(r))->second != r.location; });
}

template <typename T>
void release(std::vector<T>& chunk) {
  std::vector<T>().swap(chunk);
}

}  // namespace

Rebuilt GraphStore::rebuild_derived(RebuildInput input) {
  VERIFY(input.next_node_id <= kIdLimit && input.next_edge_id <= kIdLimit);
  VERIFY(input.names.size() < std::numeric_limits<uint32_t>::max());
  const size_t node_total = record_count(input.nodes);
  const size_t edge_total = record_count(input.edges);

  Rebuilt out{GraphStore(), {}, {}};
  GraphStore& store = out.store;
  store.interner_ = std::make_unique<Interner>(input.names);

  // Pair 1: where each record lies, and the highest ids.
  uint64_t node_end = 0;  // highest node id + 1
  uint64_t edge_end = 0;  // highest relationship or end-node id + 1, per kind
  uint64_t endpoint_end = 0;
  parallel::join(
      [&] {
        out.node_locations.reserve(node_total);
        for (const auto& chunk : input.nodes) {
          for (const LoadedNode& n : chunk) {
            out.node_locations.insert_or_assign(n.record.id, n.location);
            node_end = std::max(node_end, n.record.id.value + 1);
          }
        }
      },
      [&] {
        out.edge_locations.reserve(edge_total);
        for (const auto& chunk : input.edges) {
          for (const LoadedEdge& e : chunk) {
            out.edge_locations.insert_or_assign(e.record.id, e.location);
            edge_end = std::max(edge_end, e.record.id.value + 1);
            endpoint_end = std::max({endpoint_end, e.record.source.value + 1, e.record.target.value + 1});
          }
        }
      });
  if (out.node_locations.size() != node_total)
    keep_winners(input.nodes, out.node_locations, [](const LoadedNode& n) { return n.record.id; });
  if (out.edge_locations.size() != edge_total)
    keep_winners(input.edges, out.edge_locations, [](const LoadedEdge& e) { return e.record.id; });
  const uint64_t node_count = out.node_locations.size();

  // The counters stay above every stored id, so a new node never takes the
  // id of a stored one, or of a missing end of a stored relationship.
  store.next_node_id_ = std::max({input.next_node_id, node_end, endpoint_end});
  store.next_edge_id_ = std::max(input.next_edge_id, edge_end);

  // Pair 2: adjacency of both directions.
  const uint64_t bound = packed_bound(node_end, node_count);
  parallel::join([&] { store.out_adjacency_ = build_adjacency(input.edges, true, bound, out.node_locations); },
                 [&] { store.in_adjacency_ = build_adjacency(input.edges, false, bound, out.node_locations); });

  // Pair 3: the tables, each half consuming its list piece by piece.
  IdSet<uint32_t> node_keys;
  IdSet<uint32_t> edge_keys;
  uint64_t node_bytes = 0;
  uint64_t edge_bytes = 0;
  parallel::join(
      [&] {
        store.nodes_.reserve(node_count);
        for (auto& chunk : input.nodes) {
          for (LoadedNode& n : chunk) {
            NodeRecord& r = n.record;
            for (const uint32_t label : r.labels) store.label_sets_[label].insert(r.id);
            r.properties.for_each_key([&](uint32_t key) { node_keys.insert(key); });
            node_bytes += kNodeBytes + kLabelBytes * r.labels.size() + r.properties.byte_length();
            const NodeId id = r.id;
            store.nodes_.emplace(id, std::move(r));
          }
          release(chunk);
        }
        for (auto& [label, members] : store.label_sets_) members.rehash(0);
      },
      [&] {
        size_t bare = 0;
        for (const auto& chunk : input.edges)
          for (const LoadedEdge& e : chunk) bare += e.bare ? 1 : 0;
        store.bare_edges_.reserve(bare);
        store.edges_.reserve(out.edge_locations.size() - bare);
        for (auto& chunk : input.edges) {
          for (LoadedEdge& e : chunk) {
            EdgeRecord& r = e.record;
            store.type_sets_[r.edge_type].insert(r.id);
            if (e.bare) {
              store.bare_edges_.emplace(r.id, BareEdgeRecord{r.source, r.target, r.edge_type});
              edge_bytes += kEdgeBytes;
              continue;
            }
            r.properties.for_each_key([&](uint32_t key) { edge_keys.insert(key); });
            edge_bytes += kEdgeBytes + r.properties.byte_length();
            const EdgeId id = r.id;
            store.edges_.emplace(id, std::move(r));
          }
          release(chunk);
        }
        for (auto& [type, members] : store.type_sets_) members.rehash(0);
      });
  node_keys.insert(edge_keys.begin(), edge_keys.end());
  store.used_property_keys_ = std::move(node_keys);

  // Presence bits up to the bound that insertion would give them.
  const uint64_t presence = std::min(node_end, 64 * (node_count + 1) + 4096);
  store.node_present_.resize(presence);
  for (const auto& [id, record] : store.nodes_)
    if (id.value < presence) store.node_present_.set(id.value);

  // The schema, in stored order; a definition that no longer fits the data
  // (a unique constraint over duplicates, a second index on one pair) is
  // dropped.
  for (const storage::IndexDef& def : input.index_defs)
    static_cast<void>(store.create_index(def.name, def.target, def.key));
  for (const storage::ConstraintDef& def : input.constraint_defs) {
    const ConstraintKind kind = def.kind == "unique" ? ConstraintKind::Unique : ConstraintKind::Exists;
    static_cast<void>(store.create_constraint(def.name, def.label, def.key, kind));
  }
  for (const storage::IndexDef& def : input.edge_index_defs) {
    const std::optional<std::string_view> key =
        def.key.empty() ? std::nullopt : std::optional<std::string_view>(def.key);
    static_cast<void>(store.create_edge_index(def.name, def.target, key));
  }
  if (input.stats) store.stats_ = std::make_shared<const GraphStats>(std::move(*input.stats));
  store.changes_ = Changes{};
  store.memory_estimate_ = node_bytes + edge_bytes;
  return out;
}

}  // namespace core::graph
