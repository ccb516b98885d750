// GraphStore: the changing operations. Each keeps the adjacency, label and
// type sets, indexes, change sets and memory estimate in line in the same
// call, and a failure leaves the store as it was (detach_delete_node keeps the
// relationship deletions it made). Names are interned only once the catalog
// is known to have room for them; a failure after that keeps them.

#include <algorithm>

#include <fmt/format.h>

#include "core/graph/store.h"
#include "core/util/assert.h"
#include "core/util/try.h"

namespace core::graph {

namespace {

StorageResult<void> check_properties(const PropertyMap& properties) {
  if (properties.size() > CompactProps::kMaxEntries)
    return std::unexpected(StorageError::ConstraintViolation{
        fmt::format("a node or relationship holds at most {} properties", CompactProps::kMaxEntries)});
  for (const auto& [name, value] : properties) TRY(CompactProps::check_encodable(value));
  return {};
}

template <typename Set, typename Key, typename Id>
void add_member(IdMap<Key, Set>& sets, Key key, Id id) {
  sets[key].insert(id);
}

template <typename Set, typename Key, typename Id>
void remove_member(IdMap<Key, Set>& sets, Key key, Id id) {
  const auto it = sets.find(key);
  if (it == sets.end()) return;
  it->second.erase(id);
  if (it->second.empty()) sets.erase(it);
}

}  // namespace

StorageResult<CompactProps> GraphStore::encode_properties(PropertyMap properties) {
  TRY(check_properties(properties));
  TRY(check_names({}, &properties));
  return intern_properties(std::move(properties));
}

CompactProps GraphStore::intern_properties(PropertyMap properties) {
  if (!properties.empty()) note_schema();
  CompactProps props;
  for (const auto& [name, value] : properties) {
    const uint32_t key = interner_->intern(name);
    used_property_keys_.insert(key);
    // Checked above, and the map's names are distinct.
    VERIFY(props.push(key, value).has_value());
  }
  return props;
}

StorageResult<uint32_t> GraphStore::intern_property_key(std::string_view name) {
  TRY(check_names(std::span(&name, 1)));
  const uint32_t key = interner_->intern(name);
  used_property_keys_.insert(key);
  note_schema();
  return key;
}

// The names of a batch's creations: the labels or the type, interned at the
// first creation that passes the name check, and the keys of the last map
// that passed it, with their ids. A map with those keys in the same order
// needs neither the check (it passes for names the store holds) nor a
// lookup in the interner: what a creation one by one would do again with
// the same outcome.
class GraphStore::BatchNames {
 public:
  BatchNames(GraphStore& store, std::span<const std::string_view> names) : store_(store), names_(names) {}

  // check_properties, check_names and the interning of create_node and
  // add_edge_record, in their order: the map's list, or the refusal. The map
  // is only read: a loader may free its batch on the thread that made it.
  StorageResult<CompactProps> encode(const PropertyMap& properties) {
    TRY(check_properties(properties));
    if (!has_known_keys(properties)) {
      TRY(store_.check_names(names_, &properties));
      if (!interned_) {
        for (const std::string_view name : names_) {
          const uint32_t id = store_.interner_->intern(name);
          // A repeated label is listed once (see create_node).
          if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
        }
        interned_ = true;
      }
      keys_.clear();
      key_ids_.clear();
      for (const auto& [name, value] : properties) {
        keys_.push_back(name);
        key_ids_.push_back(store_.interner_->intern(name));
        store_.used_property_keys_.insert(key_ids_.back());
      }
    }
    if (!properties.empty()) store_.note_schema();
    CompactProps props;
    size_t i = 0;
    // Checked above, and the map's names are distinct.
    for (const auto& [name, value] : properties) VERIFY(props.push(key_ids_[i++], value).has_value());
    return props;
  }

  // The ids of the names, once a creation passed the name check.
  [[nodiscard]] const LabelIds& ids() const { return ids_; }

 private:
  [[nodiscard]] bool has_known_keys(const PropertyMap& properties) const {
    if (!interned_ || properties.size() != keys_.size()) return false;
    size_t i = 0;
    for (const auto& [name, value] : properties)
      if (name != keys_[i++]) return false;
    return true;
  }

