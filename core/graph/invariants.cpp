/*
 * Audits a whole graph store and returns a message for each broken rule it finds. The node and
 * relationship records serve as the reference: membership sets, index entries and the memory
 * estimate are rebuilt from them and compared, while adjacency lists and change sets are
 * cross-checked against them. Failures collect in one shared list instead of ending the run, so a
 * single damaged record can yield messages from several passes. The passes only read the store and
 * do not depend on each other's results.
 */
#include "core/graph/invariants.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace core::graph {

namespace {

// Borrows the store for the length of one run, so the store must outlive it and must not change
// meanwhile. run moves the messages out, which makes an instance good for one run.
class Checker {
 public:
  explicit Checker(const GraphStore& store) : s_(store) {}

  std::vector<std::string> run() {
    check_records();
    check_adjacency(s_.out_adjacency(), true);
    check_adjacency(s_.in_adjacency(), false);
    check_members();
    check_indexes();
    check_constraints();
    check_changes();
    check_estimate();
    return std::move(problems_);
  }

 private:
  template <typename... Args>
  void fail(fmt::format_string<Args...> f, Args&&... args) {
    problems_.push_back(fmt::format(f, std::forward<Args>(args)...));
  }

  void check_props(std::string_view what, uint64_t id, const CompactProps& props) {
    if (auto ok = props.validate(); !ok) {
      fail("{} {}: {}", what, id, ok.error().message());
      return;
    }
    props.for_each_key([&](uint32_t key) {
      if (!s_.used_property_keys().contains(key))
        fail("{} {}: key {} is not a used property key", what, id, key);
    });
  }

  void check_records() {
    // covered counts the nodes whose ids fall inside the presence bitmap: with size 100 and nodes
    // 3, 50 and 200 it is 2. A higher bit count means a bit is set for a node that does not exist;
    // the has_node test below looks at each node singly.
    uint64_t covered = 0;
    for (const auto& [id, node] : s_.nodes()) covered += id.value < s_.node_presence().size() ? 1 : 0;
    if (s_.node_presence().count() != covered)
      fail("{} presence bits are set for {} nodes", s_.node_presence().count(), covered);
    for (const auto& [id, node] : s_.nodes()) {
      if (node.id != id) fail("node {} is stored under key {}", node.id.value, id.value);
      if (!s_.has_node(id)) fail("node {} has no presence bit", id.value);
      // The counter must stay above the ids in use, or a later node could be given one that is
      // taken. With next_node_id 10, id 9 passes and id 10 fails.
      if (id.value >= s_.next_node_id()) fail("node {} is not below next_node_id", id.value);
      for (size_t i = 0; i < node.labels.size(); ++i) {
        if (std::count(node.labels.begin(), node.labels.end(), node.labels[i]) != 1)
          fail("node {} lists label {} more than once", id.value, node.labels[i]);
      }
      check_props("node", id.value, node.properties);
    }
    auto check_edge = [&](EdgeId id, NodeId source, NodeId target) {
      if (id.value >= s_.next_edge_id()) fail("edge {} is not below next_edge_id", id.value);
      if (!s_.nodes().contains(source)) fail("edge {}: source {} does not exist", id.value, source.value);
      if (!s_.nodes().contains(target)) fail("edge {}: target {} does not exist", id.value, target.value);
    };
    for (const auto& [id, edge] : s_.edges()) {
      // Later passes walk both tables one after the other, so an id in both would be listed twice
      // under its type.
      if (s_.bare_edges().contains(id)) fail("edge {} is in both relationship tables", id.value);
      check_edge(id, edge.source(), edge.target());
      check_props("edge", id.value, edge.properties);
    }
    for (const auto& [id, edge] : s_.bare_edges()) check_edge(id, edge.source, edge.target);
  }

