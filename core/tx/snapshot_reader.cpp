/*
 * Answers reads as of a snapshot by taking what the live store holds and undoing the later changes
 * that the version chains record. Single records are rebuilt by node_as_of and edge_as_of; scans,
 * counts and index reads take the store's present state and correct only the ids that
 * changed_nodes or changed_edges report. Adjacency goes through entries, which also puts deleted
 * relationships back in their places. When nodes_plain_ or edges_plain_ is set, the store's
 * present state is already the answer for that family. Nothing here takes a lock, so the caller
 * must keep writers out during each call.
 */
#include "core/tx/snapshot_reader.h"

#include <algorithm>

#include "core/graph/list_edits.h"
#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/overloaded.h"

namespace core::tx {

using graph::EdgeRecord;
using graph::IndexKey;
using graph::NodeRecord;

namespace {

// Entries apply newest first; stamps fall along a chain, so the first entry
// that does not apply ends the walk. The last applying creation or
// deletion (the oldest change after the snapshot) decides existence.
bool visible(bool exists, const VersionEntry* e, uint64_t snapshot) {
  // Take a snapshot at 100 and a node created at 110 and deleted at 120. It is absent now, the
  // deletion sets `exists` to true, the older creation sets it back to false, and the node is
  // rightly invisible.
  for (; e != nullptr && e->applies_to(snapshot); e = e->next) {
    std::visit(util::Overloaded{
                   [&](const version::NodeDeleted&) { exists = true; },
                   [&](const version::EdgeDeleted&) { exists = true; },
                   [&](const version::NodeCreated&) { exists = false; },
                   [&](const version::EdgeCreated&) { exists = false; },
                   [](const version::NodePropertyChanged&) {},
                   [](const version::EdgePropertyChanged&) {},
                   [](const version::LabelAdded&) {},
                   [](const version::LabelRemoved&) {},
               },
               e->change);
  }
  return exists;
}

// The lower bound can only reject; the upper bound then decides. With an excluded lower key of 5
// and an included upper key of 8, key 5 fails and key 8 passes. node_index_range applies this to
// changed ids, whose old keys the index walk cannot check.
bool in_range(const IndexKey& key, const graph::RangeBound& lower, const graph::RangeBound& upper) {
  using K = graph::RangeBound::Kind;
  switch (lower.kind()) {
    case K::Included:
      if (IndexKey::cmp(key, lower.key()) < 0) return false;
      break;
    case K::Excluded:
      if (IndexKey::cmp(key, lower.key()) <= 0) return false;
      break;
    case K::Unbounded:
      break;
  }
  switch (upper.kind()) {
    case K::Included:
      return IndexKey::cmp(key, upper.key()) <= 0;
    case K::Excluded:
      return IndexKey::cmp(key, upper.key()) < 0;
    case K::Unbounded:
      return true;
  }
  VERIFY_NOT_REACHED();
}

// Every slot is emptied whatever it held before, so a missing node does not leave a caller's
// earlier values in its row.
void clear_row(std::span<std::optional<PropertyValue>> row) {
  for (auto& slot : row) slot.reset();
}

// The caller sizes the outputs; a short one is a programming error.
size_t batch_size(size_t n, size_t k) { return util::checked_mul(n, k).value_or(SIZE_MAX); }

}  // namespace

// --- Records as of the snapshot

bool SnapshotReader::edge_present(EdgeId id) const {
  // A live relationship is in one of two maps, the bare one holding those without properties.
  // Asking only one of them would make the others look deleted.
  return store_.edges().contains(id) || store_.bare_edges().contains(id);
}

// Looking at the head of the chain is enough: stamps fall along it, so if the newest entry does
// not apply, no older one does. False means that the live store already gives the snapshot's
// answer for this id, including that the node is absent.
bool SnapshotReader::node_changed(NodeId id) const {
  if (nodes_plain_) return false;
  const VersionEntry* e = chains_.node_chain(id);
  return e != nullptr && e->applies_to(snapshot_);
}

bool SnapshotReader::edge_changed(EdgeId id) const {
  if (edges_plain_) return false;
  const VersionEntry* e = chains_.edge_chain(id);
  return e != nullptr && e->applies_to(snapshot_);
}

bool SnapshotReader::node_visible(NodeId id) const {
  return visible(store_.has_node(id), chains_.node_chain(id), snapshot_);
}

bool SnapshotReader::edge_visible(EdgeId id) const {
  return visible(edge_present(id), chains_.edge_chain(id), snapshot_);
}

std::optional<NodeRecord> SnapshotReader::node_as_of(NodeId id) const {
  const auto it = store_.nodes().find(id);
  const bool present = it != store_.nodes().end();
  const VersionEntry* e = chains_.node_chain(id);
  if (e == nullptr || !e->applies_to(snapshot_)) {
    if (!present) return std::nullopt;
    return it->second;
  }
  bool exists = present;
  // A node that is gone from the store starts as an empty record; undoing its deletion fills in
  // the labels and properties, and older entries are then undone on top of those.
  NodeRecord r = present ? it->second : NodeRecord{id, {}, {}};
  // Each property entry holds the whole set from before its change, so the oldest applying one
  // wins. With x at 3 now, 2 before the change at 120 and 1 before the change at 110, a snapshot
  // at 100 goes from 3 to 2 to 1.
  for (; e != nullptr && e->applies_to(snapshot_); e = e->next) {
    std::visit(util::Overloaded{
                   [&](const version::NodePropertyChanged& c) { r.properties = c.old; },
                   [&](const version::LabelAdded& c) {
                     r.labels.erase(std::remove(r.labels.begin(), r.labels.end(), c.label), r.labels.end());
                   },
                   [&](const version::LabelRemoved& c) {
                     // A label the record already holds is not put in a second time.
                     if (r.has_label(c.label)) return;
                     // The label returns to its old position, as label order is part of the
                     // record. If B was removed from A, B, C at position 1, inserting it at 1 into
                     // A, C restores the order. A position past the end becomes an append.
                     const size_t at = std::min<size_t>(c.position, r.labels.size());
                     r.labels.insert(r.labels.begin() + static_cast<ptrdiff_t>(at), c.label);
                   },
                   [&](const version::NodeDeleted& c) {
                     exists = true;
                     r.labels = c.labels;
                     r.properties = c.props;
                   },
                   [&](const version::NodeCreated&) { exists = false; },
                   // Relationship kinds never enter a node's chain.
                   [](const version::EdgePropertyChanged&) {},
                   [](const version::EdgeDeleted&) {},
                   [](const version::EdgeCreated&) {},
               },
               e->change);
  }
  if (!exists) return std::nullopt;
  return r;
}

std::optional<EdgeRecord> SnapshotReader::edge_as_of(EdgeId id) const {
  bool exists = true;
  EdgeRecord r{id, {}, {}, 0, {}};
  if (const auto it = store_.edges().find(id); it != store_.edges().end()) {
    r = it->second.unpack(id);
  } else if (const auto bare = store_.bare_edges().find(id); bare != store_.bare_edges().end()) {
    // Bare relationships carry no properties, so the record gets an empty set.
    r = EdgeRecord{id, bare->second.source, bare->second.target, bare->second.edge_type, {}};
  } else {
    exists = false;
  }
  for (const VersionEntry* e = chains_.edge_chain(id); e != nullptr && e->applies_to(snapshot_);
       e = e->next) {
    std::visit(util::Overloaded{
                   [&](const version::EdgePropertyChanged& c) { r.properties = c.old; },
                   [&](const version::EdgeDeleted& c) {
                     exists = true;
                     // The deletion entry carries the full record, replacing the blank one. Older
                     // entries can still change its properties or its existence, but not its ends
                     // or type.
                     r = EdgeRecord{id, c.source, c.target, c.edge_type, c.props};
                   },
                   [&](const version::EdgeCreated&) { exists = false; },
                   // Node kinds never enter a relationship's chain.
                   [](const version::NodePropertyChanged&) {},
                   [](const version::LabelAdded&) {},
                   [](const version::LabelRemoved&) {},
                   [](const version::NodeDeleted&) {},
                   [](const version::NodeCreated&) {},
               },
               e->change);
  }
  if (!exists) return std::nullopt;
  return r;
}

StorageResult<graph::NodeRecordRef> SnapshotReader::get_node(NodeId id) const {
  if (nodes_plain_) {
    const auto it = store_.nodes().find(id);
    if (it == store_.nodes().end()) return std::unexpected(StorageError::NodeNotFound{id});
    // The record is copied because writers change the store in place: a reference into it would
    // not keep the snapshot's contents once the caller leaves the guard.
    return graph::NodeRecordRef::owned(it->second);
  }
  std::optional<NodeRecord> r = node_as_of(id);
  if (!r) return std::unexpected(StorageError::NodeNotFound{id});
  return graph::NodeRecordRef::owned(std::move(*r));
}

StorageResult<graph::EdgeRecordRef> SnapshotReader::get_edge(EdgeId id) const {
  if (edges_plain_) {
    StorageResult<graph::EdgeRecordRef> r = store_.get_edge(id);
    if (!r) return r;
    return graph::EdgeRecordRef::owned(std::move(*r).into_owned());
  }
  std::optional<EdgeRecord> r = edge_as_of(id);
  if (!r) return std::unexpected(StorageError::EdgeNotFound{id});
  return graph::EdgeRecordRef::owned(std::move(*r));
}

bool SnapshotReader::node_has_label(NodeId id, uint32_t label) const {
  if (!node_changed(id)) return store_.node_has_label(id, label);
  const std::optional<NodeRecord> r = node_as_of(id);
  return r && r->has_label(label);
}

// --- Scans and counts

namespace {

// The count of one family as of the snapshot: the ids present now, less
// those that did not exist then, plus those that did and are gone.
template <typename Id, typename Present, typename Chain>
uint64_t count_as_of(uint64_t now, const graph::IdSet<Id>& changed, Present&& present, Chain&& chain,
                     uint64_t snapshot) {
  // Only changed ids can differ between now and then. With 10 ids now, one created since and two
  // deleted since, the count goes 10 - 1 + 2 = 11. An id both created and deleted since is in
  // neither state and changes nothing.
  for (const Id id : changed) {
    const bool is = present(id);
    const bool was = visible(is, chain(id), snapshot);
    if (is && !was) --now;
    if (!is && was) ++now;
  }
  return now;
}

// The ids of one family as of the snapshot, from the ids present now.
template <typename Id, typename Present, typename Chain>
void ids_as_of(std::vector<Id>& ids, const graph::IdSet<Id>& changed, Present&& present, Chain&& chain,
               uint64_t snapshot) {
  if (changed.empty()) return;
  // The ids come from the live scan, so each is known to exist now and the walk starts from true;
  // the loop below covers absent ids and starts from false.
  std::erase_if(ids, [&](Id id) { return changed.contains(id) && !visible(true, chain(id), snapshot); });
  for (const Id id : changed)
    if (!present(id) && visible(false, chain(id), snapshot)) ids.push_back(id);
}

}  // namespace

// A set, because an id may have several entries after the snapshot and the counts correct their
// total once per id.
graph::IdSet<NodeId> SnapshotReader::changed_nodes() const {
  graph::IdSet<NodeId> ids;
  if (nodes_plain_) return ids;
  chains_.for_each_after(snapshot_, [&](const VersionEntry& e) {
    if (e.of_node()) ids.insert(NodeId{e.id});
  });
  return ids;
}

graph::IdSet<EdgeId> SnapshotReader::changed_edges() const {
  graph::IdSet<EdgeId> ids;
  if (edges_plain_) return ids;
  chains_.for_each_after(snapshot_, [&](const VersionEntry& e) {
    if (!e.of_node()) ids.insert(EdgeId{e.id});
  });
  return ids;
}

uint64_t SnapshotReader::node_count() const {
  if (nodes_plain_) return store_.node_count();
  return count_as_of(
      store_.node_count(), changed_nodes(), [&](NodeId id) { return store_.has_node(id); },
      [&](NodeId id) { return chains_.node_chain(id); }, snapshot_);
}

uint64_t SnapshotReader::edge_count() const {
  if (edges_plain_) return store_.edge_count();
  return count_as_of(
      store_.edge_count(), changed_edges(), [&](EdgeId id) { return edge_present(id); },
      [&](EdgeId id) { return chains_.edge_chain(id); }, snapshot_);
}

std::vector<NodeId> SnapshotReader::all_node_ids() const {
  // No separate plain case is needed: changed_nodes() is then empty and ids_as_of leaves the list
  // as it is.
  std::vector<NodeId> ids = store_.all_node_ids();
  ids_as_of(
      ids, changed_nodes(), [&](NodeId id) { return store_.has_node(id); },
      [&](NodeId id) { return chains_.node_chain(id); }, snapshot_);
  return ids;
}

// In the two groups of the store's scan, relationships with properties
// first: those changed since the snapshot go by their list as of it.
std::vector<EdgeId> SnapshotReader::all_edge_ids() const {
  std::vector<EdgeId> ids = store_.all_edge_ids();
  const graph::IdSet<EdgeId> changed = changed_edges();
  if (changed.empty()) return ids;
  std::vector<EdgeId> with;
  std::vector<EdgeId> without;
  // The group follows the properties held at the snapshot. A relationship that gained its first
  // property since then is in the first group now but goes to the second here; one that did not
  // exist then goes to neither.
  const auto as_of = [&](EdgeId id) {
    if (const std::optional<EdgeRecord> r = edge_as_of(id))
      (r->properties.empty() ? without : with).push_back(id);
  };
  // Positions below `full` are the relationships with properties. This relies on the store's scan
  // listing all of edges() before the bare ones: with 3 in edges(), positions 0 to 2 have
  // properties and position 3 on have none.
  const size_t full = store_.edges().size();
  for (size_t k = 0; k < ids.size(); ++k) {
    if (changed.contains(ids[k]))
      as_of(ids[k]);
    else
      (k < full ? with : without).push_back(ids[k]);
  }
  for (const EdgeId id : changed)
    if (!edge_present(id)) as_of(id);
  with.insert(with.end(), without.begin(), without.end());
  return with;
}

std::vector<NodeId> SnapshotReader::nodes_by_label(std::string_view name) const {
  if (nodes_plain_) return store_.nodes_by_label(name);
  const std::optional<uint32_t> label = store_.interner().lookup(name);
  if (!label) return {};
  const graph::IdSet<NodeId> changed = changed_nodes();
  std::vector<NodeId> ids;
  const auto members = store_.label_sets().find(*label);
  // The label may have no live set at all, for example when nobody holds it now. The changed nodes
  // must still be checked, as they may have held it at the snapshot.
  const bool any = members != store_.label_sets().end();
  if (any) {
    for (const NodeId id : members->second)
      if (!changed.contains(id) || node_has_label(id, *label)) ids.push_back(id);
  }
  // Nodes that held the label at the snapshot and have lost it, or were
  // deleted, since.
  for (const NodeId id : changed) {
    // The loop above has already decided on the live members; taking them again would list them
    // twice.
    if (any && members->second.contains(id)) continue;
    if (node_has_label(id, *label)) ids.push_back(id);
  }
  return ids;
}

namespace {

// The size of a live member set (null: none) as of the snapshot: only the
// ids changed after it can differ; `then(id)` says whether one was a member.
template <typename Id, typename Then>
uint64_t members_as_of(const graph::MemberSet<Id>* live, const graph::IdSet<Id>& changed, Then&& then) {
  // A null set counts as empty, so members that have all left since the snapshot are still added
  // back.
  uint64_t count = live != nullptr ? live->size() : 0;
  for (const Id id : changed) {
    const bool is = live != nullptr && live->contains(id);
    const bool was = then(id);
    if (is && !was) --count;
    if (!is && was) ++count;
  }
  return count;
}

template <typename Sets>
const auto* member_set(const Sets& sets, uint32_t key) {
  const auto it = sets.find(key);
  return it == sets.end() ? nullptr : &it->second;
}

}  // namespace

uint64_t SnapshotReader::node_count_by_label(std::string_view name) const {
  if (nodes_plain_) return store_.node_count_by_label(name);
  const std::optional<uint32_t> label = store_.interner().lookup(name);
  if (!label) return 0;
  return members_as_of(member_set(store_.label_sets(), *label), changed_nodes(),
                       [&](NodeId id) { return node_has_label(id, *label); });
}

uint64_t SnapshotReader::edge_count_by_type(std::string_view name) const {
  if (edges_plain_) return store_.edge_count_by_type(name);
  const std::optional<uint32_t> type = store_.interner().lookup(name);
  if (!type) return 0;
  // A relationship keeps its type: only those created or deleted after the
  // snapshot differ from the live totals.
  return members_as_of(member_set(store_.type_sets(), *type), changed_edges(), [&](EdgeId id) {
    const std::optional<EdgeRecord> then = edge_as_of(id);
    return then && then->edge_type == *type;
  });
}

// --- Properties

StorageResult<std::optional<PropertyValue>> SnapshotReader::node_property_by_key_id(NodeId id,
                                                                                    uint32_t key) const {
  if (!node_changed(id)) return store_.node_property_by_key_id(id, key);
  const std::optional<NodeRecord> r = node_as_of(id);
  if (!r) return std::unexpected(StorageError::NodeNotFound{id});
  return r->properties.get(key);
}

StorageResult<std::optional<PropertyValue>> SnapshotReader::node_property(NodeId id,
                                                                          std::string_view key) const {
  if (!node_changed(id)) return store_.node_property(id, key);
  const std::optional<NodeRecord> r = node_as_of(id);
  if (!r) return std::unexpected(StorageError::NodeNotFound{id});
  // Existence is settled before the key is looked up: a missing node is an error, while an unknown
  // key on an existing node is just an absent value.
  const std::optional<uint32_t> k = store_.interner().lookup(key);
  if (!k) return std::optional<PropertyValue>();
  return r->properties.get(*k);
}

StorageResult<std::optional<PropertyValue>> SnapshotReader::edge_property(EdgeId id,
                                                                          std::string_view key) const {
  if (!edge_changed(id)) return store_.edge_property(id, key);
  const std::optional<EdgeRecord> r = edge_as_of(id);
  if (!r) return std::unexpected(StorageError::EdgeNotFound{id});
  const std::optional<uint32_t> k = store_.interner().lookup(key);
  if (!k) return std::optional<PropertyValue>();
  return r->properties.get(*k);
}

void SnapshotReader::node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                           std::span<std::optional<PropertyValue>> out) const {
  if (nodes_plain_) return store_.node_properties_batch(ids, keys, out);
  const size_t k = keys.size();
  // An overflowing product becomes SIZE_MAX, which no output span can reach, so the check fails
  // instead of passing on a small wrapped number.
  VERIFY(out.size() >= batch_size(ids.size(), k));
  for (size_t i = 0; i < ids.size(); ++i) {
    // Rows follow the ids and columns the keys: with 3 keys, the second id fills slots 3 to 5.
    const std::span<std::optional<PropertyValue>> row = out.subspan(i * k, k);
    if (!node_changed(ids[i])) {
      store_.node_properties_batch(ids.subspan(i, 1), keys, row);
    } else if (const std::optional<NodeRecord> r = node_as_of(ids[i])) {
      r->properties.get_many(keys, row);
    } else {
      clear_row(row);
    }
  }
}

