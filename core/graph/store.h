#pragma once

// GraphStore: one database's whole graph in memory. Node and relationship
// tables indexed by id (relationships that never had properties live in a
// smaller table without a property buffer), adjacency lists of both
// directions, the members of every label and relationship type, the name
// interner, the property indexes, the change sets of the next checkpoint and
// a running memory estimate.
//
// The store is a plain data structure without locks: any number of threads
// may read it at once, and a change needs exclusive access (the transaction
// manager provides both). Records, lists and sets it returns by reference or
// span are borrowed and valid until the next change of the store.
//
// Reads never intern: an unknown name yields an empty list or an absent
// value, never an error. Changes intern the names they store.
//
// Ids are handed out from two counters. Only those of a rolled-back write
// are handed out again (give_back_ids), never one that was committed. They
// are held in 32 bits inside adjacency entries, so creation is refused once
// a counter reaches 2^32. A store given the limits of the file it is saved to
// (SaveLimits) refuses, before anything changes, what that file could not
// hold: a node or relationship whose stored record would not fit, a name
// for which the file's catalog has no room (RecordTooLarge).
//
// The store is the plain GraphAccess: borrowed records, direct changes, and
// itself as the handle that threads may share for reading. Statistics,
// constraints and index definitions are immutable snapshots that a change
// replaces whole; the pointers to them are fields like any other, so a
// reader running beside the writer copies them under its reader guard.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset.hpp>

#include "core/graph/adjacency.h"
#include "core/graph/compact_props.h"
#include "core/graph/constraint.h"
#include "core/graph/dense_table.h"
#include "core/graph/graph_access.h"
#include "core/graph/id_hash.h"
#include "core/graph/index_defs.h"
#include "core/graph/index_key.h"
#include "core/graph/member_set.h"
#include "core/graph/property_index.h"
#include "core/graph/records.h"
#include "core/graph/save_limits.h"
#include "core/graph/schema_sampling.h"
#include "core/graph/stats.h"
#include "core/ids.h"
#include "core/interner.h"
#include "core/property_value.h"
#include "core/storage_error.h"
#include "core/util/function_ref.h"

namespace core::graph {

// One figure of the memory report.
struct MemoryFigure {
  std::string_view name;
  uint64_t bytes = 0;
  friend bool operator==(const MemoryFigure&, const MemoryFigure&) = default;
};

struct RebuildInput;
class StoreBuilder;

using NodeTable = DenseTable<NodeId, NodeRecord>;
using EdgeTable = DenseTable<EdgeId, PackedEdgeRecord>;
using BareEdgeTable = DenseTable<EdgeId, BareEdgeRecord>;

// How the String of `key` in `props` compares with `text` (the per-node step
// of node_text_matches).
[[nodiscard]] GraphAccess::TextMatch text_match(const CompactProps& props, uint32_t key,
                                                std::string_view text);

class GraphStore final : public GraphAccess {
 public:
  // Node and relationship ids stay below this.
  static constexpr uint64_t kIdLimit = uint64_t{1} << 32;
  // Per-id structures (presence bits, packed adjacency ranges) reach node
  // ids below this and no further: past it ids are so sparse that they would
  // cost far more than the nodes (a damaged file may hold one node with id
  // 4e9).
  [[nodiscard]] static uint64_t dense_id_limit(uint64_t node_count) { return 64 * (node_count + 1) + 4096; }
  // memory_estimate() per node, per label of a node and per relationship,
  // besides the encoded property bytes: the table record, plus for a node
  // its share of presence bits, adjacency offsets and member sets, and for a
  // relationship its two adjacency entries and its type-set member.
  static constexpr uint64_t kNodeBytes = sizeof(NodeRecord) + 64;
  static constexpr uint64_t kLabelBytes = 32;
  static constexpr uint64_t kEdgeBytes =
      sizeof(PackedEdgeRecord) + 2 * sizeof(AdjacencyEntry) + sizeof(EdgeId);

  // The change sets that the next checkpoint writes.
  struct Changes {
    IdSet<NodeId> dirty_nodes;
    IdSet<EdgeId> dirty_edges;
    IdSet<NodeId> deleted_nodes;
    IdSet<EdgeId> deleted_edges;
    bool schema_dirty = false;
  };

