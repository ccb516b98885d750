// GraphStore::rebuild_derived: the store of a loaded database file, built in
// three fork-join pairs (record locations, the two adjacency directions, the
// two kinds of tables), then the schema re-created on the calling thread.

#include "core/graph/rebuild.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <limits>

#include "core/parallel/parallel.h"
#include "core/util/assert.h"
#include "core/util/function_ref.h"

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
template <typename Exists>
Adjacency build_adjacency(const RecordChunks<LoadedEdge>& edges, bool outgoing, uint64_t bound, Exists exists) {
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
      } else if (exists(k)) {
        sparse.emplace_back(k, entry_of(e.record));
      }
    }
  }
  Adjacency adjacency(std::move(offsets), std::move(entries));
  for (const auto& [k, entry] : sparse) adjacency.push(NodeId{k}, entry);
  return adjacency;
}

// The highest id + 1 of a list, and whether every id in it is unique (false
// also when the ids are too sparse for the check).
struct IdScan {
  uint64_t end = 0;
  bool unique = true;
};

template <typename T, typename IdOf>
IdScan scan_ids(const RecordChunks<T>& chunks, IdOf id_of) {
  const size_t n = record_count(chunks);
  std::vector<uint64_t> ends(chunks.size(), 0);
  parallel::parallel_for(0, chunks.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      for (const T& r : chunks[c]) ends[c] = std::max(ends[c], id_of(r) + 1);
  });
  IdScan scan;
  for (const uint64_t e : ends) scan.end = std::max(scan.end, e);
  // One bit per id up to the highest: cheap while ids are dense.
  if (scan.end > 64 * (n + 1) + 4096) {
    scan.unique = false;
    return scan;
  }
  std::vector<std::atomic<uint64_t>> seen((scan.end + 63) / 64);
  std::atomic<bool> twice{false};
  parallel::parallel_for(0, chunks.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c) {
      for (const T& r : chunks[c]) {
        const uint64_t id = id_of(r);
        const uint64_t bit = uint64_t{1} << (id % 64);
        if (seen[id / 64].fetch_or(bit, std::memory_order_relaxed) & bit) twice.store(true, std::memory_order_relaxed);
      }
    }
  });
  scan.unique = !twice.load();
  return scan;
}

uint64_t max_endpoint(const RecordChunks<LoadedEdge>& chunks) {
  std::vector<uint64_t> ends(chunks.size(), 0);
  parallel::parallel_for(0, chunks.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t c = lo; c < hi; ++c)
      for (const LoadedEdge& e : chunks[c])
        ends[c] = std::max({ends[c], e.record.source.value + 1, e.record.target.value + 1});
  });
  return ends.empty() ? 0 : *std::max_element(ends.begin(), ends.end());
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

// Runs the tasks as nested fork-join pairs and returns when all are done.
void in_parallel(std::initializer_list<util::FunctionRef<void()>> tasks) {
  const auto run = [](auto& self, const util::FunctionRef<void()>* first, size_t n) -> void {
    if (n == 1) {
      (*first)();
      return;
    }
    const size_t half = n / 2;
    parallel::join([&] { self(self, first, half); }, [&] { self(self, first + half, n - half); });
  };
  if (tasks.size() != 0) run(run, tasks.begin(), tasks.size());
}