void SnapshotReader::node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                               std::span<int64_t> values, std::span<uint8_t> present) const {
  if (nodes_plain_) return store_.node_int_properties_batch(ids, keys, values, present);
  const size_t k = keys.size();
  const size_t total = batch_size(ids.size(), k);
  VERIFY(values.size() >= total && present.size() >= total);
  for (size_t i = 0; i < ids.size(); ++i) {
    const std::span<int64_t> vrow = values.subspan(i * k, k);
    const std::span<uint8_t> prow = present.subspan(i * k, k);
    if (!node_changed(ids[i])) {
      store_.node_int_properties_batch(ids.subspan(i, 1), keys, vrow, prow);
    } else if (const std::optional<NodeRecord> r = node_as_of(ids[i])) {
      r->properties.get_many_ints(keys, prow, vrow);
    } else {
      // Only the presence flags are cleared. The values of this row keep what they held, so a
      // caller must look at the flag first.
      std::fill(prow.begin(), prow.end(), uint8_t{0});
    }
  }
}

void SnapshotReader::node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                                       std::span<graph::GraphAccess::TextMatch> out) const {
  if (nodes_plain_) return store_.node_text_matches(ids, key, text, out);
  VERIFY(out.size() >= ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!node_changed(ids[i])) {
      store_.node_text_matches(ids.subspan(i, 1), key, text, out.subspan(i, 1));
    } else if (const std::optional<NodeRecord> r = node_as_of(ids[i])) {
      out[i] = graph::text_match(r->properties, key, text);
    } else {
      // A node that did not exist at the snapshot has no text to compare, but its slot is still
      // written.
      out[i] = graph::GraphAccess::TextMatch::Other;
    }
  }
}