  GraphStore();
  // An empty store whose counters continue from a stored database's
  // (each at most kIdLimit).
  GraphStore(uint64_t next_node_id, uint64_t next_edge_id);
  ~GraphStore();
  GraphStore(GraphStore&&) noexcept;
  GraphStore& operator=(GraphStore&&) noexcept;
  GraphStore(const GraphStore&) = delete;
  GraphStore& operator=(const GraphStore&) = delete;

  // An independent deep copy of everything the store holds, with limits of
  // its own of the same kind.
  [[nodiscard]] GraphStore clone() const;

  // The store of a loaded database file (rebuild.h), built by fork-join on
  // the calling thread's pool. Of two records with one id the later wins;
  // an index or constraint that cannot be re-created is dropped. The store
  // reports no pending change.
  [[nodiscard]] static GraphStore rebuild_derived(RebuildInput input);
  friend class StoreBuilder;

  // --- Fields

  // Stable for the store's life (moves of the store keep it in place).
  [[nodiscard]] const Interner& interner() const override { return *interner_; }
  // The indexes with their entries; borrowed until the next change.
  [[nodiscard]] const NodeIndexSet& node_index_set() const { return node_indexes_; }
  [[nodiscard]] const EdgeIndexSet& edge_index_set() const { return edge_indexes_; }
  // The entries of each unique constraint's (label, key): the values of the
  // key on the label's nodes, kept like an index so that checking a write
  // is a lookup. Borrowed until the next change.
  [[nodiscard]] const IdMap<IdPair, IndexEntries>& unique_entries() const { return unique_entries_; }
  [[nodiscard]] const NodeTable& nodes() const { return nodes_; }
  [[nodiscard]] const EdgeTable& edges() const { return edges_; }
  [[nodiscard]] const BareEdgeTable& bare_edges() const { return bare_edges_; }
  [[nodiscard]] const Adjacency& out_adjacency() const { return out_adjacency_; }
  [[nodiscard]] const Adjacency& in_adjacency() const { return in_adjacency_; }
  [[nodiscard]] const IdMap<uint32_t, MemberSet<NodeId>>& label_sets() const { return label_sets_; }
  [[nodiscard]] const IdMap<uint32_t, MemberSet<EdgeId>>& type_sets() const { return type_sets_; }
  // The members of a label; null when it has none.
  [[nodiscard]] const MemberSet<NodeId>* label_members(uint32_t label) const {
    const auto it = label_sets_.find(label);
    return it == label_sets_.end() ? nullptr : &it->second;
  }
  [[nodiscard]] const IdSet<uint32_t>& used_property_keys() const { return used_property_keys_; }
  [[nodiscard]] const IdSet<NodeId>& dirty_nodes() const { return changes_.dirty_nodes; }
  [[nodiscard]] const IdSet<EdgeId>& dirty_edges() const { return changes_.dirty_edges; }
  [[nodiscard]] const IdSet<NodeId>& deleted_nodes() const { return changes_.deleted_nodes; }
  [[nodiscard]] const IdSet<EdgeId>& deleted_edges() const { return changes_.deleted_edges; }
  [[nodiscard]] bool schema_dirty() const { return changes_.schema_dirty; }
  [[nodiscard]] uint64_t next_node_id() const { return next_node_id_; }
  [[nodiscard]] uint64_t next_edge_id() const { return next_edge_id_; }
  // Heap bytes by the fixed amounts above; kept by every change.
  [[nodiscard]] uint64_t memory_estimate() const { return memory_estimate_; }

  [[nodiscard]] uint64_t node_count() const override { return nodes_.size(); }
  // Whether the node exists: one bit for the ids of the dense part.
  [[nodiscard]] bool has_node(NodeId id) const { return nodes_.contains(id); }
  [[nodiscard]] const boost::dynamic_bitset<uint64_t>& node_presence() const { return node_present_; }
  [[nodiscard]] uint64_t edge_count() const override { return edges_.size() + bare_edges_.size(); }

  // Hands the change sets and the schema flag to a checkpoint, leaving them
  // empty and clear.
  [[nodiscard]] Changes take_changes();

  // Whether changes are recorded for a checkpoint; on unless turned off. A
  // store that is only ever saved whole, from a copy, turns it off so that
  // its change sets do not grow without end; turning it off empties them,
  // and turning it on again records only the changes after. Copies keep the
  // setting.
  void set_change_tracking(bool on);
  [[nodiscard]] bool tracks_changes() const { return track_changes_; }

