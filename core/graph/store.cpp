/*
 * Answers the graph's reads from the in-memory tables, and holds helpers that changes use for node
 * records, memory accounting and save limits. A read by name first looks the name up in the
 * interner; an unknown one ends in an empty, zero or absent answer. Adjacency reads that filter by
 * type run through walk, which hands each passing entry to a callback, and the batch property
 * reads run through read_chunked in the same way. insert_node_record and erase_node_record change
 * the node table and its presence bits together. Nothing here takes a lock, so the caller must
 * keep writers out during a read and for as long as it holds borrowed data.
 */
#include "core/graph/store.h"

#include <algorithm>
#include <bit>

#include "core/util/assert.h"
#include "core/util/checked.h"
#include "core/util/try.h"

namespace core::graph {

// The definition lists and the constraint set start as default objects, not null, so readers can
// dereference them unchecked. stats_ does stay null until statistics are computed or installed.
GraphStore::GraphStore()
    : interner_(std::make_unique<Interner>()),
      node_index_defs_(std::make_shared<const NodeIndexDefs>()),
      edge_index_defs_(std::make_shared<const EdgeIndexDefs>()),
      constraints_(std::make_shared<const ConstraintSet>()) {}

GraphStore::GraphStore(uint64_t next_node_id, uint64_t next_edge_id) : GraphStore() {
  // A counter equal to kIdLimit is accepted: it stands for a database whose ids are used up, which
  // can still be held and read although it can create nothing more.
  VERIFY(next_node_id <= kIdLimit && next_edge_id <= kIdLimit);
  next_node_id_ = next_node_id;
  next_edge_id_ = next_edge_id;
}

GraphStore::~GraphStore() = default;
// Moving takes the interner's pointer along, so the interner keeps its address. The store moved
// from is left with a null interner_, so it must not be read by name until another store is
// assigned to it.
GraphStore::GraphStore(GraphStore&&) noexcept = default;
GraphStore& GraphStore::operator=(GraphStore&&) noexcept = default;

// Copies field by field into a default store, since the copy constructor is deleted. A field added
// to the class must be added here too, or the copy silently keeps that field's default.
GraphStore GraphStore::clone() const {
  GraphStore copy;
  copy.nodes_ = nodes_;
  copy.node_present_ = node_present_;
  copy.edges_ = edges_;
  copy.bare_edges_ = bare_edges_;
  copy.out_adjacency_ = out_adjacency_;
  copy.in_adjacency_ = in_adjacency_;
  copy.label_sets_ = label_sets_;
  copy.type_sets_ = type_sets_;
  // Copied with its ids, because the copied records, sets and indexes refer to names by id. Each
  // store has its own interner, so names interned later in one do not show up in the other.
  copy.interner_ = std::make_unique<Interner>(*interner_);
  copy.node_indexes_ = node_indexes_;
  copy.edge_indexes_ = edge_indexes_;
  // Immutable: the copy may share them.
  copy.node_index_defs_ = node_index_defs_;
  copy.edge_index_defs_ = edge_index_defs_;
  copy.constraints_ = constraints_;
  copy.stats_ = stats_;
  copy.unique_entries_ = unique_entries_;
  copy.changes_ = changes_;
  copy.track_changes_ = track_changes_;
  copy.used_property_keys_ = used_property_keys_;
  copy.next_node_id_ = next_node_id_;
  copy.next_edge_id_ = next_edge_id_;
  copy.memory_estimate_ = memory_estimate_;
  copy.index_version_ = index_version_;
  copy.save_limits_ = save_limits_ ? save_limits_->fresh() : nullptr;
  return copy;
}

// Without limits this check and the ones below succeed at once. With limits they only pass on the
// question, so a change has to call them before it touches the tables if a refusal is to leave the
// store as it was.
StorageResult<void> GraphStore::check_names(std::span<const std::string_view> names,
                                            const PropertyMap* keys) {
  if (!save_limits_) return {};
  return save_limits_->check_names(*this, names, keys);
}

StorageResult<void> GraphStore::check_node_fits(NodeId id, const LabelIds& labels,
                                                const CompactProps& props) const {
  if (!save_limits_) return {};
  return save_limits_->check_node(id, std::span<const uint32_t>(labels.data(), labels.size()), props);
}

StorageResult<void> GraphStore::check_edge_fits(EdgeId id, uint32_t edge_type, NodeId source, NodeId target,
                                                const CompactProps& props) const {
  if (!save_limits_) return {};
  return save_limits_->check_edge(id, edge_type, source, target, props);
}

StorageResult<void> GraphStore::check_index_room(std::string_view name, std::string_view label,
                                                 std::string_view property) {
  if (!save_limits_) return {};
  return save_limits_->check_node_index(*this, name, label, property);
}

StorageResult<void> GraphStore::check_constraint_room(std::string_view name, std::string_view label,
                                                      std::string_view property, ConstraintKind kind) {
  if (!save_limits_) return {};
  return save_limits_->check_constraint(*this, name, label, property, kind);
}

StorageResult<void> GraphStore::check_edge_index_room(std::string_view name, std::string_view type,
                                                      std::optional<std::string_view> property) {
  if (!save_limits_) return {};
  return save_limits_->check_edge_index(*this, name, type, property);
}

// Moves the sets out and puts a default Changes in their place in one step, so whatever is written
// afterwards is gathered for the following checkpoint. The tracking switch stays as it was.
GraphStore::Changes GraphStore::take_changes() { return std::exchange(changes_, Changes{}); }

void GraphStore::set_change_tracking(bool on) {
  track_changes_ = on;
  if (!on) changes_ = Changes{};
}

// Grows the bits to at least double their size, so that ascending ids do not cause a resize and a
// pass over the nodes each time. The limit cuts this short: with 9 nodes it is 64 * 10 + 4096 =
// 4736, so growing from 4096 bits for id 4200 gives 4736 and not 8192. The new size is still above
// `id`, because ids at or past the limit have returned by then.
void GraphStore::cover_presence(uint64_t id) {
  const uint64_t old_size = node_present_.size();
  const uint64_t limit = dense_id_limit(nodes_.size());
  if (id >= limit) return;
  const uint64_t size = std::min(std::max(id + 1, 2 * old_size), limit);
  // New bits start at zero. The limit rises with the node count, so an id refused before may be
  // covered now: one node gives a limit of 4224, which leaves id 5000 without a bit, while 15
  // nodes give 5120. The loop below sets the bits of such nodes.
  node_present_.resize(size);
  // Nodes that were stored while the bits did not reach them.
  for (const auto& [node, record] : nodes_)
    if (node.value >= old_size && node.value < size) node_present_.set(node.value);
}

void GraphStore::insert_node_record(NodeRecord record) {
  // The id is read before the record is moved into the table, because the record must not be
  // relied on after that.
  const uint64_t id = record.id.value;
  const NodeId key = record.id;
  nodes_.insert_or_assign(key, std::move(record));
  // Runs after the insertion, so that the limit in cover_presence already counts this node.
  if (id >= node_present_.size()) cover_presence(id);
  // Tested again because cover_presence does nothing for an id at or past the limit. Such a node
  // is found through the table alone.
  if (id < node_present_.size()) {
    node_present_.set(id);
    // Lists of the ids with presence bits live in the adjacency's table.
    out_adjacency_.cover(id + 1);
    in_adjacency_.cover(id + 1);
  }
}

// `it` must point at a record. The record is moved out first, since erasing ends the life of what
// the iterator refers to, and the caller gets it to undo the node's other traces.
NodeRecord GraphStore::erase_node_record(NodeTable::iterator it) {
  NodeRecord record = std::move(it->second);
  nodes_.erase(it);
  // An id past the end of the bits has none to clear, and resetting it would be out of range.
  if (record.id.value < node_present_.size()) node_present_.reset(record.id.value);
  return record;
}

// The estimate stops at the ends of its range instead of wrapping, so taking off more than was
// added gives 0 and not a huge figure.
void GraphStore::add_memory(uint64_t bytes) {
  memory_estimate_ = util::saturating_add(memory_estimate_, bytes);
}
void GraphStore::sub_memory(uint64_t bytes) {
  memory_estimate_ = util::saturating_sub(memory_estimate_, bytes);
}

// --- Record lookups and scans

StorageResult<NodeRecordRef> GraphStore::get_node(NodeId id) const {
  const NodeRecord* node = nodes_.get(id);
  if (node == nullptr) return std::unexpected(StorageError::NodeNotFound{id});
  return NodeRecordRef::borrowed(*node);
}

StorageResult<EdgeRecordRef> GraphStore::get_edge(EdgeId id) const {
  if (const PackedEdgeRecord* edge = edges_.get(id)) return EdgeRecordRef::owned(edge->unpack(id));
  // A relationship belongs in one of the two tables only: edge_count adds their sizes and
  // all_edge_ids lists both, so an id in both would be counted twice.
  if (const BareEdgeRecord* bare = bare_edges_.get(id)) {
    const BareEdgeRecord& b = *bare;
    return EdgeRecordRef::owned(EdgeRecord{id, b.source, b.target, b.edge_type, CompactProps()});
  }
  return std::unexpected(StorageError::EdgeNotFound{id});
}

// Relies on the label sets being kept in line with the nodes; the node's own record is not
// consulted.
bool GraphStore::node_has_label(NodeId id, uint32_t label) const {
  const MemberSet<NodeId>* members = label_members(label);
  return members != nullptr && members->contains(id);
}

std::vector<NodeId> GraphStore::all_node_ids() const {
  std::vector<NodeId> ids;
  if (!nodes_.empty()) ids.reserve(std::max<size_t>(4, nodes_.size()));
  for (const auto& [id, rec] : nodes_) ids.push_back(id);
  return ids;
}

std::vector<EdgeId> GraphStore::all_edge_ids() const {
  std::vector<EdgeId> ids;
  const size_t n = edges_.size() + bare_edges_.size();
  if (n != 0) ids.reserve(std::max<size_t>(4, n));
  for (const auto& [id, rec] : edges_) ids.push_back(id);
  for (const auto& [id, rec] : bare_edges_) ids.push_back(id);
  return ids;
}

std::vector<NodeId> GraphStore::nodes_by_label(std::string_view label) const {
  const std::optional<uint32_t> l = interner_->lookup(label);
  if (!l) return {};
  const MemberSet<NodeId>* members = label_members(*l);
  if (members == nullptr) return {};
  std::vector<NodeId> ids;
  ids.reserve(members->size());
  // The bitmap a word at a time, then the ids past it: the set's own order.
  const std::vector<uint64_t>& words = members->words();
  // Takes the set bits from the lowest up: countr_zero gives the position, and word & (word - 1)
  // clears that bit. For w = 1 and a word with bits 2 and 4 set, the ids are 66 and 68, and then
  // the word is 0.
  for (size_t w = 0; w < words.size(); ++w)
    for (uint64_t word = words[w]; word != 0; word &= word - 1)
      ids.push_back(NodeId{w * 64 + static_cast<uint64_t>(std::countr_zero(word))});
  for (const NodeId id : members->others()) ids.push_back(id);
  return ids;
}

uint64_t GraphStore::node_count_by_label(std::string_view label) const {
  const std::optional<uint32_t> l = interner_->lookup(label);
  if (!l) return 0;
  const auto it = label_sets_.find(*l);
  return it == label_sets_.end() ? 0 : it->second.size();
}

uint64_t GraphStore::edge_count_by_type(std::string_view type) const {
  const std::optional<uint32_t> t = interner_->lookup(type);
  if (!t) return 0;
  const auto it = type_sets_.find(*t);
  return it == type_sets_.end() ? 0 : it->second.size();
}

// --- Adjacency reads

template <typename Filter, typename F>
void GraphStore::walk(NodeId id, Direction dir, const Filter& pass, F&& fn) const {
  // Each side is left out only for the opposite direction, so Both runs both loops. The slices are
  // borrowed from the adjacency, so `fn` must not change the store during the walk.
  if (dir != Direction::Incoming) {
    for (const AdjacencyEntry& e : out_adjacency_.slice(id))
      if (pass(e.edge_type)) fn(e, true);
  }
  if (dir != Direction::Outgoing) {
    for (const AdjacencyEntry& e : in_adjacency_.slice(id))
      if (pass(e.edge_type)) fn(e, false);
  }
}

// The two levels tell three cases apart: a set outer value with an empty inner one means that no
// type was asked for and everything passes, an empty outer one means an unknown name, and both set
// means a filter on that id.
std::optional<std::optional<uint32_t>> GraphStore::resolve_type(std::optional<std::string_view> type) const {
  // The inner type is spelled out because returning nullopt here would empty the outer level and
  // mean an unknown name.
  if (!type) return std::optional<uint32_t>();
  const std::optional<uint32_t> t = interner_->lookup(*type);
  if (!t) return std::nullopt;
  return t;
}

template <typename F>
StorageResult<void> GraphStore::walk_by_type_name(NodeId id, Direction dir,
                                                  std::optional<std::string_view> type, F&& fn) const {
  // Checked before the type, so a missing node is an error even when the type name is unknown too.
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  const std::optional<std::optional<uint32_t>> t = resolve_type(type);
  if (!t) return {};
  // The filter is chosen once here, so the walk need not ask for each entry whether a type was
  // given.
  if (!*t) {
    walk(
        id, dir, [](uint32_t) { return true; }, fn);
  } else {
    const uint32_t only = **t;
    walk(
        id, dir, [only](uint32_t x) { return x == only; }, fn);
  }
  return {};
}

StorageResult<std::vector<NodeId>> GraphStore::neighbor_ids_by_type_name(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  std::vector<NodeId> out;
  TRY(walk_by_type_name(id, dir, type,
                        [&](const AdjacencyEntry& e, bool) { out.push_back(NodeId{e.neighbor}); }));
  return out;
}

StorageResult<std::vector<EdgeId>> GraphStore::edge_ids_by_type_name(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  std::vector<EdgeId> out;
  TRY(walk_by_type_name(id, dir, type,
                        [&](const AdjacencyEntry& e, bool) { out.push_back(EdgeId{e.edge}); }));
  return out;
}

StorageResult<std::vector<AdjacentEdge>> GraphStore::adjacent_edges(
    NodeId id, Direction dir, std::optional<std::string_view> type) const {
  std::vector<AdjacentEdge> out;
  TRY(walk_by_type_name(id, dir, type, [&](const AdjacencyEntry& e, bool outgoing) {
    const NodeId neighbor{e.neighbor};
    // An entry holds only the far end, so the direction decides which end is the source. For node
    // 5 and neighbour 9, an outgoing entry gives 5 to 9 and an incoming one 9 to 5.
    out.push_back(AdjacentEdge{EdgeId{e.edge}, neighbor, outgoing ? id : neighbor, outgoing ? neighbor : id,
                               e.edge_type});
  }));
  return out;
}

namespace {

// The returned function refers to `filter` and does not copy it, so the filter must outlive it.
// The callers pass their own parameter, which lives until the walk is done.
auto passes(const EdgeTypeFilter& filter) {
  return [&filter](uint32_t t) { return filter.passes(t); };
}

}  // namespace

StorageResult<std::vector<NodeId>> GraphStore::neighbor_ids(NodeId id, Direction dir,
                                                            EdgeTypeFilter filter) const {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  std::vector<NodeId> out;
  walk(id, dir, passes(filter), [&](const AdjacencyEntry& e, bool) { out.push_back(NodeId{e.neighbor}); });
  return out;
}

StorageResult<std::vector<std::pair<EdgeId, NodeId>>> GraphStore::edge_neighbor_pairs(
    NodeId id, Direction dir, EdgeTypeFilter filter) const {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  std::vector<std::pair<EdgeId, NodeId>> out;
  walk(id, dir, passes(filter),
       [&](const AdjacencyEntry& e, bool) { out.emplace_back(EdgeId{e.edge}, NodeId{e.neighbor}); });
  return out;
}

StorageResult<std::vector<EdgeId>> GraphStore::edges_between(NodeId id, NodeId other, Direction dir,
                                                             EdgeTypeFilter filter) const {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  std::vector<EdgeId> out;
  // Goes through all of `id`'s entries in the chosen direction, so the cost follows the degree of
  // `id` and not that of `other`. When several relationships join the two nodes, each is listed.
  walk(id, dir, passes(filter), [&](const AdjacencyEntry& e, bool) {
    if (e.neighbor == other.value) out.push_back(EdgeId{e.edge});
  });
  return out;
}

StorageResult<void> GraphStore::for_each_neighbor(NodeId id, Direction dir, EdgeTypeFilter filter,
                                                  util::FunctionRef<void(NodeId)> fn) const {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  walk(id, dir, passes(filter), [&](const AdjacencyEntry& e, bool) { fn(NodeId{e.neighbor}); });
  return {};
}

// Does not clear `out`, so several calls can gather into one set.
void GraphStore::expand_batch(std::span<const NodeId> ids, Direction dir, EdgeTypeFilter filter,
                              IdSet<NodeId>& out) const {
  for (const NodeId id : ids) {
    if (!has_node(id)) continue;
    walk(id, dir, passes(filter), [&](const AdjacencyEntry& e, bool) { out.insert(NodeId{e.neighbor}); });
  }
}

void GraphStore::visit_adjacency(std::span<const NodeId> ids, Direction dir, AdjacencyVisitor visit) const {
  // How far ahead the entries, and twice as far the ranges, are loaded.
  constexpr size_t kAhead = 8;
  const bool out = dir != Direction::Incoming;
  const bool in = dir != Direction::Outgoing;
  for (size_t i = 0; i < ids.size(); ++i) {
    // The entries are found through the range, so the range is loaded first: the range of ids[16]
    // at i = 0, its entries at i = 8, and the visit follows at i = 16. The ids ahead are not
    // checked for existence, so the prefetch calls must accept ids of missing nodes.
    if (i + 2 * kAhead < ids.size()) {
      if (out) out_adjacency_.prefetch_range(ids[i + 2 * kAhead]);
      if (in) in_adjacency_.prefetch_range(ids[i + 2 * kAhead]);
    }
    if (i + kAhead < ids.size()) {
      if (out) out_adjacency_.prefetch(ids[i + kAhead]);
      if (in) in_adjacency_.prefetch(ids[i + kAhead]);
    }
    const NodeId id = ids[i];
    if (!has_node(id)) continue;
    // `i` is the position in `ids`, and it skips the places of missing nodes. With Both the
    // visitor is called twice for one `i`, and a node without entries still gets its calls, with
    // an empty slice.
    if (out) visit(i, Direction::Outgoing, out_adjacency_.slice(id));
    if (in) visit(i, Direction::Incoming, in_adjacency_.slice(id));
  }
}

StorageResult<uint64_t> GraphStore::degree(NodeId id, Direction dir) const {
  if (!has_node(id)) return std::unexpected(StorageError::NodeNotFound{id});
  uint64_t n = 0;
  // With Both a self-loop counts as 2, once in each list.
  if (dir != Direction::Incoming) n += out_adjacency_.degree(id);
  if (dir != Direction::Outgoing) n += in_adjacency_.degree(id);
  return n;
}

// --- Property reads

StorageResult<std::optional<PropertyValue>> GraphStore::node_property(NodeId id, std::string_view key) const {
  const NodeRecord* node = nodes_.get(id);
  // The node is checked before the key, so a missing node is reported as an error even for a key
  // that was never interned.
  if (node == nullptr) return std::unexpected(StorageError::NodeNotFound{id});
  const std::optional<uint32_t> k = interner_->lookup(key);
  if (!k) return std::optional<PropertyValue>();
  return node->properties.get(*k);
}

StorageResult<std::optional<PropertyValue>> GraphStore::node_property_by_key_id(NodeId id,
                                                                                uint32_t key) const {
  const NodeRecord* node = nodes_.get(id);
  if (node == nullptr) return std::unexpected(StorageError::NodeNotFound{id});
  return node->properties.get(key);
}

StorageResult<std::optional<PropertyValue>> GraphStore::edge_property(EdgeId id, std::string_view key) const {
  // Without this test a relationship kept in the bare table would be reported as EdgeNotFound by
  // the lookup below.
  if (bare_edges_.contains(id)) return std::optional<PropertyValue>();
  const PackedEdgeRecord* edge = edges_.get(id);
  if (edge == nullptr) return std::unexpected(StorageError::EdgeNotFound{id});
  const std::optional<uint32_t> k = interner_->lookup(key);
  if (!k) return std::optional<PropertyValue>();
  return edge->properties.get(*k);
}

namespace {

// The caller sizes the batch outputs; a short one is a programming error.
size_t batch_size(size_t n, size_t k) {
  // A wrapped product could pass the callers' size checks and let rows be written past the end:
  // 2^33 ids times 2^31 keys gives 0 in 64 bits.
  const std::optional<size_t> total = util::checked_mul(n, k);
  VERIFY(total.has_value());
  return *total;
}

}  // namespace

namespace {

// Property reads of a block of nodes a chunk ahead: a tight loop finds the
// records of the next chunk and prefetches their property bytes while the
// reads of this chunk run, so that the cache misses of many nodes overlap
// with work. read(i, record) is called for each id in order, with null for
// a missing node.
template <typename Read>
void read_chunked(const NodeTable& nodes, std::span<const NodeId> ids, Read&& read) {
  constexpr size_t kChunk = 64;
  // Two chunks of record pointers, one being read while the other is filled. They point into the
  // table, so `read` must not change it.
  const NodeRecord* records[2][kChunk];
  const auto fetch = [&](size_t begin, const NodeRecord** out) {
    const size_t n = std::min(kChunk, ids.size() - begin);
    for (size_t i = 0; i < n; ++i) {
      const NodeRecord* r = nodes.get(ids[begin + i]);
      if (r != nullptr) {
        // A node's list spans a line or two; a read of a late key needs both.
        const std::span<const uint8_t> bytes = r->properties.bytes();
        __builtin_prefetch(bytes.data());
        if (bytes.size() > 64) __builtin_prefetch(bytes.data() + 64);
      }
      out[i] = r;
    }
  };
  if (ids.empty()) return;
  fetch(0, records[0]);
  for (size_t begin = 0, side = 0; begin < ids.size(); begin += kChunk, side ^= 1) {
    // Fetches the next chunk into the other buffer before this one is read. With 150 ids,
    // records[1] gets 64 to 127 before 0 to 63 are read; records[0] then gets 128 to 149, which is
    // fine because its first content has been used up. The last round fetches nothing.
    if (begin + kChunk < ids.size()) fetch(begin + kChunk, records[side ^ 1]);
    const size_t n = std::min(kChunk, ids.size() - begin);
    for (size_t c = 0; c < n; ++c) read(begin + c, records[side][c]);
  }
}

}  // namespace

// Compares bytes, without folding case. Other says that the key gave no string to compare, which
// keeps it apart from a string that differs; node_text_matches answers the same for a missing
// node.
GraphAccess::TextMatch text_match(const CompactProps& props, uint32_t key, std::string_view text) {
  using TextMatch = GraphAccess::TextMatch;
  const std::optional<std::string_view> s = props.get_str_bytes(key);
  if (!s) return TextMatch::Other;
  return *s == text ? TextMatch::Equal : TextMatch::Differs;
}

void GraphStore::node_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                       std::span<std::optional<PropertyValue>> out) const {
  const size_t k = keys.size();
  VERIFY(out.size() >= batch_size(ids.size(), k));
  read_chunked(nodes_, ids, [&](size_t i, const NodeRecord* record) {
    const std::span<std::optional<PropertyValue>> row = out.subspan(i * k, k);
    if (record == nullptr) {
      // The buffer may still hold the values of an earlier batch, so a missing node's row has to
      // be emptied explicitly.
      for (auto& slot : row) slot.reset();
      return;
    }
    record->properties.get_many(keys, row);
  });
}