  GraphStore& store_;
  std::span<const std::string_view> names_;
  bool interned_ = false;
  LabelIds ids_;
  std::vector<std::string> keys_;
  std::vector<uint32_t> key_ids_;
};

StorageResult<NodeId> GraphStore::create_node(std::span<const std::string_view> labels,
                                              PropertyMap properties) {
  if (next_node_id_ >= kIdLimit)
    return std::unexpected(StorageError::ConstraintViolation{
        fmt::format("node ids are exhausted: a database creates at most {} nodes", kIdLimit)});
  TRY(check_properties(properties));
  TRY(check_names(labels, &properties));
  const NodeId id{next_node_id_};
  NodeRecord record{id, {}, {}};
  for (const std::string_view name : labels) {
    const uint32_t label = interner_->intern(name);
    // A repeated name would list the label twice on the node but once in
    // its label set; removing it once would then leave the two disagreeing.
    if (!record.has_label(label)) record.labels.push_back(label);
  }
  record.properties = intern_properties(std::move(properties));
  TRY(check_node_fits(id, record.labels, record.properties));
  ++next_node_id_;
  for (const uint32_t label : record.labels) add_member(label_sets_, label, id);
  const uint64_t bytes = kNodeBytes + kLabelBytes * record.labels.size() + record.properties.byte_length();
  insert_node_record(std::move(record));
  note_written(id);
  if (!labels.empty()) note_schema();
  index_node(id);
  add_memory(bytes);
  return id;
}

StorageResult<void> GraphStore::create_nodes(
    std::span<const std::string_view> labels, std::span<PropertyMap> properties, std::vector<NodeId>& created,
    util::FunctionRef<StorageResult<void>(const PropertyMap&)> admit) {
  BatchNames names(*this, labels);
  for (PropertyMap& p : properties) {
    TRY(admit(p));
    if (next_node_id_ >= kIdLimit)
      return std::unexpected(StorageError::ConstraintViolation{
          fmt::format("node ids are exhausted: a database creates at most {} nodes", kIdLimit)});
    CompactProps props = TRY(names.encode(p));
    const NodeId id{next_node_id_};
    NodeRecord record{id, names.ids(), std::move(props)};
    TRY(check_node_fits(id, record.labels, record.properties));
    ++next_node_id_;
    for (const uint32_t label : record.labels) add_member(label_sets_, label, id);
    const uint64_t bytes = kNodeBytes + kLabelBytes * record.labels.size() + record.properties.byte_length();
    insert_node_record(std::move(record));
    note_written(id);
    if (!labels.empty()) note_schema();
    index_node(id);
    add_memory(bytes);
    created.push_back(id);
  }
  return {};
}

StorageResult<void> GraphStore::create_nodes(std::span<const std::string_view> labels,
                                             std::span<PropertyMap> properties,
                                             std::vector<NodeId>& created) {
  return create_nodes(labels, properties, created,
                      [](const PropertyMap&) -> StorageResult<void> { return {}; });
}

StorageResult<std::pair<EdgeId, uint32_t>> GraphStore::add_edge_record(NodeId source, NodeId target,
                                                                       std::string_view type,
                                                                       PropertyMap properties) {
  if (!has_node(source)) return std::unexpected(StorageError::SourceNodeNotFound{source});
  if (!has_node(target)) return std::unexpected(StorageError::TargetNodeNotFound{target});
  if (next_edge_id_ >= kIdLimit)
    return std::unexpected(StorageError::ConstraintViolation{fmt::format(
        "relationship ids are exhausted: a database creates at most {} relationships", kIdLimit)});
  TRY(check_properties(properties));
  TRY(check_names(std::span(&type, 1), &properties));
  const EdgeId id{next_edge_id_};
  const uint32_t edge_type = interner_->intern(type);
  CompactProps props = intern_properties(std::move(properties));
  TRY(check_edge_fits(id, edge_type, source, target, props));
  ++next_edge_id_;
  const uint64_t bytes = kEdgeBytes + props.byte_length();
  if (props.empty())
    bare_edges_.emplace(id, BareEdgeRecord{source, target, edge_type});
  else
    edges_.emplace(id, PackedEdgeRecord(EdgeRecord{id, source, target, edge_type, std::move(props)}));
  add_member(type_sets_, edge_type, id);
  index_edge(id, edge_type);
  note_written(id);
  note_schema();
  add_memory(bytes);
  return std::pair(id, edge_type);
}

namespace {

// Ids stay below 2^32, so their low 32 bits are the whole id.
uint32_t low(uint64_t v) { return static_cast<uint32_t>(v); }

// A relationship whose list entries are still to be placed.
struct Unplaced {
  uint32_t edge = 0;
  uint32_t source = 0;
  uint32_t target = 0;
  uint32_t edge_type = 0;
};

// Pushes one entry per relationship to the list of its node at `end`, in
// order, starting the loads of the lists a few relationships ahead: the
// nodes of a batch are scattered, and a push waits for its list's range
// and then for the list itself.
template <typename End, typename Entry>
void push_ahead(Adjacency& adjacency, std::span<const Unplaced> edges, End end, Entry entry) {
  constexpr size_t kRangeAhead = 16;
  constexpr size_t kListAhead = 8;
  for (size_t i = 0; i < edges.size(); ++i) {
    if (i + kRangeAhead < edges.size()) adjacency.prefetch_range(NodeId{end(edges[i + kRangeAhead])});
    if (i + kListAhead < edges.size()) adjacency.prefetch(NodeId{end(edges[i + kListAhead])});
    adjacency.push(NodeId{end(edges[i])}, entry(edges[i]));
  }
}

// Holds both adjacencies to the pack rule for batches for a scope.
class BatchRule {
 public:
  BatchRule(Adjacency& out, Adjacency& in) : out_(out), in_(in) {
    out_.set_batch(true);
    in_.set_batch(true);
  }
  ~BatchRule() {
    out_.set_batch(false);
    in_.set_batch(false);
  }
  BatchRule(const BatchRule&) = delete;
  BatchRule& operator=(const BatchRule&) = delete;