  // Each relationship has exactly one matching entry at its key node, and
  // every entry belongs to a relationship.
  void check_adjacency(const Adjacency& adj, bool outgoing) {
    const char* dir = outgoing ? "out" : "in";
    std::map<uint64_t, int> seen;  // edge id -> entries found
    // An entry with wrong contents is still counted, so the final count does not report it as
    // missing as well. An entry for an unknown edge is not counted.
    auto expect = [&](uint64_t node, const AdjacencyEntry& e) {
      auto rec = s_.get_edge(EdgeId{e.edge});
      if (!rec) {
        fail("{} list of node {} holds missing edge {}", dir, node, e.edge);
        return;
      }
      // Out lists are keyed by source and in lists by target. A self-loop on node 5 therefore
      // needs one entry in each direction, with node and neighbor both 5.
      const NodeId key = outgoing ? rec.value()->source : rec.value()->target;
      const NodeId other = outgoing ? rec.value()->target : rec.value()->source;
      if (key.value != node || other.value != e.neighbor || rec.value()->edge_type != e.edge_type)
        fail("{} list of node {} holds a wrong entry for edge {}", dir, node, e.edge);
      ++seen[e.edge];
    };
    // Every list within the entries and its own room; the rooms apart.
    std::vector<std::pair<uint64_t, uint64_t>> rooms;
    uint64_t reserved = 0;
    for (uint64_t n = 0; n < adj.offsets().size(); ++n) {
      const AdjacencyRange& r = adj.offsets()[n];
      if (r.count > r.capacity || uint64_t{r.start} + r.capacity > adj.entries().size())
        fail("{} list of node {} lies outside its room", dir, n);
      // Rooms without capacity take no slots and are left out, since [2, 2) inside [0, 4) would
      // look like an overlap.
      if (r.capacity != 0) rooms.emplace_back(r.start, uint64_t{r.start} + r.capacity);
      reserved += r.capacity;
    }
    std::sort(rooms.begin(), rooms.end());
    // Once sorted by start, comparing neighbours is enough to find out whether any two rooms
    // overlap. [0, 4) and [4, 8) may touch, but [0, 4) and [3, 6) are reported at slot 3.
    for (size_t i = 1; i < rooms.size(); ++i)
      if (rooms[i].first < rooms[i - 1].second) fail("{} lists share slots at {}", dir, rooms[i].first);
    if (reserved != adj.reserved())
      fail("{} adjacency counts {} reserved slots of {}", dir, adj.reserved(), reserved);
    // Node ids come from both the offsets table and the sparse map. Duplicates must go, because
    // scanning a node twice would count its entries twice in seen and report correct edges.
    std::vector<uint64_t> nodes;
    for (uint64_t n = 0; n < adj.offsets().size(); ++n) nodes.push_back(n);
    for (const auto& [n, list] : adj.sparse()) nodes.push_back(n);
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (const uint64_t n : nodes) {
      const auto list = adj.slice(NodeId{n});
      // An empty list may remain for a node that is gone; only leftover entries are reported.
      if (!list.empty() && !s_.nodes().contains(NodeId{n}))
        fail("{} list of missing node {} is not empty", dir, n);
      if (adj.degree(NodeId{n}) != list.size()) fail("{} degree of node {} differs from its list", dir, n);
      for (const AdjacencyEntry& e : list) expect(n, e);
    }
    auto count = [&](EdgeId id) {
      const auto it = seen.find(id.value);
      const int c = it == seen.end() ? 0 : it->second;
      if (c != 1) fail("edge {} has {} entries in the {} adjacency", id.value, c, dir);
    };
    for (const auto& [id, edge] : s_.edges()) count(id);
    for (const auto& [id, edge] : s_.bare_edges()) count(id);
  }

  void check_members() {
    // Membership is rebuilt from the records: node 7 with labels [1, 2] goes under both, while an
    // edge goes under its single type.
    std::map<uint32_t, std::vector<uint64_t>> labels;
    for (const auto& [id, node] : s_.nodes())
      for (uint32_t l : node.labels) labels[l].push_back(id.value);
    compare_sets("label", labels, s_.label_sets());
    std::map<uint32_t, std::vector<uint64_t>> types;
    for (const auto& [id, edge] : s_.edges()) types[edge.edge_type].push_back(id.value);
    for (const auto& [id, edge] : s_.bare_edges()) types[edge.edge_type].push_back(id.value);
    compare_sets("type", types, s_.type_sets());
  }

