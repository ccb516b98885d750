#pragma once

// GraphAccess: the one interface through which the query engine and the
// servers read and change a graph. Implemented by the GraphStore itself, by
// the transactions (read, write, and the unregistered read view) and by the
// execution driver's read-only view for parallel workers. The operations are
// numbered: the order is part of the contract and every implementation
// provides all fifty.
//
// Names and ids. Label, relationship-type and property-key ids come from the
// graph's Interner. Reads never intern: an unknown name yields an empty list
// or an absent value, never an error (remove_label reports LabelNotFound).
// The operations that store names intern them.
//
// Adjacency. Every adjacency read lists the outgoing entries first, then the
// incoming ones, each in list order; with Direction::Both a relationship from
// a node to itself is listed twice. An EdgeTypeFilter borrows its id set for
// the call only.
//
// How long results stay valid (what a borrow may rely on):
// - Lists, optional values and owned records are the caller's.
// - A borrowed record (NodeRecordRef / EdgeRecordRef holding a reference)
//   is valid until the next changing operation (25 to 37, 41 to 44, 46, 47
//   and the bulk creations) on any handle of the same graph, and never
//   beyond the handle. Copy what must outlive that (RecordRef::into_owned).
//   Handles that cannot promise this return owned records.
// - interner() is valid as long as the handle: names never move once
//   interned, and lookups may run while the writer interns.
// - statistics(), constraints(), node_indexes() and edge_indexes() are
//   immutable snapshots shared by reference count: the graph replaces them
//   whole on a change and never alters one handed out, so the caller may keep
//   one as long as it likes. They are cheap to take (no copy of the data).
//
// Threads. A handle is used from one thread at a time, except the one that
// as_sync_graph returns, which any number of threads may read through at
// once (reads only: it is const).
//
// Ownership of arguments. Property maps are passed by value: the callee owns
// them on every path, refusals included.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/graph/adjacency.h"
#include "core/graph/compact_props.h"
#include "core/graph/constraint.h"
#include "core/graph/id_hash.h"
#include "core/graph/index_defs.h"
#include "core/graph/index_key.h"
#include "core/graph/property_index.h"
#include "core/graph/records.h"
#include "core/graph/stats.h"
#include "core/ids.h"
#include "core/interner.h"
#include "core/property_value.h"
#include "core/storage_error.h"
#include "core/util/function_ref.h"

namespace core::graph {

class GraphAccess {
 public:
  // An in-place change of a stored property list (operations 34 and 35). It
  // either succeeds or returns an error; on an error the list stays as it
  // was.
  using PropsChange = util::FunctionRef<StorageResult<void>(CompactProps&)>;

  virtual ~GraphAccess() = default;

  // --- Reading the graph (0 to 24)