void SnapshotReader::visit_node_properties(std::span<const NodeId> ids,
                                           graph::GraphAccess::PropertiesVisitor visit) const {
  if (nodes_plain_) return store_.visit_node_properties(ids, visit);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!node_changed(ids[i])) {
      // The store sees a span of one id, so the index it passes is dropped and the position in the
      // full batch is given instead.
      store_.visit_node_properties(ids.subspan(i, 1),
                                   [&](size_t, const graph::CompactProps* props) { visit(i, props); });
    } else if (const std::optional<NodeRecord> r = node_as_of(ids[i])) {
      // The properties belong to the rebuilt record, which ends with this branch, so the visitor
      // must not keep the pointer.
      visit(i, &r->properties);
    } else {
      visit(i, nullptr);
    }
  }
}

// --- Adjacency

StorageResult<std::vector<SnapshotReader::Entry>> SnapshotReader::entries(
    NodeId id, graph::Direction dir, util::FunctionRef<bool(uint32_t)> pass) const {
  // Existence is judged at the snapshot: a node deleted since still has its relationships listed,
  // and one created since is reported as not found.
  if (nodes_plain_ ? !store_.has_node(id) : !node_visible(id))
    return std::unexpected(StorageError::NodeNotFound{id});
  std::vector<Entry> out;
  std::vector<graph::AdjacencyEntry> list;
  std::vector<std::pair<uint32_t, graph::AdjacencyEntry>> inserts;
  const auto direction = [&](const graph::Adjacency& adjacency, bool outgoing) {
    if (edges_plain_) {
      for (const graph::AdjacencyEntry& e : adjacency.slice(id))
        if (pass(e.edge_type)) out.push_back(Entry{e, outgoing});
      return;
    }
    // The list as of the snapshot: what it holds now without the
    // relationships created since (they all follow the older ones), and
    // those deleted since back where they stood, the last deletion undone
    // first. The filter applies to the whole list.
    list.clear();
    for (const graph::AdjacencyEntry& e : adjacency.slice(id))
      if (edge_visible(EdgeId{e.edge})) list.push_back(e);
    inserts.clear();
    const std::span<const EdgeId> deleted = chains_.deleted_edges_of(id);
    // Each place was recorded in the list as it stood at that deletion, so the order matters. From
    // a, b, c, first a goes from place 0, then b from place 0, leaving c. Undoing b first gives b,
    // c and then a, b, c; undoing a first would end in b, a, c.
    for (auto it = deleted.rbegin(); it != deleted.rend(); ++it) {
      const EdgeId edge = *it;
      // A relationship that is in the store is already covered by the walk over the live list;
      // inserting it would list it twice.
      if (edge_present(edge)) continue;
      const std::optional<EdgeRecord> r = edge_as_of(edge);
      // One that was also created after the snapshot has no record as of it and stays out.
      if (!r) continue;
      const NodeId self = outgoing ? r->source : r->target;
      const NodeId other = outgoing ? r->target : r->source;
      // The deletions of a node are not split by direction, so those that have the node at the
      // other end are skipped. A relationship from the node to itself passes in both directions.
      if (self != id) continue;
      const VersionEntry* newest = chains_.edge_chain(edge);
      const auto* deletion = newest ? std::get_if<version::EdgeDeleted>(&newest->change) : nullptr;
      const uint32_t place = deletion ? (outgoing ? deletion->places.out : deletion->places.in) : UINT32_MAX;
      // Ids are below 2^32 (the store refuses others).
      inserts.emplace_back(place, graph::AdjacencyEntry{static_cast<uint32_t>(edge.value),
                                                        static_cast<uint32_t>(other.value), r->edge_type});
    }
    // The places count relationships of every type, so dropping some by type before this step
    // would shift the rest.
    graph::insert_in_turn<graph::AdjacencyEntry>(list, inserts);
    for (const graph::AdjacencyEntry& e : list)
      if (pass(e.edge_type)) out.push_back(Entry{e, outgoing});
  };
  if (dir != graph::Direction::Incoming) direction(store_.out_adjacency(), true);
  if (dir != graph::Direction::Outgoing) direction(store_.in_adjacency(), false);
  return out;
}

