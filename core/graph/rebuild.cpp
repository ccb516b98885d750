// StoreBuilder and GraphStore::rebuild_derived: the store of a loaded
// database file. Records go into the tables as they arrive; the structures
// that derive from the tables are built at the end by fork-join.

#include "core/graph/rebuild.h"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>

#include "core/parallel/parallel.h"
#include "core/util/assert.h"
#include "core/util/function_ref.h"

namespace core::graph {

namespace {

// The node slots that get a packed adjacency range (and presence bits): up
// to the highest node id, within GraphStore::dense_id_limit. Nodes above the
// bound keep their lists in the adjacency's sparse map.
uint64_t packed_bound(uint64_t node_end, uint64_t node_count) {
  return std::min(node_end, GraphStore::dense_id_limit(node_count));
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

// Calls fn(id, source, target, type) for every relationship of both tables,
// those with properties first, each table in its own order.
template <typename F>
void for_each_edge(const GraphStore& s, F&& fn) {
  for (const auto& [id, e] : s.edges()) fn(id, e.source32, e.target32, e.edge_type);
  for (const auto& [id, e] : s.bare_edges()) fn(id, e.source.value, e.target.value, e.edge_type);
}

// Entries a part of the adjacency's placement pass takes at least: below
// that, a second pass over the relationships costs more than it saves.
constexpr uint64_t kEntriesPerPart = 1 << 14;

// One direction of the adjacency by counting sort: a pass over the
// relationships to count each node's list (unless `counts` gives them), one
// over the node slots, one to place the entries.
Adjacency build_adjacency(const GraphStore& s, bool outgoing, uint64_t bound,
                          const std::vector<uint32_t>* counts) {
  Adjacency::Ranges offsets(bound);
  uint64_t total = 0;
  if (counts) {
    for (uint64_t k = 0; k < std::min<uint64_t>(bound, counts->size()); ++k) {
      offsets[k].count = (*counts)[k];
      total += (*counts)[k];
    }
  } else {
    for_each_edge(s, [&](EdgeId, uint64_t source, uint64_t target, uint32_t) {
      const uint64_t k = outgoing ? source : target;
      if (k < bound) {
        ++offsets[k].count;
        ++total;
      }
    });
  }
  // The loader refuses files with 2^32 relationships or more.
  VERIFY(total <= std::numeric_limits<uint32_t>::max());
  uint32_t start = 0;
  for (AdjacencyRange& r : offsets) {
    r.start = start;
    start += r.count;
    r.count = 0;
  }
  Adjacency::Entries entries(total);
  // The slots are cut into parts of about equal entries, each filled by a
  // pass of its own over every relationship: a part writes only its own
  // lists, each in the tables' order, so the parts may run at once. Ids at
  // or above the bound go to the sparse map from the last part's pass.
  const uint64_t parts =
      std::clamp<uint64_t>(total / kEntriesPerPart, 1, std::max(1u, parallel::current_concurrency()));
  std::vector<uint64_t> cuts{0};
  for (uint64_t k = 0; k < bound && cuts.size() < parts; ++k)
    if (offsets[k].start >= total * cuts.size() / parts) cuts.push_back(k);
  cuts.push_back(std::max<uint64_t>(bound, cuts.back()));
  std::vector<std::pair<uint64_t, AdjacencyEntry>> sparse;
  parallel::parallel_for(0, cuts.size() - 1, 1, [&](size_t lo, size_t hi) {
    for (size_t part = lo; part < hi; ++part) {
      const uint64_t first = cuts[part];
      const uint64_t last = cuts[part + 1];
      const bool keeps_sparse = part + 2 == cuts.size();
      for_each_edge(s, [&](EdgeId id, uint64_t source, uint64_t target, uint32_t type) {
        const uint64_t k = outgoing ? source : target;
        if (k >= first && k < last) {
          // Ids are below 2^32 (checked by the loader), so the low bits are all.
          AdjacencyRange& r = offsets[k];
          ASSERT(r.start + r.count < entries.size());
          entries[r.start + r.count] = AdjacencyEntry{
              static_cast<uint32_t>(id.value), static_cast<uint32_t>(outgoing ? target : source), type};
          ++r.count;
        } else if (keeps_sparse && k >= bound && s.nodes().contains(NodeId{k})) {
          sparse.emplace_back(k, AdjacencyEntry{static_cast<uint32_t>(id.value),
                                                static_cast<uint32_t>(outgoing ? target : source), type});
        }
      });
    }
  });
  Adjacency adjacency(std::move(offsets), std::move(entries));
  for (const auto& [k, entry] : sparse) adjacency.push(NodeId{k}, entry);
  return adjacency;
}

// Fills the member sets of each label or type, each sized up front for its
// members. `each(add)` calls add(key, id) per membership.
template <typename Sets, typename Each>
void fill_member_sets(Sets& sets, Each each) {
  IdMap<uint32_t, size_t> counts;
  each([&](uint32_t key, auto) { ++counts[key]; });
  sets.reserve(counts.size());
  for (const auto& [key, n] : counts) sets[key].reserve(n);
  each([&](uint32_t key, auto id) { sets[key].insert(id); });
}

// The member set of every relationship type. With the counts of each type
// known, the types are split into groups of about equal size and each
// group's sets are filled on a thread of its own.
void fill_type_sets(IdMap<uint32_t, MemberSet<EdgeId>>& sets, const GraphStore& s,
                    const std::vector<uint64_t>* counts) {
  if (!counts) {
    fill_member_sets(sets, [&](auto&& add) {
      for_each_edge(s, [&](EdgeId id, uint64_t, uint64_t, uint32_t type) { add(type, id); });
    });
    return;
  }
  std::vector<std::pair<uint64_t, uint32_t>> by_size;  // (count, type), largest first
  for (uint32_t type = 0; type < counts->size(); ++type)
    if ((*counts)[type] != 0) by_size.emplace_back((*counts)[type], type);
  std::sort(by_size.begin(), by_size.end(), std::greater<>());
  const size_t groups = std::min<size_t>(by_size.size(), parallel::current_concurrency());
  if (groups == 0) return;
  // Each type to the group with the fewest members so far.
  std::vector<uint64_t> load(groups, 0);
  std::vector<uint32_t> group_of(counts->size(), 0);
  sets.reserve(by_size.size());
  for (const auto& [n, type] : by_size) {
    const size_t g = static_cast<size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[g] += n;
    group_of[type] = static_cast<uint32_t>(g);
    sets[type].reserve(n);
  }
  parallel::parallel_for(0, groups, 1, [&](size_t lo, size_t hi) {
    for (size_t g = lo; g < hi; ++g) {
      // The map is not changed here, so finding a set is safe beside the
      // other groups' inserts into theirs.
      for_each_edge(s, [&](EdgeId id, uint64_t, uint64_t, uint32_t type) {
        if (group_of[type] == g) sets.find(type)->second.insert(id);
      });
    }
  });
}

// The entries of a node index over the members of its label, as
// GraphStore::create_index adds them one by one but built in parallel: the
// keys are read and sorted in pieces, the sorted pieces merged, and the
// entries added in key order. The merges and sorts are stable, so every key
// keeps the ids in member order and an equal key is stored as it was met
// first, as one by one.
void fill_index(const GraphStore& s, NodeIndex& index) {
  const auto members = s.label_sets().find(index.label);
  if (members == s.label_sets().end()) return;
  const std::vector<NodeId> ids(members->second.begin(), members->second.end());
  using Entry = std::pair<IndexKey, uint64_t>;
  const auto by_key = [](const Entry& a, const Entry& b) { return IndexKeyLess()(a.first, b.first); };
  constexpr size_t kPiece = 16384;
  // The merged runs grow to the whole index: large pages spare a load most
  // of their page faults.
  using Run = std::vector<Entry, platform::LargeAllocator<Entry>>;
  std::vector<Run> pieces((ids.size() + kPiece - 1) / kPiece);
  parallel::parallel_for(0, pieces.size(), 1, [&](size_t lo, size_t hi) {
    for (size_t p = lo; p < hi; ++p) {
      const size_t end = std::min(ids.size(), (p + 1) * kPiece);
      for (size_t i = p * kPiece; i < end; ++i) {
        const auto node = s.nodes().find(ids[i]);
        if (node == s.nodes().end()) continue;
        const std::optional<PropertyValue> value = node->second.properties.get(index.key);
        if (!value) continue;
        if (std::optional<IndexKey> key = IndexKey::from_value(*value))
          pieces[p].emplace_back(std::move(*key), ids[i].value);
      }
      // IndexKey's order is an exact strict weak order, safe for the
      // standard sort.
      std::stable_sort(pieces[p].begin(), pieces[p].end(), by_key);
    }
  });
  while (pieces.size() > 1) {
    std::vector<Run> merged((pieces.size() + 1) / 2);
    parallel::parallel_for(0, merged.size(), 1, [&](size_t lo, size_t hi) {
      for (size_t m = lo; m < hi; ++m) {
        if (2 * m + 1 == pieces.size()) {
          merged[m] = std::move(pieces[2 * m]);
          continue;
        }
        Run& a = pieces[2 * m];
        Run& b = pieces[2 * m + 1];
        merged[m].reserve(a.size() + b.size());
        std::merge(std::make_move_iterator(a.begin()), std::make_move_iterator(a.end()),
                   std::make_move_iterator(b.begin()), std::make_move_iterator(b.end()),
                   std::back_inserter(merged[m]), by_key);
        a = {};
        b = {};
      }
    });
    pieces = std::move(merged);
  }
  if (pieces.empty()) return;
  for (Entry& e : pieces[0]) index.entries.add_last(std::move(e.first), e.second);
}

// A table reserved for far more than it holds gives the room back.
template <typename Id, typename Record>
void fit(DenseTable<Id, Record>& table) {
  table.shrink_to_fit();
}

}  // namespace

StoreBuilder::StoreBuilder(std::vector<std::string> names, uint64_t next_node_id, uint64_t next_edge_id,
                           size_t nodes_hint, size_t edges_hint)
    : stored_next_node_id_(next_node_id),
      stored_next_edge_id_(next_edge_id),
      count_bound_(GraphStore::dense_id_limit(nodes_hint)) {
  VERIFY(next_node_id <= GraphStore::kIdLimit && next_edge_id <= GraphStore::kIdLimit);
  VERIFY(names.size() < std::numeric_limits<uint32_t>::max());
  GraphStore& s = store_;
  // Types are name ids, which the loader checks against the names.
  type_counts_.resize(names.size());
  s.interner_ = std::make_unique<Interner>(names);
  parallel::join([&] { s.nodes_.reserve(nodes_hint); },
                 [&] {
                   // Untouched room costs address space, not memory.
                   s.edges_.reserve(edges_hint);
                   s.bare_edges_.reserve(edges_hint);
                 });
}

void StoreBuilder::add_nodes(std::vector<NodeRecord> piece) { add_nodes(std::span(piece)); }

void StoreBuilder::add_edges(std::vector<LoadedEdge> piece) { add_edges(std::span(piece)); }

void StoreBuilder::add_nodes(std::span<NodeRecord> piece) {
  GraphStore& s = store_;
  for (NodeRecord& n : piece) {
    const NodeId id = n.id;
    s.nodes_.insert_or_assign(id, std::move(n));
  }
}

void StoreBuilder::add_edges(std::span<LoadedEdge> piece) {
  GraphStore& s = store_;
  parallel::join(
      [&] {
        for (LoadedEdge& e : piece) {
          EdgeRecord& r = e.record;
          if (e.bare)
            s.bare_edges_.insert_or_assign(r.id, BareEdgeRecord{r.source, r.target, r.edge_type});
          else
            s.edges_.insert_or_assign(r.id, PackedEdgeRecord(std::move(r)));
        }
      },
      [&] {
        // A moved record keeps its ends and its type where they are.
        const auto count = [&](std::vector<uint32_t>& counts, uint64_t k) {
          if (k >= count_bound_) return;  // beyond any packed range
          if (k >= counts.size()) counts.resize(k + 1);
          ++counts[k];
        };
        for (const LoadedEdge& e : piece) {
          count(out_counts_, e.record.source.value);
          count(in_counts_, e.record.target.value);
          ++type_counts_[e.record.edge_type];
        }
      });
}

void StoreBuilder::finish_nodes(std::span<const NamedNodeIndex> indexes,
                                std::span<const NamedConstraint> constraints) {
  GraphStore& s = store_;
  // The node indexes in stored order, made while the label sets are still
  // empty: that does their checks and lists them without filling them. They
  // are filled below, in parallel. A definition that no longer fits (a
  // second index on one pair) is dropped.
  for (const NamedNodeIndex& def : indexes) static_cast<void>(s.create_index(def.name, def.label, def.key));
  in_parallel({
      [&] {
        fill_member_sets(s.label_sets_, [&](auto&& add) {
          for (const auto& [id, n] : s.nodes_)
            for (const uint32_t label : n.labels) add(label, id);
        });
      },
      [&] {
        for (const auto& [id, n] : s.nodes_) {
          n.properties.for_each_key([&](uint32_t key) { node_keys_.insert(key); });
          node_bytes_ +=
              GraphStore::kNodeBytes + GraphStore::kLabelBytes * n.labels.size() + n.properties.byte_length();
          node_end_ = std::max(node_end_, id.value + 1);
        }
      },
  });
  fit(s.nodes_);
  // Presence bits up to the bound that insertion would give them.
  const uint64_t presence = packed_bound(node_end_, s.nodes_.size());
  s.node_present_.resize(presence);
  for (const auto& [id, record] : s.nodes_)
    if (id.value < presence) s.node_present_.set(id.value);
  for (const NodeIndexDef& def : *s.node_indexes())
    if (NodeIndex* index = s.node_indexes_.find(def.label, def.key)) fill_index(s, *index);

  // A constraint that no longer fits the data (a unique one over
  // duplicates) is dropped.
  for (const NamedConstraint& def : constraints)
    static_cast<void>(s.create_constraint(def.name, def.label, def.key, def.kind));
}

GraphStore StoreBuilder::finish(std::span<const NamedEdgeIndex> indexes, std::optional<GraphStats> stats,
                                const IdMap<EdgeId, bool>& repeated) {
  GraphStore& s = store_;
  for (const auto& [id, bare] : repeated) {
    if (bare)
      s.edges_.erase(id);
    else
      s.bare_edges_.erase(id);
  }
  fit(s.edges_);
  fit(s.bare_edges_);

  const uint64_t bound = packed_bound(node_end_, s.nodes_.size());
  IdSet<uint32_t> edge_keys;
  uint64_t edge_bytes = 0;
  uint64_t edge_end = 0;
  uint64_t endpoint_end = 0;
  // The counts are redone when an id repeated (its every record was
  // counted) or when more nodes came than the hint said, so that the
  // packed ranges reach past the nodes counted.
  const bool counted = repeated.empty() && bound <= count_bound_;
  in_parallel({
      [&] { s.out_adjacency_ = build_adjacency(s, true, bound, counted ? &out_counts_ : nullptr); },
      [&] { s.in_adjacency_ = build_adjacency(s, false, bound, counted ? &in_counts_ : nullptr); },
      [&] { fill_type_sets(s.type_sets_, s, counted ? &type_counts_ : nullptr); },
      [&] {
        for (const auto& [id, e] : s.edges_) {
          e.properties.for_each_key([&](uint32_t key) { edge_keys.insert(key); });
          edge_bytes += e.properties.byte_length();
        }
        for_each_edge(s, [&](EdgeId id, uint64_t source, uint64_t target, uint32_t) {
          edge_bytes += GraphStore::kEdgeBytes;
          edge_end = std::max(edge_end, id.value + 1);
          endpoint_end = std::max({endpoint_end, source + 1, target + 1});
        });
      },
  });
  node_keys_.insert(edge_keys.begin(), edge_keys.end());
  s.used_property_keys_ = std::move(node_keys_);
  s.memory_estimate_ = node_bytes_ + edge_bytes;
  // The counters stay above every stored id, so a new node never takes the
  // id of a stored one, or of a missing end of a stored relationship.
  s.next_node_id_ = std::max({stored_next_node_id_, node_end_, endpoint_end});
  s.next_edge_id_ = std::max(stored_next_edge_id_, edge_end);

  for (const NamedEdgeIndex& def : indexes) {
    const std::optional<std::string_view> key =
        def.key ? std::optional<std::string_view>(*def.key) : std::nullopt;
    static_cast<void>(s.create_edge_index(def.name, def.type, key));
  }
  if (stats) s.stats_ = std::make_shared<const GraphStats>(std::move(*stats));
  s.changes_ = GraphStore::Changes{};
  return std::move(store_);
}

GraphStore GraphStore::rebuild_derived(RebuildInput input) {
  size_t nodes = 0;
  size_t edges = 0;
  for (const auto& piece : input.nodes) nodes += piece.size();
  for (const auto& piece : input.edges) edges += piece.size();
  // The ids that repeat, each with whether its last record is bare. Ids
  // are dense: the ones seen are bits, not a table entry each.
  MemberSet<EdgeId> seen;
  IdMap<EdgeId, bool> repeated;
  seen.reserve(edges);
  for (const auto& piece : input.edges)
    for (const LoadedEdge& e : piece)
      if (!seen.insert(e.record.id)) repeated[e.record.id] = e.bare;
  seen = MemberSet<EdgeId>();
  StoreBuilder builder(std::move(input.names), input.next_node_id, input.next_edge_id, nodes, edges);
  for (auto& piece : input.nodes) builder.add_nodes(std::move(piece));
  builder.finish_nodes(input.schema.node_indexes, input.schema.constraints);
  for (auto& piece : input.edges) builder.add_edges(std::move(piece));
  return builder.finish(input.schema.edge_indexes, std::move(input.schema.stats), repeated);
}

}  // namespace core::graph