 private:
  Adjacency& out_;
  Adjacency& in_;
};

}  // namespace

StorageResult<EdgeId> GraphStore::create_edge(NodeId source, NodeId target, std::string_view type,
                                              PropertyMap properties) {
  const auto [id, edge_type] = TRY(add_edge_record(source, target, type, std::move(properties)));
  out_adjacency_.push(source, AdjacencyEntry{low(id.value), low(target.value), edge_type});
  in_adjacency_.push(target, AdjacencyEntry{low(id.value), low(source.value), edge_type});
  return id;
}

StorageResult<void> GraphStore::create_edges(std::string_view type, std::span<NewEdge> edges,
                                             std::vector<EdgeId>& created,
                                             util::FunctionRef<StorageResult<void>(const NewEdge&)> admit) {
  // Kept from batch to batch on the loading thread: a fresh vector of a few
  // kilobytes per batch makes the allocator sweep its small free chunks.
  thread_local std::vector<Unplaced> unplaced;
  unplaced.clear();
  unplaced.reserve(edges.size());
  BatchNames names(*this, std::span(&type, 1));
  // add_edge_record with the names of the batch.
  const auto add = [&](NewEdge& e) -> StorageResult<void> {
    TRY(admit(e));
    if (!has_node(e.source)) return std::unexpected(StorageError::SourceNodeNotFound{e.source});
    if (!has_node(e.target)) return std::unexpected(StorageError::TargetNodeNotFound{e.target});
    if (next_edge_id_ >= kIdLimit)
      return std::unexpected(StorageError::ConstraintViolation{fmt::format(
          "relationship ids are exhausted: a database creates at most {} relationships", kIdLimit)});
    CompactProps props = TRY(names.encode(e.properties));
    const EdgeId id{next_edge_id_};
    const uint32_t edge_type = names.ids().front();
    TRY(check_edge_fits(id, edge_type, e.source, e.target, props));
    ++next_edge_id_;
    const uint64_t bytes = kEdgeBytes + props.byte_length();
    if (props.empty())
      bare_edges_.emplace(id, BareEdgeRecord{e.source, e.target, edge_type});
    else
      edges_.emplace(id, PackedEdgeRecord(EdgeRecord{id, e.source, e.target, edge_type, std::move(props)}));
    add_member(type_sets_, edge_type, id);
    index_edge(id, edge_type);
    note_written(id);
    note_schema();
    add_memory(bytes);
    created.push_back(id);
    unplaced.push_back({low(id.value), low(e.source.value), low(e.target.value), edge_type});
    return {};
  };
  StorageResult<void> result;
  for (NewEdge& e : edges) {
    result = add(e);
    if (!result) break;
  }
  // Each adjacency gets the pushes of one by one in the same order, so the
  // same lists; it packs by the rule for batches meanwhile.
  const BatchRule rule(out_adjacency_, in_adjacency_);
  push_ahead(
      out_adjacency_, unplaced, [](const Unplaced& u) { return u.source; },
      [](const Unplaced& u) {
        return AdjacencyEntry{u.edge, u.target, u.edge_type};
      });
  push_ahead(
      in_adjacency_, unplaced, [](const Unplaced& u) { return u.target; },
      [](const Unplaced& u) {
        return AdjacencyEntry{u.edge, u.source, u.edge_type};
      });
  return result;
}

StorageResult<void> GraphStore::create_edges(std::string_view type, std::span<NewEdge> edges,
                                             std::vector<EdgeId>& created) {
  return create_edges(type, edges, created, [](const NewEdge&) -> StorageResult<void> { return {}; });
}

std::optional<BareEdgeRecord> GraphStore::drop_edge_record(EdgeId id) {
  BareEdgeRecord ends;
  uint64_t bytes = kEdgeBytes;
  if (const auto it = edges_.find(id); it != edges_.end()) {
    unindex_edge(id, it->second.edge_type);
    ends = BareEdgeRecord{it->second.source(), it->second.target(), it->second.edge_type};
    bytes += it->second.properties.byte_length();
    edges_.erase(it);
  } else if (const auto bare = bare_edges_.find(id); bare != bare_edges_.end()) {
    ends = bare->second;
    bare_edges_.erase(bare);
  } else {
    return std::nullopt;
  }
  remove_member(type_sets_, ends.edge_type, id);
  note_deleted(id);
  sub_memory(bytes);
  return ends;
}

StorageResult<AdjacencyPlaces> GraphStore::delete_edge_noting_places(EdgeId id) {
  const std::optional<BareEdgeRecord> ends = drop_edge_record(id);
  if (!ends) return std::unexpected(StorageError::EdgeNotFound{id});
  // Every relationship is in both lists; were one missing, a restore would
  // put it at the end.
  const std::optional<uint32_t> out = out_adjacency_.remove_edge(ends->source, id);
  const std::optional<uint32_t> in = in_adjacency_.remove_edge(ends->target, id);
  return AdjacencyPlaces{out.value_or(UINT32_MAX), in.value_or(UINT32_MAX)};
}

StorageResult<void> GraphStore::delete_edge(EdgeId id) {
  if (auto places = delete_edge_noting_places(id); !places) return std::unexpected(std::move(places.error()));
  return {};
}

StorageResult<void> GraphStore::delete_node(NodeId id) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
  if (out_adjacency_.degree(id) != 0 || in_adjacency_.degree(id) != 0)
    return std::unexpected(StorageError::NodeHasEdges{id});
  unindex_node(id);
  const NodeRecord record = erase_node_record(it);
  for (const uint32_t label : record.labels) remove_member(label_sets_, label, id);
  out_adjacency_.clear_node(id);
  in_adjacency_.clear_node(id);
  note_deleted(id);
  sub_memory(kNodeBytes + record.properties.byte_length() + kLabelBytes * record.labels.size());
  return {};
}