void GraphStore::node_int_properties_batch(std::span<const NodeId> ids, std::span<const uint32_t> keys,
                                           std::span<int64_t> values, std::span<uint8_t> present) const {
  const size_t k = keys.size();
  const size_t total = batch_size(ids.size(), k);
  // Both outputs are checked before the first write; longer ones are accepted and their tails left
  // alone.
  VERIFY(values.size() >= total && present.size() >= total);
  read_chunked(nodes_, ids, [&](size_t i, const NodeRecord* record) {
    const std::span<int64_t> vrow = values.subspan(i * k, k);
    const std::span<uint8_t> prow = present.subspan(i * k, k);
    // Saves decoding when equal ids stand next to each other; equal ids further apart are read
    // again. With k = 2 and ids 7, 7, positions 0 and 1 are copied to 2 and 3. This needs
    // read_chunked to go in order, so that the row before is already filled.
    if (i > 0 && ids[i] == ids[i - 1]) {
      std::copy_n(values.begin() + static_cast<ptrdiff_t>((i - 1) * k), k, vrow.begin());
      std::copy_n(present.begin() + static_cast<ptrdiff_t>((i - 1) * k), k, prow.begin());
    } else if (record == nullptr) {
      // Only the presence is cleared, so a caller may use a value only where its presence byte is
      // 1.
      std::fill(prow.begin(), prow.end(), uint8_t{0});
    } else {
      record->properties.get_many_ints(keys, prow, vrow);
    }
  });
}

void GraphStore::node_text_matches(std::span<const NodeId> ids, uint32_t key, std::string_view text,
                                   std::span<TextMatch> out) const {
  VERIFY(out.size() >= ids.size());
  read_chunked(nodes_, ids, [&](size_t i, const NodeRecord* record) {
    out[i] = record == nullptr ? TextMatch::Other : text_match(record->properties, key, text);
  });
}

void GraphStore::visit_node_properties(std::span<const NodeId> ids, PropertiesVisitor visit) const {
  read_chunked(nodes_, ids, [&](size_t i, const NodeRecord* record) {
    // The visitor must test for null, which stands for a missing node. Otherwise the pointer leads
    // into the table and ends with the next change of the store.
    visit(i, record == nullptr ? nullptr : &record->properties);
  });
}

// Although reads answer the same afterwards, this counts as a change: it needs exclusive access,
// and slices borrowed earlier must not be used again.
void GraphStore::compact_adjacency() {
  out_adjacency_.pack(Adjacency::Room::Tight);
  in_adjacency_.pack(Adjacency::Room::Tight);
}

}  // namespace core::graph