StorageResult<std::vector<SnapshotReader::Entry>> SnapshotReader::entries_by_type_name(
    NodeId id, graph::Direction dir, std::optional<std::string_view> type) const {
  if (!type) return entries(id, dir, [](uint32_t) { return true; });
  const std::optional<uint32_t> t = store_.interner().lookup(*type);
  // An unknown type matches nothing, yet entries() is still called so that a missing node gives
  // NodeNotFound rather than an empty list.
  if (!t) return entries(id, dir, [](uint32_t) { return false; });
  const uint32_t only = *t;
  return entries(id, dir, [only](uint32_t x) { return x == only; });
}

void SnapshotReader::expand_batch(std::span<const NodeId> ids, graph::Direction dir,
                                  graph::EdgeTypeFilter filter, graph::IdSet<NodeId>& out) const {
  if (plain()) return store_.expand_batch(ids, dir, filter, out);
  for (const NodeId id : ids) {
    auto list = entries(id, dir, [&](uint32_t t) { return filter.passes(t); });
    // Ids without a node at the snapshot are skipped. `out` is added to, not cleared, and as a set
    // it keeps a neighbor shared by several ids once.
    if (!list) continue;
    for (const Entry& e : *list) out.insert(NodeId{e.entry.neighbor});
  }
}