  // What the file the store is saved to can hold; none by default. Changes
  // from now on are held to the given limits (what the store holds already
  // is not checked).
  void set_save_limits(std::unique_ptr<SaveLimits> limits) { save_limits_ = std::move(limits); }
  [[nodiscard]] const SaveLimits* save_limits() const { return save_limits_.get(); }

  // --- Reads

  // The store itself: any number of threads may read it at once.
  [[nodiscard]] const GraphAccess* as_sync_graph() const override { return this; }
  [[nodiscard]] StorageResult<NodeRecordRef> get_node(NodeId id) const override;
  // Owned, made from the table's record (with an empty property list for a
  // relationship without properties).
  [[nodiscard]] StorageResult<EdgeRecordRef> get_edge(EdgeId id) const override;
  // Whether the label's members include the node; a missing node gives no.
  [[nodiscard]] bool node_has_label(NodeId id, uint32_t label) const override;

  // Ids in the tables' internal order, which is no contract. Edges with
  // properties come first.
  [[nodiscard]] std::vector<NodeId> all_node_ids() const override;
  [[nodiscard]] std::vector<EdgeId> all_edge_ids() const override;
  [[nodiscard]] std::vector<NodeId> nodes_by_label(std::string_view label) const override;
  [[nodiscard]] uint64_t node_count_by_label(std::string_view label) const override;
  [[nodiscard]] uint64_t edge_count_by_type(std::string_view type) const override;

  // Adjacency reads: the node must exist (NodeNotFound). Outgoing entries
  // come first, then incoming ones, each in list order; with Both a self-loop
  // appears twice. A type name that was never interned matches nothing.
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edge_ids_by_type_name(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<AdjacentEdge>> adjacent_edges(
      NodeId id, Direction dir, std::optional<std::string_view> type) const override;
  [[nodiscard]] StorageResult<std::vector<NodeId>> neighbor_ids(NodeId id, Direction dir,
                                                                EdgeTypeFilter filter) const override;
  [[nodiscard]] StorageResult<std::vector<std::pair<EdgeId, NodeId>>> edge_neighbor_pairs(
      NodeId id, Direction dir, EdgeTypeFilter filter) const override;
  // The relationships whose other end is `other` (which is not looked up).
  [[nodiscard]] StorageResult<std::vector<EdgeId>> edges_between(NodeId id, NodeId other, Direction dir,
                                                                 EdgeTypeFilter filter) const override;
  // Calls fn on this thread, during the walk, once per passing entry.
  [[nodiscard]] StorageResult<void> for_each_neighbor(NodeId id, Direction dir, EdgeTypeFilter filter,
                                                      util::FunctionRef<void(NodeId)> fn) const override;
  // Inserts the neighbours of every listed node into `out`; missing nodes
  // are skipped. Each parallel caller passes its own set.
  void expand_batch(std::span<const NodeId> ids, Direction dir, EdgeTypeFilter filter,
                    IdSet<NodeId>& out) const override;
  // The number of entries, whatever their type.
  [[nodiscard]] StorageResult<uint64_t> degree(NodeId id, Direction dir) const override;
  // Loads the lists a few nodes ahead of the one visited, so that lists
  // out of node order (or ids in no order) cost little more than a
  // sequential read.
  void visit_adjacency(std::span<const NodeId> ids, Direction dir, AdjacencyVisitor visit) const override;

  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property(
      NodeId id, std::string_view key) const override;
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> node_property_by_key_id(
      NodeId id, uint32_t key) const override;
  // Absent for a relationship without properties, whatever the key.
  [[nodiscard]] StorageResult<std::optional<PropertyValue>> edge_property(
      EdgeId id, std::string_view key) const override;

  // Row i of `out` (positions i*k to i*k+k-1, k = keys.size()) receives the
  // values of node ids[i]; a missing node leaves its row absent. `out` must
  // hold ids.size() * k values.
  void node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                             std::span<std::optional<PropertyValue>> out) const override;
  // The same for integer values: present[i*k+j] is 1 where values[i*k+j] was
  // written. A node id equal to the one before it copies that row; a missing
  // node gets presence 0 and leaves its values untouched.
  void node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                 std::span<int64_t> values, std::span<uint8_t> present) const override;