// Fills the member sets of each label or type, each sized up front for its
// members. `each(record, add)` calls add(key, id) per membership.
template <typename Sets, typename T, typename Each>
void fill_member_sets(Sets& sets, const RecordChunks<T>& chunks, Each each) {
  IdMap<uint32_t, size_t> counts;
  for (const auto& chunk : chunks)
    for (const T& r : chunk) each(r, [&](uint32_t key, auto) { ++counts[key]; });
  sets.reserve(counts.size());
  for (const auto& [key, n] : counts) sets[key].reserve(n);
  for (const auto& chunk : chunks)
    for (const T& r : chunk) each(r, [&](uint32_t key, auto id) { sets[key].insert(id); });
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

  // First the highest ids, and whether an id is stored twice.
  IdScan nodes_scan;
  IdScan edges_scan;
  parallel::join([&] { nodes_scan = scan_ids(input.nodes, [](const LoadedNode& n) { return n.record.id.value; }); },
                 [&] { edges_scan = scan_ids(input.edges, [](const LoadedEdge& e) { return e.record.id.value; }); });
  const uint64_t node_end = nodes_scan.end;
  const uint64_t endpoint_end = max_endpoint(input.edges);

  // Rare (damaged files only): ids stored twice, or ids so sparse that the
  // scan could not tell. The location maps come first then, to find the
  // records that win.
  const bool settle_first = !nodes_scan.unique || !edges_scan.unique;
  const auto fill_node_locations = [&] {
    out.node_locations.reserve(node_total);
    for (const auto& chunk : input.nodes)
      for (const LoadedNode& n : chunk) out.node_locations.insert_or_assign(n.record.id, n.location);
  };
  const auto fill_edge_locations = [&] {
    out.edge_locations.reserve(edge_total);
    for (const auto& chunk : input.edges)
      for (const LoadedEdge& e : chunk) out.edge_locations.insert_or_assign(e.record.id, e.location);
  };
  if (settle_first) {
    parallel::join(fill_node_locations, fill_edge_locations);
    if (out.node_locations.size() != node_total)
      keep_winners(input.nodes, out.node_locations, [](const LoadedNode& n) { return n.record.id; });
    if (out.edge_locations.size() != edge_total)
      keep_winners(input.edges, out.edge_locations, [](const LoadedEdge& e) { return e.record.id; });
  }
  const uint64_t node_count = record_count(input.nodes);
  const uint64_t edge_count = record_count(input.edges);

  // The counters stay above every stored id, so a new node never takes the
  // id of a stored one, or of a missing end of a stored relationship.
  store.next_node_id_ = std::max({input.next_node_id, node_end, endpoint_end});
  store.next_edge_id_ = std::max(input.next_edge_id, edges_scan.end);

  // Then everything else at once. The adjacency of both directions, the
  // type sets and the location maps read only ids, types and locations; the
  // node task builds the label sets, then the node table, then the node
  // indexes and constraints, which need nothing of the relationships; the
  // relationship task builds the two relationship tables. The table
  // builders move the property lists out of the records while the others
  // read, which the move leaves alone. The relationship task releases the
  // list pieces it has taken once the readers are done.
  const uint64_t bound = packed_bound(node_end, node_count);
  // Nodes above the packed bound exist only with sparse ids, and then the
  // node locations are complete by now.
  const auto exists = [&](uint64_t id) { return settle_first && out.node_locations.contains(NodeId{id}); };
  IdSet<uint32_t> node_keys;
  IdSet<uint32_t> edge_keys;
  uint64_t node_bytes = 0;
  uint64_t edge_bytes = 0;
  std::atomic<int> readers_left{settle_first ? 3 : 5};
  const auto reader = [&](auto&& fn) {
    return [&readers_left, fn] {
      fn();
      readers_left.fetch_sub(1, std::memory_order_release);
    };
  };
  const auto out_adjacency = reader([&] { store.out_adjacency_ = build_adjacency(input.edges, true, bound, exists); });
  const auto in_adjacency = reader([&] { store.in_adjacency_ = build_adjacency(input.edges, false, bound, exists); });
  const auto type_sets = reader([&] {
    fill_member_sets(store.type_sets_, input.edges,
                     [](const LoadedEdge& e, auto&& add) { add(e.record.edge_type, e.record.id); });
  });
  const auto node_locations = reader(fill_node_locations);
  const auto edge_locations = reader(fill_edge_locations);
  const auto node_task = [&] {
    fill_member_sets(store.label_sets_, input.nodes, [](const LoadedNode& n, auto&& add) {
      for (const uint32_t label : n.record.labels) add(label, n.record.id);
    });
    store.nodes_.reserve(node_count);
    for (auto& chunk : input.nodes) {
      for (LoadedNode& n : chunk) {
        const NodeRecord& r = n.record;
        r.properties.for_each_key([&](uint32_t key) { node_keys.insert(key); });
        node_bytes += kNodeBytes + kLabelBytes * r.labels.size() + r.properties.byte_length();
        const NodeId id = r.id;
        store.nodes_.emplace(id, std::move(n.record));
      }
      release(chunk);
    }
    // Presence bits up to the bound that insertion would give them.
    const uint64_t presence = std::min(node_end, 64 * (node_count + 1) + 4096);
    store.node_present_.resize(presence);
    for (const auto& [id, record] : store.nodes_)
      if (id.value < presence) store.node_present_.set(id.value);
    // The schema in stored order; a definition that no longer fits the data
    // (a unique constraint over duplicates, a second index on one pair) is
    // dropped.
    for (const storage::IndexDef& def : input.index_defs)
      static_cast<void>(store.create_index(def.name, def.target, def.key));
    for (const storage::ConstraintDef& def : input.constraint_defs) {
      const ConstraintKind kind = def.kind == "unique" ? ConstraintKind::Unique : ConstraintKind::Exists;
      static_cast<void>(store.create_constraint(def.name, def.label, def.key, kind));
    }
  };
  const auto edge_task = [&] {
    size_t bare = 0;
    for (const auto& chunk : input.edges)
      for (const LoadedEdge& e : chunk) bare += e.bare ? 1 : 0;
    store.bare_edges_.reserve(bare);
    store.edges_.reserve(edge_count - bare);
    size_t released = 0;
    for (size_t c = 0; c < input.edges.size(); ++c) {
      for (LoadedEdge& e : input.edges[c]) {
        EdgeRecord& r = e.record;
        edge_bytes += kEdgeBytes + r.properties.byte_length();
        if (e.bare) {
          store.bare_edges_.emplace(r.id, BareEdgeRecord{r.source, r.target, r.edge_type});
          continue;
        }
        r.properties.for_each_key([&](uint32_t key) { edge_keys.insert(key); });
        const EdgeId id = r.id;
        store.edges_.emplace(id, std::move(r));
      }
      if (readers_left.load(std::memory_order_acquire) == 0)
        for (; released <= c; ++released) release(input.edges[released]);
    }
  };
  if (settle_first)
    in_parallel({edge_task, node_task, out_adjacency, in_adjacency, type_sets});
  else
    in_parallel({edge_task, node_task, out_adjacency, in_adjacency, type_sets, edge_locations, node_locations});
  // Pieces the relationship task could not release yet: it never waits for
  // the readers, which may be queued behind it on a pool of one worker.
  for (auto& chunk : input.edges) release(chunk);
  node_keys.insert(edge_keys.begin(), edge_keys.end());
  store.used_property_keys_ = std::move(node_keys);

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