// --- Indexes

std::optional<IndexKey> SnapshotReader::node_key_as_of(NodeId id, uint32_t label, uint32_t key) const {
  // No key comes back when the node was absent, lacked the label or the property, or held a value
  // that gives no index key; such a node was not in the index at the snapshot.
  const std::optional<NodeRecord> r = node_as_of(id);
  if (!r || !r->has_label(label)) return std::nullopt;
  const std::optional<PropertyValue> v = r->properties.get(key);
  if (!v) return std::nullopt;
  return IndexKey::from_value(*v);
}

// The index holds the values of now; ids changed since the snapshot are
// checked against it instead, and those that matched then but are no longer
// listed are added.
std::optional<std::vector<NodeId>> SnapshotReader::node_index_lookup(std::string_view label,
                                                                     std::string_view key,
                                                                     const IndexKey& value) const {
  std::optional<std::vector<NodeId>> ids = store_.node_index_lookup(label, key, value);
  if (!ids || nodes_plain_) return ids;
  const graph::IdSet<NodeId> changed = changed_nodes();
  if (changed.empty()) return ids;
  // An answer from the index means that it exists for this label and key, so both names are
  // interned and the lookups can be dereferenced.
  const uint32_t l = *store_.interner().lookup(label);
  const uint32_t k = *store_.interner().lookup(key);
  const auto matches = [&](NodeId id) {
    const std::optional<IndexKey> then = node_key_as_of(id, l, k);
    return then && *then == value;
  };
  // Taken before the erase, so it covers all that the index listed. For value 5, a node changed
  // from 3 to 5 is listed and erased, one changed from 5 to 7 is unlisted and added, and one that
  // matched both times stays without being added again.
  const graph::IdSet<NodeId> listed(ids->begin(), ids->end());
  std::erase_if(*ids, [&](NodeId id) { return changed.contains(id) && !matches(id); });
  for (const NodeId id : changed)
    if (!listed.contains(id) && matches(id)) ids->push_back(id);
  return ids;
}