  void node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                         std::span<TextMatch> out) const override;
  void visit_node_properties(std::span<const NodeId> ids, PropertiesVisitor visit) const override;

  // The latest statistics; null before the first analysis.
  [[nodiscard]] std::shared_ptr<const GraphStats> statistics() const override { return stats_; }
  // Replaces the statistics by a new analysis (every label when the list is
  // empty) and marks the schema changed, so that a checkpoint writes them.
  void analyze_statistics(std::span<const std::string_view> labels) override;
  // Installs statistics read from a database file.
  void set_statistics(std::shared_ptr<const GraphStats> stats) { stats_ = std::move(stats); }

  // Twelve estimates of the store's memory in bytes, always in this order:
  // nodes_inline, nodes_heap_props, edges_inline, edges_heap_props,
  // propless, adj_out, adj_in, label_index, edge_type_index,
  // node_prop_indexes, edge_prop_indexes, estimated_memory.
  [[nodiscard]] std::array<MemoryFigure, 12> memory_report() const;

  // The property keys and value types seen on up to 200 members of each
  // label or relationship type, one item per label or type in no promised
  // order. The sampling borrows the store until its next change.
  [[nodiscard]] SchemaSampling label_properties() const;
  [[nodiscard]] SchemaSampling edge_type_properties() const;

  // --- Property indexes

  // Advances whenever an index or a constraint is created or dropped, and
  // only then: plans cached under one value were made with the definitions
  // that value stands for. A copy starts where its source stands.
  [[nodiscard]] uint64_t index_version() const { return index_version_; }

  [[nodiscard]] StorageResult<void> create_index(std::string_view name, std::string_view label,
                                                 std::string_view property) override;
  [[nodiscard]] StorageResult<void> drop_index(std::string_view name) override;
  // Without a property: a type-only index.
  [[nodiscard]] StorageResult<void> create_edge_index(std::string_view name, std::string_view type,
                                                      std::optional<std::string_view> property) override;
  [[nodiscard]] StorageResult<void> drop_edge_index(std::string_view name) override;
  [[nodiscard]] std::shared_ptr<const NodeIndexDefs> node_indexes() const override {
    return node_index_defs_;
  }
  [[nodiscard]] std::shared_ptr<const EdgeIndexDefs> edge_indexes() const override {
    return edge_index_defs_;
  }

  // Absent when a name is unknown or neither an index nor a unique
  // constraint covers the pair; else a copy of the ids under the equal key
  // (empty when there is none).
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_lookup(std::string_view label,
                                                                     std::string_view property,
                                                                     const IndexKey& key) const override;
  [[nodiscard]] std::optional<std::vector<EdgeId>> edge_index_lookup(std::string_view type,
                                                                     std::string_view property,
                                                                     const IndexKey& key) const override;
  // The ids of every key from `lower` to `upper` in key order (node indexes
  // only); an inverted range is empty.
  [[nodiscard]] std::optional<std::vector<NodeId>> node_index_range(std::string_view label,
                                                                    std::string_view property,
                                                                    const RangeBound& lower,
                                                                    const RangeBound& upper) const override;

  // RecordTooLarge when a save would have no room in the catalog for the
  // definition and the names it brings (SaveLimits). The create operations
  // above and below check those names only: they also put back stored
  // definitions (a load, a rollback), which must not be refused. Write
  // transactions check here before they create one.
  [[nodiscard]] StorageResult<void> check_index_room(std::string_view name, std::string_view label,
                                                     std::string_view property);
  [[nodiscard]] StorageResult<void> check_constraint_room(std::string_view name, std::string_view label,
                                                          std::string_view property, ConstraintKind kind);
  [[nodiscard]] StorageResult<void> check_edge_index_room(std::string_view name, std::string_view type,
                                                          std::optional<std::string_view> property);

  // --- Constraints

  // Interns both names (kept on failure, unless the catalog has no room
  // for them: RecordTooLarge), checks the existing data in
  // ascending node id order (so a message names the lowest ids), then the
  // name and the (label, key, kind); marks the schema changed.
  [[nodiscard]] StorageResult<void> create_constraint(std::string_view name, std::string_view label,
                                                      std::string_view property,
                                                      ConstraintKind kind) override;
  // Also marks the schema changed, so that a checkpoint writes the drop.
  [[nodiscard]] StorageResult<void> drop_constraint(std::string_view name) override;
  [[nodiscard]] std::shared_ptr<const ConstraintSet> constraints() const override { return constraints_; }

  // Index maintenance for a record as it is now stored; missing ids are
  // ignored. The changing operations call these; so may an undo.
  void index_node(NodeId id);
  void unindex_node(NodeId id);
  void index_node_label(NodeId id, uint32_t label);
  void unindex_node_label(NodeId id, uint32_t label);
  void index_edge(EdgeId id, uint32_t edge_type);
  void unindex_edge(EdgeId id, uint32_t edge_type);

  // The (key id, IndexKey) of every entry with a Bool, Int, Float or String
  // value, in stored order, up to the first entry that does not decode.
  [[nodiscard]] static std::vector<std::pair<uint32_t, IndexKey>> indexable_properties(
      const CompactProps& props);

  // --- Changes

  // Repeated label names are stored once. Fails at the id limit, for a
  // property map that cannot be stored or names the catalog has no room for
  // (nothing interned), and for a record too large to save (names interned
  // by then).
  [[nodiscard]] StorageResult<NodeId> create_node(std::span<const std::string_view> labels,
                                                  PropertyMap properties) override;
  // As create_node for each map, in order, up to the first refusal, with
  // `admit` asked first before each one (a refusal of its own ends the call
  // likewise). The labels, and the keys of a map that has those of the one
  // before, are checked and interned once per call, not once per node.
  [[nodiscard]] StorageResult<void> create_nodes(
      std::span<const std::string_view> labels, std::span<PropertyMap> properties,
      std::vector<NodeId>& created, util::FunctionRef<StorageResult<void>(const PropertyMap&)> admit);
  [[nodiscard]] StorageResult<void> create_nodes(std::span<const std::string_view> labels,
                                                 std::span<PropertyMap> properties,
                                                 std::vector<NodeId>& created) override;
  [[nodiscard]] StorageResult<EdgeId> create_edge(NodeId source, NodeId target, std::string_view type,
                                                  PropertyMap properties) override;
  // As create_edge for each entry, in order, up to the first refusal, with
  // `admit` asked first before each one (a refusal of its own ends the call
  // likewise). The lists of the relationships made are filled after their
  // records, in the order made, each list getting what it would one by one:
  // so the loads of a batch's scattered lists can overlap.
  [[nodiscard]] StorageResult<void> create_edges(
      std::string_view type, std::span<NewEdge> edges, std::vector<EdgeId>& created,
      util::FunctionRef<StorageResult<void>(const NewEdge&)> admit);
  [[nodiscard]] StorageResult<void> create_edges(std::string_view type, std::span<NewEdge> edges,
                                                 std::vector<EdgeId>& created) override;
  // The map becomes the whole property list.
  [[nodiscard]] StorageResult<void> set_node_properties(NodeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> set_edge_properties(EdgeId id, PropertyMap properties) override;
  [[nodiscard]] StorageResult<void> delete_node(NodeId id) override;
  // Deletes the node's relationships, then the node.
  [[nodiscard]] StorageResult<void> detach_delete_node(NodeId id) override;
  // The same, telling `removed` each relationship with where it stood, in
  // the order of a deletion one by one: the outgoing list from its back,
  // then the incoming list from its back (a relationship to the node itself
  // goes with the outgoing ones). Costs the lengths of the lists it changes,
  // each changed in one pass.
  using RemovedEdge = util::FunctionRef<void(EdgeId, AdjacencyPlaces)>;
  [[nodiscard]] StorageResult<void> detach_delete_node(NodeId id, RemovedEdge removed);
  [[nodiscard]] StorageResult<void> delete_edge(EdgeId id) override;
  // delete_edge, telling where the relationship stood.
  [[nodiscard]] StorageResult<AdjacencyPlaces> delete_edge_noting_places(EdgeId id);
  [[nodiscard]] StorageResult<void> add_label(NodeId id, std::string_view label) override;
  [[nodiscard]] StorageResult<void> remove_label(NodeId id, std::string_view label) override;

  // Changes a property list in place through `change`, keeping indexes, the
  // memory estimate and the change sets in line; `change` works on a copy,
  // so its failure, or a result too large to save, changes nothing. A
  // relationship without properties stays so when the result is empty.
  [[nodiscard]] StorageResult<void> update_node_properties(NodeId id, PropsChange change);
  [[nodiscard]] StorageResult<void> update_edge_properties(EdgeId id, PropsChange change);
  // The interface's names for the two above.
  [[nodiscard]] StorageResult<void> node_for_update(NodeId id, PropsChange change) override {
    return update_node_properties(id, change);
  }
  [[nodiscard]] StorageResult<void> edge_for_update(EdgeId id, PropsChange change) override {
    return update_edge_properties(id, change);
  }

  // The id of a property key, interned when new; recorded as used and marks
  // the schema changed. RecordTooLarge, interning nothing, when the catalog
  // has no room for a new name.
  [[nodiscard]] StorageResult<uint32_t> intern_property_key(std::string_view name) override;

  // Builds a property list from a name-keyed map, interning the names.
  // Refuses, without interning anything, a map that cannot be stored or
  // whose new names the catalog has no room for.
  [[nodiscard]] StorageResult<CompactProps> encode_properties(PropertyMap properties);
  // Moves a relationship without properties into the table with properties,
  // with an empty list.
  void promote_edge(EdgeId id);

  // --- Undo (a write transaction's rollback)

  // The three definition lists as they stand.
  struct Definitions {
    std::shared_ptr<const NodeIndexDefs> node_indexes;
    std::shared_ptr<const ConstraintSet> constraints;
    std::shared_ptr<const EdgeIndexDefs> edge_indexes;
  };
  [[nodiscard]] Definitions definitions() const { return {node_index_defs_, constraints_, edge_index_defs_}; }
  // Puts back each saved list that holds exactly the definitions the store
  // has now, so that definitions dropped and created again take their old
  // places. A list that differs is kept as it is.
  void restore_definition_order(const Definitions& saved);

  // Puts a node back exactly as `record` holds it (labels in their order,
  // property list byte for byte), in place of the stored one or after its
  // deletion, keeping label sets, indexes, change sets and the memory
  // estimate in line.
  void restore_node(NodeRecord record);
  // Puts a relationship back as `record` holds it, in the table without
  // properties when `bare` (its list must then be empty). After a deletion
  // its adjacency entries go back at `places` (the end of both lists
  // without), and its ends must exist.
  void restore_edge(EdgeRecord record, bool bare, std::optional<AdjacencyPlaces> places = std::nullopt);

  // Gives back the ids from `node_from` and from `edge_from` on that no
  // record holds, from the last one down: the ids that a rolled-back write
  // took, when nothing made later holds one. No file, version or reader
  // knows such an id, so the change sets forget it too. The tables and
  // lists indexed by id give back the room of those ids where it is much
  // more than the ids below need.
  void give_back_ids(uint64_t node_from, uint64_t edge_from);

  // Packs every adjacency list tightly in node order, as a load builds
  // them (the adjacency also does so by itself as writes scatter it). Reads
  // give the same answers before and after.
  void compact_adjacency();

 private:
  // Calls fn(entry, outgoing) for the entries of one node's lists that the
  // filter passes, outgoing first.
  template <typename Filter, typename F>
  void walk(NodeId id, Direction dir, const Filter& pass, F&& fn) const;
  // The type filter of a read by optional type name: nullopt when the name
  // is unknown (nothing passes).
  [[nodiscard]] std::optional<std::optional<uint32_t>> resolve_type(
      std::optional<std::string_view> type) const;

  template <typename F>
  StorageResult<void> walk_by_type_name(NodeId id, Direction dir, std::optional<std::string_view> type,
                                        F&& fn) const;

  // Every record enters and leaves `nodes` through these, which keep the
  // presence bits in line.
  void insert_node_record(NodeRecord record);
  // Extends the presence bits to cover `id` unless `id` is at or past
  // dense_id_limit.
  void cover_presence(uint64_t id);
  NodeRecord erase_node_record(NodeTable::iterator it);
  // create_edge but for the relationship lists, which the caller fills:
  // answers the id and the type's id.
  StorageResult<std::pair<EdgeId, uint32_t>> add_edge_record(NodeId source, NodeId target,
                                                             std::string_view type, PropertyMap properties);
  // Takes a relationship out of its table, indexes and type set, leaving
  // its adjacency entries; returns its ends and type, none when missing.
  std::optional<BareEdgeRecord> drop_edge_record(EdgeId id);

  // Every change reaches the change sets through these, which honour the
  // tracking switch.
  void note_schema() {
    if (track_changes_) changes_.schema_dirty = true;
  }
  void note_written(NodeId id) {
    if (track_changes_) changes_.dirty_nodes.insert(id);
  }
  void note_written(EdgeId id) {
    if (track_changes_) changes_.dirty_edges.insert(id);
  }
  void note_deleted(NodeId id) {
    if (!track_changes_) return;
    changes_.deleted_nodes.insert(id);
    changes_.dirty_nodes.erase(id);
  }
  void note_deleted(EdgeId id) {
    if (!track_changes_) return;
    changes_.deleted_edges.insert(id);
    changes_.dirty_edges.erase(id);
  }
  // Written again after a deletion (an undone delete).
  void note_restored(NodeId id) {
    if (!track_changes_) return;
    changes_.dirty_nodes.insert(id);
    changes_.deleted_nodes.erase(id);
  }
  void note_restored(EdgeId id) {
    if (!track_changes_) return;
    changes_.dirty_edges.insert(id);
    changes_.deleted_edges.erase(id);
  }

  // Whether any structure keeps entries per node value (indexes, unique
  // constraints): without one, changes skip the index work.
  [[nodiscard]] bool has_node_entries() const { return !node_indexes_.empty() || !unique_entries_.empty(); }

  // The save limits' checks; nothing without limits.
  [[nodiscard]] StorageResult<void> check_names(std::span<const std::string_view> names,
                                                const PropertyMap* keys = nullptr);
  [[nodiscard]] StorageResult<void> check_node_fits(NodeId id, const LabelIds& labels,
                                                    const CompactProps& props) const;
  [[nodiscard]] StorageResult<void> check_edge_fits(EdgeId id, uint32_t edge_type, NodeId source,
                                                    NodeId target, const CompactProps& props) const;

  // The list of a map checked by check_properties, its names interned.
  [[nodiscard]] CompactProps intern_properties(PropertyMap properties);
  // The names of a batch's creations, interned once (store_changes.cpp).
  class BatchNames;

  void add_memory(uint64_t bytes);
  void sub_memory(uint64_t bytes);
  void change_node_index(NodeId id, const NodeRecord& node, std::optional<uint32_t> only_label, bool add);
  void change_edge_index(EdgeId id, const PackedEdgeRecord& edge, bool add);
  // Moves the entries of a record whose property list was `before` to the
  // values of its list now (labels and type as they were), reading only the
  // indexed keys of the two lists.
  void reindex_properties(NodeId id, const NodeRecord& node, const CompactProps& before);
  void reindex_properties(EdgeId id, const PackedEdgeRecord& edge, const CompactProps& before);

  NodeTable nodes_;
  // Bit n: node n is in `nodes_`, for the ids below its size.
  boost::dynamic_bitset<uint64_t> node_present_;
  EdgeTable edges_;
  BareEdgeTable bare_edges_;
  Adjacency out_adjacency_;
  Adjacency in_adjacency_;
  IdMap<uint32_t, MemberSet<NodeId>> label_sets_;
  IdMap<uint32_t, MemberSet<EdgeId>> type_sets_;
  std::unique_ptr<Interner> interner_;
  NodeIndexSet node_indexes_;
  EdgeIndexSet edge_indexes_;
  std::shared_ptr<const NodeIndexDefs> node_index_defs_;
  std::shared_ptr<const EdgeIndexDefs> edge_index_defs_;
  std::shared_ptr<const ConstraintSet> constraints_;
  IdMap<IdPair, IndexEntries> unique_entries_;
  std::shared_ptr<const GraphStats> stats_;
  Changes changes_;
  bool track_changes_ = true;
  IdSet<uint32_t> used_property_keys_;
  std::unique_ptr<SaveLimits> save_limits_;
  uint64_t next_node_id_ = 0;
  uint64_t next_edge_id_ = 0;
  uint64_t memory_estimate_ = 0;
  uint64_t index_version_ = 0;
};

}  // namespace core::graph