StorageResult<void> GraphStore::detach_delete_node(NodeId id) {
  return detach_delete_node(id, [](EdgeId, AdjacencyPlaces) {});
}

// A relationship at a time, the node's lists lose one entry each and a
// neighbour's list is searched per relationship: quadratic in a dense node.
// Instead every list the deletion touches is changed once, all of its
// relationships together, and the places are those of the one-by-one order.
StorageResult<void> GraphStore::detach_delete_node(NodeId id, RemovedEdge removed) {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  const auto node = static_cast<uint32_t>(id.value);
  std::vector<uint32_t> order;
  // The relationships of `order` (by their turn) that leave each outgoing
  // and each incoming list.
  IdMap<uint32_t, std::vector<uint32_t>> from_out;
  IdMap<uint32_t, std::vector<uint32_t>> from_in;
  const auto take = [&](uint32_t edge, uint32_t source, uint32_t target) {
    from_out[source].push_back(static_cast<uint32_t>(order.size()));
    from_in[target].push_back(static_cast<uint32_t>(order.size()));
    order.push_back(edge);
  };
  const std::span<const AdjacencyEntry> out = out_adjacency_.slice(id);
  for (size_t i = out.size(); i-- > 0;) take(out[i].edge, node, out[i].neighbor);
  const std::span<const AdjacencyEntry> in = in_adjacency_.slice(id);
  for (size_t i = in.size(); i-- > 0;)
    if (in[i].neighbor != node) take(in[i].edge, in[i].neighbor, node);
  std::vector<AdjacencyPlaces> places(order.size());
  std::vector<uint32_t> edges;
  std::vector<uint32_t> positions;
  const auto remove_from = [&](Adjacency& adjacency, const IdMap<uint32_t, std::vector<uint32_t>>& lists,
                               uint32_t AdjacencyPlaces::*place) {
    for (const auto& [owner, turns] : lists) {
      edges.clear();
      for (const uint32_t t : turns) edges.push_back(order[t]);
      positions.resize(edges.size());
      adjacency.remove_edges(NodeId{owner}, edges, positions);
      for (size_t i = 0; i < turns.size(); ++i) places[turns[i]].*place = positions[i];
    }
  };
  remove_from(out_adjacency_, from_out, &AdjacencyPlaces::out);
  remove_from(in_adjacency_, from_in, &AdjacencyPlaces::in);
  for (size_t t = 0; t < order.size(); ++t) {
    // Listed, so present.
    static_cast<void>(drop_edge_record(EdgeId{order[t]}));
    removed(EdgeId{order[t]}, places[t]);
  }
  return delete_node(id);
}