// The index holds the keys of now. Ids changed since the snapshot leave
// their place in it and go in again under their key as of the snapshot: a
// merge of the index walk with those ids sorted by that key (on equal keys,
// the ids the index lists come first).
std::optional<std::vector<NodeId>> SnapshotReader::node_index_range(std::string_view label,
                                                                    std::string_view key,
                                                                    const graph::RangeBound& lower,
                                                                    const graph::RangeBound& upper) const {
  if (nodes_plain_) return store_.node_index_range(label, key, lower, upper);
  const std::optional<uint32_t> l = store_.interner().lookup(label);
  const std::optional<uint32_t> k = store_.interner().lookup(key);
  if (!l || !k) return std::nullopt;
  const graph::NodeIndex* index = store_.node_index_set().find(*l, *k);
  if (!index) return std::nullopt;
  const graph::IdSet<NodeId> changed = changed_nodes();
  std::vector<std::pair<IndexKey, NodeId>> moved;
  for (const NodeId id : changed) {
    std::optional<IndexKey> then = node_key_as_of(id, *l, *k);
    if (then && in_range(*then, lower, upper)) moved.emplace_back(std::move(*then), id);
  }
  // Equal keys by id, so that the answer does not depend on hashing.
  std::sort(moved.begin(), moved.end(), [](const auto& a, const auto& b) {
    const auto c = IndexKey::cmp(a.first, b.first);
    return c != 0 ? c < 0 : a.second < b.second;
  });
  std::vector<NodeId> ids;
  auto next = moved.begin();
  index->entries.for_range(lower, upper, [&](const IndexKey& now, const graph::IdList& listed) {
    // Say node 1 has key 20, node 3 has 30, and node 2 has 10 now but had 25. The walk skips node
    // 2 at 10, lists node 1 at 20, and at 30 puts out node 2 first, since 25 is below 30, then
    // node 3.
    for (; next != moved.end() && IndexKey::cmp(next->first, now) < 0; ++next) ids.push_back(next->second);
    for (const uint64_t raw : listed)
      if (!changed.contains(NodeId{raw})) ids.push_back(NodeId{raw});
  });
  // What remains had keys no lower than the last one walked, or the index had nothing in the
  // range.
  for (; next != moved.end(); ++next) ids.push_back(next->second);
  return ids;
}