  template <typename Set>
  void compare_sets(std::string_view what, std::map<uint32_t, std::vector<uint64_t>>& expected,
                    const IdMap<uint32_t, Set>& actual) {
    // A set whose key no record uses is reported even when it holds 0 ids, so emptied sets must be
    // removed. The second loop looks the other way, for used keys that have no set.
    for (const auto& [key, members] : actual) {
      auto it = expected.find(key);
      if (it == expected.end()) {
        fail("{} {} has a set of {} ids but no members", what, key, members.size());
        continue;
      }
      std::vector<uint64_t> got;
      for (const auto& id : members) got.push_back(id.value);
      std::sort(got.begin(), got.end());
      std::sort(it->second.begin(), it->second.end());
      if (got != it->second) fail("{} {}: its set differs from the records", what, key);
    }
    for (const auto& [key, members] : expected)
      if (!actual.contains(key)) fail("{} {} has members but no set", what, key);
  }

  // Entries of one index as they should be: key -> sorted ids.
  using Expected = std::map<IndexKey, std::vector<uint64_t>, IndexKeyLess>;

  // Both sides are brought into one shape, a map from key to sorted ids, so the order in which the
  // index keeps its ids does not matter.
  void compare_index(std::string_view name, Expected& expected, const IndexEntries& entries) {
    for (auto& [key, ids] : expected) std::sort(ids.begin(), ids.end());
    uint64_t total = 0;
    Expected got;
    for (const auto& [key, ids] : entries.map()) {
      if (ids.empty()) fail("index '{}' keeps an empty list", name);
      total += ids.size();
      got[key].assign(ids.begin(), ids.end());
      std::sort(got[key].begin(), got[key].end());
    }
    if (total != entries.id_count())
      fail("index '{}' counts {} ids but holds {}", name, entries.id_count(), total);
    // Map equality uses the key's own ==, so Int 1 and Float 1.0 match. The text is built only on
    // a difference and lists each differing key with its ids.
    if (got != expected) {
      std::string diff;
      for (const auto& [key, ids] : got) {
        const auto it = expected.find(key);
        if (it == expected.end() || it->second != ids)
          diff += fmt::format(" {} holds [{}]", debug_string(key), fmt::join(ids, ", "));
      }
      for (const auto& [key, ids] : expected)
        if (!got.contains(key))
          diff += fmt::format(" {} lacks [{}]", debug_string(key), fmt::join(ids, ", "));
      fail("index '{}' differs from the records:{}", name, diff);
    }
  }

  void check_indexes() {
    const NodeIndexSet& nodes = s_.node_index_set();
    // Equal counts, together with each index's name leading back to its own pair below, mean that
    // no name is shared or left over.
    if (nodes.by_name().size() != nodes.by_pair().size()) fail("node index names and pairs differ in number");
    for (const auto& [pair, index] : nodes.by_pair()) {
      if (nodes.find_name(index.name) != std::optional<IdPair>(pair))
        fail("node index '{}' is misnamed", index.name);
      Expected expected;
      for (const auto& [id, node] : s_.nodes()) {
        if (!node.has_label(index.label)) continue;
        // A node without an indexable value for the key adds nothing. Int 1 on node 7 and Float
        // 1.0 on node 3 fall under one key, which therefore expects both ids.
        for (const auto& [key, value] : GraphStore::indexable_properties(node.properties))
          if (key == index.key) expected[value].push_back(id.value);
      }
      compare_index(index.name, expected, index.entries);
    }
    const EdgeIndexSet& edges = s_.edge_index_set();
    // Both kinds of index draw on one set of names: 3 property and 2 type-only indexes need 5.
    if (edges.by_name().size() != edges.by_pair().size() + edges.type_only().size())
      fail("edge index names and indexes differ in number");
    for (const auto& [pair, index] : edges.by_pair()) {
      auto entry = edges.find_name(index.name);
      if (!entry || entry->kind != EdgeIndexSet::Kind::Property || entry->rel_type != pair.first ||
          entry->key != pair.second)
        fail("edge index '{}' is misnamed", index.name);
      Expected expected;
      for (const auto& [id, edge] : s_.edges()) {
        if (edge.edge_type != index.rel_type) continue;
        for (const auto& [key, value] : GraphStore::indexable_properties(edge.properties))
          if (key == index.property) expected[value].push_back(id.value);
      }
      compare_index(index.name, expected, index.entries);
    }
    for (const auto& [type, name] : edges.type_only()) {
      auto entry = edges.find_name(name);
      if (!entry || entry->kind != EdgeIndexSet::Kind::TypeOnly || entry->rel_type != type)
        fail("type-only index '{}' is misnamed", name);
    }
  }