StorageResult<void> GraphStore::set_node_properties(NodeId id, PropertyMap properties) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
  TRY(check_properties(properties));
  CompactProps props = TRY(encode_properties(std::move(properties)));
  // Interning does not move records, but look the node up again all the same.
  NodeRecord& node = nodes_.find(id)->second;
  TRY(check_node_fits(id, node.labels, props));
  const size_t old_length = node.properties.byte_length();
  const size_t new_length = props.byte_length();
  const CompactProps before = std::exchange(node.properties, std::move(props));
  note_written(id);
  reindex_properties(id, node, before);
  sub_memory(old_length);
  add_memory(new_length);
  return {};
}

StorageResult<void> GraphStore::set_edge_properties(EdgeId id, PropertyMap properties) {
  size_t old_length = 0;
  uint32_t edge_type;
  NodeId source;
  NodeId target;
  const auto full = edges_.find(id);
  const bool bare = full == edges_.end();
  if (!bare) {
    old_length = full->second.properties.byte_length();
    edge_type = full->second.edge_type;
    source = full->second.source();
    target = full->second.target();
  } else if (const auto b = bare_edges_.find(id); b != bare_edges_.end()) {
    edge_type = b->second.edge_type;
    source = b->second.source;
    target = b->second.target;
  } else {
    return std::unexpected(StorageError::EdgeNotFound{id});
  }
  TRY(check_properties(properties));
  CompactProps props = TRY(encode_properties(std::move(properties)));
  // An empty list leaves a relationship without properties as it is.
  if (props.empty() && bare) return {};
  TRY(check_edge_fits(id, edge_type, source, target, props));
  if (bare) promote_edge(id);
  const size_t new_length = props.byte_length();
  PackedEdgeRecord& edge = edges_.find(id)->second;
  const CompactProps before = std::exchange(edge.properties, std::move(props));
  reindex_properties(id, edge, before);
  note_written(id);
  sub_memory(old_length);
  add_memory(new_length);
  return {};
}