std::optional<std::vector<EdgeId>> SnapshotReader::edge_index_lookup(std::string_view type,
                                                                     std::string_view key,
                                                                     const IndexKey& value) const {
  std::optional<std::vector<EdgeId>> ids = store_.edge_index_lookup(type, key, value);
  if (!ids || edges_plain_) return ids;
  const graph::IdSet<EdgeId> changed = changed_edges();
  if (changed.empty()) return ids;
  const uint32_t t = *store_.interner().lookup(type);
  const uint32_t k = *store_.interner().lookup(key);
  const auto matches = [&](EdgeId id) {
    const std::optional<EdgeRecord> r = edge_as_of(id);
    // The changed ids cover relationships of every type, so the type is checked as well as the
    // value.
    if (!r || r->edge_type != t) return false;
    const std::optional<PropertyValue> v = r->properties.get(k);
    if (!v) return false;
    const std::optional<IndexKey> then = IndexKey::from_value(*v);
    return then && *then == value;
  };
  const graph::IdSet<EdgeId> listed(ids->begin(), ids->end());
  std::erase_if(*ids, [&](EdgeId id) { return changed.contains(id) && !matches(id); });
  for (const EdgeId id : changed)
    if (!listed.contains(id) && matches(id)) ids->push_back(id);
  return ids;
}

}  // namespace core::tx