  // 0. A handle to the same graph that many threads may read through at
  // once, valid as long as this one; null when the implementation allows no
  // sharing (a caller then does its work on its own thread).
  [[nodiscard]] virtual const GraphAccess* as_sync_graph() const = 0;
  // 1. NodeNotFound for a missing node.
  [[nodiscard]] virtual StorageResult<NodeRecordRef> get_node(NodeId id) const = 0;
  // 2. EdgeNotFound for a missing relationship. One without properties has
  // an empty property list.
  [[nodiscard]] virtual StorageResult<EdgeRecordRef> get_edge(EdgeId id) const = 0;
  // 3. A missing node gives false.
  [[nodiscard]] virtual bool node_has_label(NodeId id, uint32_t label) const = 0;
  // 4.
  [[nodiscard]] virtual uint64_t node_count() const = 0;
  // 5. Relationships with and without properties.
  [[nodiscard]] virtual uint64_t edge_count() const = 0;
  // 6. In no particular order.
  [[nodiscard]] virtual std::vector<NodeId> all_node_ids() const = 0;
  // 7. Relationships with properties first, then those without.
  [[nodiscard]] virtual std::vector<EdgeId> all_edge_ids() const = 0;
  // 8. An unknown label gives an empty list.
  [[nodiscard]] virtual std::vector<NodeId> nodes_by_label(std::string_view label) const = 0;
  // 9. One neighbour per adjacency entry; no type name: every type; an
  // unknown type name: nothing. NodeNotFound for a missing node (so for
  // 10 and 16 to 22, except 21).
  [[nodiscard]] virtual StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const = 0;
  // 10.
  [[nodiscard]] virtual StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const = 0;
  // 11. An unknown key name gives absent.
  [[nodiscard]] virtual StorageResult<std::optional<PropertyValue>> node_property(
      NodeId id, std::string_view key) const = 0;
  // 12.
  [[nodiscard]] virtual StorageResult<std::optional<PropertyValue>> node_property_by_key_id(
      NodeId id, uint32_t key) const = 0;
  // 13. A relationship without properties gives absent for every key.
  [[nodiscard]] virtual StorageResult<std::optional<PropertyValue>> edge_property(
      EdgeId id, std::string_view key) const = 0;
  // 14. Row-major: the value of keys[j] on ids[i] goes to out[i * k + j]
  // (k = keys.size()); every position is cleared first, and a missing node
  // leaves its row absent. `out` holds at least ids.size() * k values.
  virtual void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                     std::span<std::optional<PropertyValue>> out) const = 0;
  // 15. The same for integer values: present[i * k + j] becomes 1 where
  // values[i * k + j] was written, 0 elsewhere (other kinds, absent keys,
  // missing nodes). Both outputs hold at least ids.size() * k entries.
  virtual void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                         std::span<int64_t> values, std::span<uint8_t> present) const = 0;
  // 16.
  [[nodiscard]] virtual StorageResult<std::vector<AdjacentEdge>> adjacent_edges(
      NodeId id, Direction dir, std::optional<std::string_view> type) const = 0;
  // 17.
  [[nodiscard]] virtual StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, Direction dir,
                                                                        EdgeTypeFilter filter) const = 0;
  // 18. (relationship, neighbour) per entry.
  [[nodiscard]] virtual StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(
      NodeId id, Direction dir, EdgeTypeFilter filter) const = 0;
  // 19. The relationships whose other end is `other`.
  [[nodiscard]] virtual StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other,
                                                                         Direction dir,
                                                                         EdgeTypeFilter filter) const = 0;
  // 20. Calls fn on this thread once per entry, in order. On the store
  // itself fn runs during the walk and must not change the graph; the other
  // handles collect the neighbours first, so fn may use them again.
  [[nodiscard]] virtual StorageResult<void> for_each_neighbor(NodeId id, Direction dir, EdgeTypeFilter filter,
                                                              util::FunctionRef<void(NodeId)> fn) const = 0;
  // 21. Inserts the neighbours of every listed node into `out`; missing
  // nodes are skipped. Parallel callers each pass their own set.
  virtual void expand_batch(std::span<const NodeId> ids, Direction dir, EdgeTypeFilter filter,
                            IdSet<NodeId>& out) const = 0;
  // 22. The number of adjacency entries, whatever their type.
  [[nodiscard]] virtual StorageResult<uint64_t> degree(NodeId id, Direction dir) const = 0;
  // 23. Valid as long as this handle.
  [[nodiscard]] virtual const Interner& interner() const = 0;
  // 24. The latest computed statistics; null before the first analysis.
  [[nodiscard]] virtual std::shared_ptr<const GraphStats> statistics() const = 0;

  // --- Changing the graph (25 to 35)
  //
  // Read-only handles refuse every one with ReadOnlyTransaction. A node or
  // relationship whose stored record would not fit a page of the database
  // file is refused with RecordTooLarge before anything changes, and so is a
  // change (these, 36, 41, 43, 46) bringing a new name or definition for
  // which the file's catalog page has no room. A write transaction adds
  // errors of its own (MemoryLimitExceeded).

  // 25. Repeated label names are stored once.
  [[nodiscard]] virtual StorageResult<NodeId> create_node(std::span<const std::string_view> labels,
                                                          PropertyMap properties) = 0;
  // 26. SourceNodeNotFound / TargetNodeNotFound for missing ends.
  [[nodiscard]] virtual StorageResult<EdgeId> create_edge(NodeId source, NodeId target, std::string_view type,
                                                          PropertyMap properties) = 0;
  // 27. The map becomes the node's whole property list (no merge).
  [[nodiscard]] virtual StorageResult<void> set_node_properties(NodeId id, PropertyMap properties) = 0;
  // 28. The same for a relationship.
  [[nodiscard]] virtual StorageResult<void> set_edge_properties(EdgeId id, PropertyMap properties) = 0;
  // 29. NodeHasEdges while the node has relationships.
  [[nodiscard]] virtual StorageResult<void> delete_node(NodeId id) = 0;
  // 30. Deletes the node's relationships, then the node.
  [[nodiscard]] virtual StorageResult<void> detach_delete_node(NodeId id) = 0;
  // 31.
  [[nodiscard]] virtual StorageResult<void> delete_edge(EdgeId id) = 0;
  // 32. DuplicateLabel when the node has it.
  [[nodiscard]] virtual StorageResult<void> add_label(NodeId id, std::string_view label) = 0;
  // 33. LabelNotFound when the node lacks it (or the name is unknown).
  [[nodiscard]] virtual StorageResult<void> remove_label(NodeId id, std::string_view label) = 0;
  // 34. Changes the node's stored property list in place through `change`,
  // which runs during the call and must not call back into the graph. The
  // graph keeps its indexes, its memory estimate, its change sets and (in a
  // transaction) its versions and undo log right around the change; the
  // stored record itself is never handed out for writing.
  [[nodiscard]] virtual StorageResult<void> node_for_update(NodeId id, PropsChange change) = 0;
  // 35. The same for a relationship; one without properties keeps none when
  // the change leaves the list empty.
  [[nodiscard]] virtual StorageResult<void> edge_for_update(EdgeId id, PropsChange change) = 0;

  // --- Schema, indexes and statistics (36 to 49)

  // 36. IndexError for a taken name or an indexed (label, key).
  [[nodiscard]] virtual StorageResult<void> create_index(std::string_view name, std::string_view label,
                                                         std::string_view key) = 0;
  // 37.
  [[nodiscard]] virtual StorageResult<void> drop_index(std::string_view name) = 0;
  // 38. The nodes whose value of the key equals `value` under the IndexKey
  // order. Absent when a name is unknown or when neither a node index nor a
  // unique constraint covers (label, key); an empty list when nobody holds
  // the value.
  [[nodiscard]] virtual std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label,
                                                                             std::string_view key,
                                                                             const IndexKey& value) const = 0;
  // 39. The nodes of every key from `lower` to `upper`, in key order; absent
  // when no node index covers (label, key).
  [[nodiscard]] virtual std::optional<std::vector<NodeId>> node_index_range(
      std::string_view label, std::string_view key, const RangeBound& lower,
      const RangeBound& upper) const = 0;
  // 40. The node index definitions (snapshot; see above).
  [[nodiscard]] virtual std::shared_ptr<const NodeIndexDefs> node_indexes() const = 0;
  // 41. The key's id, interned when new (RecordTooLarge when the catalog
  // has no room for it). A read-only handle interns nothing: it answers the
  // id of a known name and kNoKey otherwise.
  [[nodiscard]] virtual StorageResult<uint32_t> intern_property_key(std::string_view name) = 0;
  // 42. Replaces the statistics (all labels when the list is empty). A
  // read-only handle does nothing.
  virtual void analyze_statistics(std::span<const std::string_view> labels) = 0;
  // 43. ConstraintError when the existing data breaks the constraint (this
  // is checked first), the name is taken, or (label, key, kind) is.
  [[nodiscard]] virtual StorageResult<void> create_constraint(std::string_view name, std::string_view label,
                                                              std::string_view key, ConstraintKind kind) = 0;
  // 44. ConstraintError for an unknown name.
  [[nodiscard]] virtual StorageResult<void> drop_constraint(std::string_view name) = 0;
  // 45. The constraints in creation order (snapshot; see above).
  [[nodiscard]] virtual std::shared_ptr<const ConstraintSet> constraints() const = 0;
  // 46. Without a key: a type-only index.
  [[nodiscard]] virtual StorageResult<void> create_edge_index(std::string_view name, std::string_view type,
                                                              std::optional<std::string_view> key) = 0;
  // 47.
  [[nodiscard]] virtual StorageResult<void> drop_edge_index(std::string_view name) = 0;
  // 48. As 38 for relationships; absent when no relationship index covers
  // (type, key).
  [[nodiscard]] virtual std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type,
                                                                             std::string_view key,
                                                                             const IndexKey& value) const = 0;
  // 49. The relationship index definitions (snapshot; see above).
  [[nodiscard]] virtual std::shared_ptr<const EdgeIndexDefs> edge_indexes() const = 0;

  // --- Creating in bulk (beyond the fifty)
  //
  // Many creations in one call, for loads: each entry is made as its single
  // operation (25, 26) would make it, one after another in the order given,
  // with the same ids, errors and checks; the first refusal ends the call
  // and is answered. `created` receives the id of each one made, in order,
  // so that after a refusal its growth is the index of the refused entry.
  // The property maps are taken. A write transaction makes the whole call
  // one exclusive section: readers wait for all of it, so pass about a
  // thousand entries at a time.

  struct NewEdge {
    NodeId source;
    NodeId target;
    PropertyMap properties;
  };
  [[nodiscard]] virtual StorageResult<void> create_edges(std::string_view type, std::span<NewEdge> edges,
                                                         std::vector<EdgeId>& created) {
    for (NewEdge& e : edges) {
      StorageResult<EdgeId> id = create_edge(e.source, e.target, type, std::move(e.properties));
      if (!id) return std::unexpected(std::move(id).error());
      created.push_back(*id);
    }
    return {};
  }
  // Every node with all of `labels`, and the properties of its entry.
  [[nodiscard]] virtual StorageResult<void> create_nodes(std::span<const std::string_view> labels,
                                                         std::span<PropertyMap> properties,
                                                         std::vector<NodeId>& created) {
    for (PropertyMap& p : properties) {
      StorageResult<NodeId> id = create_node(labels, std::move(p));
      if (!id) return std::unexpected(std::move(id).error());
      created.push_back(*id);
    }
    return {};
  }

  // --- Expansion (beyond the fifty)

  // The adjacency of many nodes in one call, for the expand operators: for
  // each ids[i] that exists, in the order given, calls
  // visit(i, Outgoing, entries) unless dir is Incoming, then
  // visit(i, Incoming, entries) unless dir is Outgoing, each with the
  // node's entries of that direction in list order, also when there are
  // none. A missing node gets no call at all, so a caller that needs the
  // single-node answer for it reports NodeNotFound itself.
  //
  // The contract that makes it cheap, which callers keep:
  // - Entries are the packed 12-byte AdjacencyEntry (32-bit relationship,
  //   neighbour and type ids, to be widened); they are not filtered by type:
  //   the caller tests its EdgeTypeFilter per entry.
  // - The span is valid only during the call; copy what must outlive it.
  // - visit runs on the calling thread inside the handle's read protection
  //   (a read transaction holds its reader slot for the whole call): it must
  //   not call any operation of any handle of the same graph, and should not
  //   block. Pass blocks of nodes (a morsel, about a thousand ids), so that
  //   a writer waiting for the protection waits for one block only.
  // - On the store and on handles without version entries to undo, no
  //   allocation and no virtual call per entry; a read transaction that must
  //   undo later changes builds each such node's list as of its snapshot
  //   first.
  // The answer is that of edge_neighbor_pairs / adjacent_edges for each
  // node: the same entries in the same order.
  using AdjacencyVisitor =
      util::FunctionRef<void(size_t index, Direction side, std::span<const AdjacencyEntry>)>;
  virtual void visit_adjacency(std::span<const NodeId> ids, Direction dir, AdjacencyVisitor visit) const = 0;

  // The stored property lists of many nodes in one call, for block readers
  // that decode only what they use (CompactProps::get_many_scalars): for
  // each ids[i], in the order given, visit(i, props) with the node's list as
  // node_properties_batch would read it, null for a missing node. The list
  // is valid only during the call; visit runs on the calling thread inside
  // the handle's read protection and must not call any operation of any
  // handle of the same graph (pass blocks of about a thousand ids, as for
  // visit_adjacency).
  using PropertiesVisitor = util::FunctionRef<void(size_t index, const CompactProps* props)>;
  virtual void visit_node_properties(std::span<const NodeId> ids, PropertiesVisitor visit) const = 0;

  // --- Block filters (beyond the fifty)

  // How the value of one key on one node compares with a text.
  enum class TextMatch : uint8_t {
    Differs = 0,  // a String of other bytes (or of bytes that do not decode,
                  // which the general read gives as absent: `=` fails either way)
    Equal = 1,    // a String of exactly these bytes
    Other = 2,    // absent, of another kind, or the node is missing
  };
  // out[i] for each ids[i], compared in place (no value is built): what a
  // filter on `property = text` decides for most nodes of a block in one
  // pass, leaving the Other ones to the general evaluation. `out` holds at
  // least ids.size() entries.
  virtual void node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                                 std::span<TextMatch> out) const = 0;

  // --- Counts (beyond the fifty)

  // The number of nodes that nodes_by_label(label) would list, without
  // building the list: what cost estimates read. An unknown label gives 0.
  [[nodiscard]] virtual uint64_t node_count_by_label(std::string_view label) const = 0;
  // The number of relationships of the type, from totals kept as they
  // change (no walk): what all_edge_ids would list of that type. An unknown
  // type gives 0.
  [[nodiscard]] virtual uint64_t edge_count_by_type(std::string_view type) const = 0;

  // The id that no name has: what intern_property_key answers on a
  // read-only handle for a name never interned. It matches nothing.
  static constexpr uint32_t kNoKey = UINT32_MAX;

 protected:
  GraphAccess() = default;
  GraphAccess(const GraphAccess&) = default;
  GraphAccess(GraphAccess&&) = default;
  GraphAccess& operator=(const GraphAccess&) = default;
  GraphAccess& operator=(GraphAccess&&) = default;
};

}  // namespace core::graph