void GraphStore::promote_edge(EdgeId id) {
  const auto it = bare_edges_.find(id);
  if (it == bare_edges_.end()) return;
  const BareEdgeRecord b = it->second;
  bare_edges_.erase(it);
  edges_.emplace(id, PackedEdgeRecord(EdgeRecord{id, b.source, b.target, b.edge_type, CompactProps()}));
}

StorageResult<void> GraphStore::add_label(NodeId id, std::string_view name) {
  TRY(check_names(std::span(&name, 1)));
  const uint32_t label = interner_->intern(name);
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
  NodeRecord& node = it->second;
  if (node.has_label(label)) return std::unexpected(StorageError::DuplicateLabel{id, std::string(name)});
  LabelIds labels = node.labels;
  labels.push_back(label);
  TRY(check_node_fits(id, labels, node.properties));
  node.labels = std::move(labels);
  add_member(label_sets_, label, id);
  note_written(id);
  note_schema();
  index_node_label(id, label);
  add_memory(kLabelBytes);
  return {};
}

StorageResult<void> GraphStore::remove_label(NodeId id, std::string_view name) {
  const std::optional<uint32_t> label = interner_->lookup(name);
  if (!label) return std::unexpected(StorageError::LabelNotFound{id, std::string(name)});
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
  NodeRecord& node = it->second;
  if (!node.has_label(*label)) return std::unexpected(StorageError::LabelNotFound{id, std::string(name)});
  unindex_node_label(id, *label);
  // Every occurrence: a record from an older file may list a label twice,
  // and the label's set must lose the node together with the label.
  const auto kept = std::remove(node.labels.begin(), node.labels.end(), *label);
  const auto removed = static_cast<uint64_t>(node.labels.end() - kept);
  node.labels.erase(kept, node.labels.end());
  remove_member(label_sets_, *label, id);
  note_written(id);
  sub_memory(kLabelBytes * removed);
  return {};
}

// The change works on a copy of the list: a failed change, or a list too
// large to save, leaves the stored one as it was.
StorageResult<void> GraphStore::update_node_properties(NodeId id, PropsChange change) {
  const auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::unexpected(StorageError::NodeNotFound{id});
  CompactProps next = it->second.properties;
  TRY(change(next));
  TRY(check_node_fits(id, it->second.labels, next));
  CompactProps& props = it->second.properties;
  const size_t old_length = props.byte_length();
  const CompactProps before = std::exchange(props, std::move(next));
  props.for_each_key([&](uint32_t key) { used_property_keys_.insert(key); });
  const size_t new_length = props.byte_length();
  note_written(id);
  reindex_properties(id, it->second, before);
  sub_memory(old_length);
  add_memory(new_length);
  return {};
}

StorageResult<void> GraphStore::update_edge_properties(EdgeId id, PropsChange change) {
  if (const auto bare = bare_edges_.find(id); bare != bare_edges_.end()) {
    // An empty result leaves the relationship without properties where it
    // is.
    CompactProps props;
    TRY(change(props));
    if (props.empty()) return {};
    const BareEdgeRecord& b = bare->second;
    TRY(check_edge_fits(id, b.edge_type, b.source, b.target, props));
    promote_edge(id);
    return update_edge_properties(id, [&](CompactProps& p) -> StorageResult<void> {
      p = std::move(props);
      return {};
    });
  }
  const auto it = edges_.find(id);
  if (it == edges_.end()) return std::unexpected(StorageError::EdgeNotFound{id});
  const uint32_t edge_type = it->second.edge_type;
  CompactProps next = it->second.properties;
  TRY(change(next));
  TRY(check_edge_fits(id, edge_type, it->second.source(), it->second.target(), next));
  CompactProps& props = it->second.properties;
  const size_t old_length = props.byte_length();
  const CompactProps before = std::exchange(props, std::move(next));
  props.for_each_key([&](uint32_t key) { used_property_keys_.insert(key); });
  const size_t new_length = props.byte_length();
  note_written(id);
  reindex_properties(id, it->second, before);
  sub_memory(old_length);
  add_memory(new_length);
  return {};
}

}  // namespace core::graph