  // Names and definitions agree with each other and with the index
  // definitions; each unique constraint's entries hold exactly the values
  // of its label's nodes.
  void check_constraints() {
    const ConstraintSet& set = *s_.constraints();
    size_t unique = 0;
    for (const Constraint& c : set.list()) {
      if (!set.contains_name(c.name)) fail("constraint '{}' is not among the names", c.name);
      // Comparing addresses exposes repeats: find yields one constraint for a combination, so a
      // second with the same label, key and kind does not get itself back.
      if (set.find(c.label, c.key, c.kind) != &c) fail("constraint '{}' repeats a combination", c.name);
      if (c.kind != ConstraintKind::Unique) continue;
      ++unique;
      const auto entries = s_.unique_entries().find(IdPair{c.label, c.key});
      if (entries == s_.unique_entries().end()) {
        fail("unique constraint '{}' keeps no entries", c.name);
        continue;
      }
      Expected expected;
      for (const auto& [id, node] : s_.nodes()) {
        if (!node.has_label(c.label)) continue;
        for (const auto& [key, value] : GraphStore::indexable_properties(node.properties))
          if (key == c.key) expected[value].push_back(id.value);
      }
      compare_index(c.name, expected, entries->second);
    }
    // The loop above looked up a set for each unique constraint, so a larger number of sets here
    // means entries left without a constraint.
    if (unique != s_.unique_entries().size())
      fail("{} unique constraints keep {} entry sets", unique, s_.unique_entries().size());
    if (s_.node_indexes()->size() != s_.node_index_set().size())
      fail("node index definitions differ in number");
    for (const NodeIndexDef& d : *s_.node_indexes())
      if (s_.node_index_set().find_name(d.name) != std::optional<IdPair>(IdPair{d.label, d.key}))
        fail("node index definition '{}' differs from its index", d.name);
    if (s_.edge_indexes()->size() != s_.edge_index_set().by_name().size())
      fail("edge index definitions differ in number");
  }

  void check_changes() {
    // With tracking off, the schema flag and the four change sets must all be clear. The loops
    // below require changed ids to exist and deleted ids not to, so an id in both kinds of set is
    // reported either way.
    if (!s_.tracks_changes() &&
        (s_.schema_dirty() || !s_.dirty_nodes().empty() || !s_.dirty_edges().empty() ||
         !s_.deleted_nodes().empty() || !s_.deleted_edges().empty()))
      fail("a store that tracks no changes holds changes");
    for (const NodeId id : s_.dirty_nodes())
      if (!s_.nodes().contains(id)) fail("changed node {} does not exist", id.value);
    for (const NodeId id : s_.deleted_nodes())
      if (s_.nodes().contains(id)) fail("deleted node {} exists", id.value);
    for (const EdgeId id : s_.dirty_edges())
      if (!s_.edges().contains(id) && !s_.bare_edges().contains(id))
        fail("changed edge {} does not exist", id.value);
    for (const EdgeId id : s_.deleted_edges())
      if (s_.edges().contains(id) || s_.bare_edges().contains(id)) fail("deleted edge {} exists", id.value);
  }

  void check_estimate() {
    // The sum is rebuilt from scratch to expose drift in the stored figure. A node with 2 labels
    // and 10 property bytes adds kNodeBytes + 2 * kLabelBytes + 10; a bare edge adds a flat
    // kEdgeBytes.
    uint64_t sum = 0;
    for (const auto& [id, node] : s_.nodes())
      sum += GraphStore::kNodeBytes + GraphStore::kLabelBytes * node.labels.size() +
             node.properties.byte_length();
    for (const auto& [id, edge] : s_.edges()) sum += GraphStore::kEdgeBytes + edge.properties.byte_length();
    sum += GraphStore::kEdgeBytes * s_.bare_edges().size();
    if (sum != s_.memory_estimate())
      fail("memory estimate is {} but the records add up to {}", s_.memory_estimate(), sum);
  }

  const GraphStore& s_;
  std::vector<std::string> problems_;
};

}  // namespace

std::vector<std::string> check_invariants(const GraphStore& store) { return Checker(store).run(); }

}  // namespace core::graph