namespace core::graph {

void GraphStore::give_back_ids(uint64_t node_from, uint64_t edge_from) {
  const uint64_t node_end = next_node_id_;
  const uint64_t edge_end = next_edge_id_;
  while (next_node_id_ > node_from && !nodes_.contains(NodeId{next_node_id_ - 1})) --next_node_id_;
  while (next_edge_id_ > edge_from && !edges_.contains(EdgeId{next_edge_id_ - 1}) &&
         !bare_edges_.contains(EdgeId{next_edge_id_ - 1}))
    --next_edge_id_;
  if (track_changes_) {
    for (uint64_t id = next_node_id_; id < node_end; ++id) {
      changes_.dirty_nodes.erase(NodeId{id});
      changes_.deleted_nodes.erase(NodeId{id});
    }
    for (uint64_t id = next_edge_id_; id < edge_end; ++id) {
      changes_.dirty_edges.erase(EdgeId{id});
      changes_.deleted_edges.erase(EdgeId{id});
    }
  }
  if (next_node_id_ == node_end && next_edge_id_ == edge_end) return;
  nodes_.truncate(next_node_id_);
  // Cut only when much larger than needed: growing the bits again scans the
  // nodes, which the failed write that grew them outweighs.
  if (node_present_.size() > 2 * next_node_id_ + NodeTable::kSlack) {
    node_present_.resize(next_node_id_);
    node_present_.shrink_to_fit();
  }
  edges_.truncate(next_edge_id_);
  bare_edges_.truncate(next_edge_id_);
  out_adjacency_.truncate(next_node_id_);
  in_adjacency_.truncate(next_node_id_);
}

void GraphStore::restore_node(NodeRecord record) {
  const NodeId id = record.id;
  if (const auto it = nodes_.find(id); it != nodes_.end()) {
    unindex_node(id);
    NodeRecord& node = it->second;
    for (const uint32_t label : node.labels) remove_member(label_sets_, label, id);
    sub_memory(kNodeBytes + kLabelBytes * node.labels.size() + node.properties.byte_length());
    node.labels = std::move(record.labels);
    node.properties = std::move(record.properties);
  } else {
    insert_node_record(std::move(record));
  }
  const NodeRecord& node = nodes_.find(id)->second;
  for (const uint32_t label : node.labels) add_member(label_sets_, label, id);
  node.properties.for_each_key([&](uint32_t key) { used_property_keys_.insert(key); });
  add_memory(kNodeBytes + kLabelBytes * node.labels.size() + node.properties.byte_length());
  index_node(id);
  note_restored(id);
}

void GraphStore::restore_edge(EdgeRecord record, bool bare, std::optional<AdjacencyPlaces> places) {
  VERIFY(!bare || record.properties.empty());
  const EdgeId id = record.id;
  const uint32_t edge_type = record.edge_type;
  if (const auto it = edges_.find(id); it != edges_.end()) {
    unindex_edge(id, edge_type);
    sub_memory(it->second.properties.byte_length());
    edges_.erase(it);
  } else if (!bare_edges_.erase(id)) {
    const auto low = [](uint64_t v) { return static_cast<uint32_t>(v); };
    const AdjacencyEntry out{low(id.value), low(record.target.value), edge_type};
    const AdjacencyEntry in{low(id.value), low(record.source.value), edge_type};
    if (places) {
      out_adjacency_.insert(record.source, places->out, out);
      in_adjacency_.insert(record.target, places->in, in);
    } else {
      out_adjacency_.push(record.source, out);
      in_adjacency_.push(record.target, in);
    }
    add_member(type_sets_, edge_type, id);
    add_memory(kEdgeBytes);
  }
  if (bare) {
    bare_edges_.emplace(id, BareEdgeRecord{record.source, record.target, edge_type});
  } else {
    record.properties.for_each_key([&](uint32_t key) { used_property_keys_.insert(key); });
    add_memory(record.properties.byte_length());
    edges_.emplace(id, PackedEdgeRecord(std::move(record)));
    index_edge(id, edge_type);
  }
  note_restored(id);
}

}  // namespace core::graph
