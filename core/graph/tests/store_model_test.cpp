// Random sequences of changes, checked after every step against a plain
// model of the graph and against the store's own invariants.

#include <fmt/format.h>

#include <map>
#include <random>
#include <set>

#include "core/graph/tests/store_test_support.h"
#include "core/util/try.h"

namespace core::graph::tests::store_model_test {
namespace {

using testing_support::raw;

struct ModelNode {
  // Kept in the order the labels were added and without duplicates, because compare() checks the
  // exact sequence against the stored record.
  std::vector<std::string> labels;
  PropertyMap props;
};

struct ModelEdge {
  uint64_t source;
  uint64_t target;
  std::string type;
  PropertyMap props;
};

struct IndexDef {
  std::string owner;  // label or type
  std::string key;
};

// The ordered maps carry meaning: walking them in id order makes the random picks depend on
// nothing but the engine, and it yields relationships in creation order, since new ids only grow.
class Model {
 public:
  std::map<uint64_t, ModelNode> nodes;
  std::map<uint64_t, ModelEdge> edges;
  std::map<std::string, IndexDef> node_indexes;
  std::map<std::string, IndexDef> edge_indexes;
  // The store is expected to hand out ids from 0 without gaps. These advance only on a successful
  // create, and a delete never lowers them, so an id is not expected to come back.
  uint64_t next_node = 0;
  uint64_t next_edge = 0;

  bool has_edges(uint64_t n) const {
    for (const auto& [id, e] : edges)
      if (e.source == n || e.target == n) return true;
    return false;
  }

  // The ids an index lookup must give for a key, sorted.
  template <typename Map, typename Owns>
  static std::vector<uint64_t> expected(const Map& entities, const IndexDef& def, const IndexKey& key,
                                        Owns owns) {
    std::vector<uint64_t> ids;
    for (const auto& [id, entity] : entities) {
      if (!owns(entity, def.owner)) continue;
      const PropertyValue* v = entity.props.find(def.key);
      if (!v) continue;
      // A value that cannot serve as an index key gives none here, and its entity is then expected
      // in no lookup result at all.
      const std::optional<IndexKey> k = IndexKey::from_value(*v);
      if (k && *k == key) ids.push_back(id);
    }
    return ids;
  }
};

class Runner {
 public:
  // Two unique constraints from the start: their entries must follow every
  // change (the invariant check compares them with the records).
  explicit Runner(uint64_t seed) : rng_(seed) {
    // The steps expect writes to succeed even when two A nodes share a k0 value: the model knows
    // no uniqueness failure. The names also lie outside i0 to i3, so drop steps cannot remove
    // these constraints, and an ordinary index on the same label and key is still expected to be
    // creatable.
    EXPECT_TRUE(store_.create_constraint("u_a", "A", "k0", ConstraintKind::Unique).has_value());
    EXPECT_TRUE(store_.create_constraint("u_b", "B", "k1", ConstraintKind::Unique).has_value());
  }

  void run(int steps) {
    for (int step = 0; step < steps; ++step) {
      // The step runs before its trace exists, because the trace needs the returned name. A
      // failure inside one_step therefore shows only the seed, while one from compare() or the
      // invariant check also shows the step.
      const std::string what = one_step();
      SCOPED_TRACE(fmt::format("step {}: {}", step, what));
      compare();
      ASSERT_THAT(check_invariants(store_), testing::IsEmpty());
      // Failed EXPECTs do not leave the function by themselves. Once store and model differ, later
      // steps would only repeat the difference.
      if (testing::Test::HasFailure()) return;
    }
  }

 private:
  // Gives 0 to n - 1, so n must not be zero; callers that pick from a map check for empty first.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  std::string label() { return std::string(1, static_cast<char>('A' + pick(3))); }
  std::string type() { return pick(2) == 0 ? "R" : "S"; }
  std::string key() { return fmt::format("k{}", pick(4)); }
  PropertyValue value() {
    // Few distinct values, so that entities often share a key and lookups return several ids.
    switch (pick(8)) {
      case 0:
        return nullptr;
      case 1:
        return static_cast<int64_t>(pick(3));
      case 2:
        return static_cast<double>(pick(3));  // equal keys to the integers
      case 3:
        return 0.5;
      case 4:
        return std::string(pick(2) == 0 ? "x" : "y");
      case 5:
        return pick(2) == 0;
      case 6:
        return PropertyList{int64_t{1}};
      default:
        return static_cast<int64_t>(100000 + pick(2));
    }
  }
  PropertyMap props() {
    PropertyMap m;
    // At most three draws; a key drawn twice is set twice, so the map can end up smaller than the
    // number drawn.
    for (size_t i = pick(4); i > 0; --i) m.set(key(), value());
    return m;
  }
  // An existing node id most of the time, else one that never existed.
  uint64_t some_node() {
    // The next id to be issued is next_node, so one five further on is still unused and the store
    // must report it missing. This also covers the empty graph, where pick(0) would divide by
    // zero.
    if (model_.nodes.empty() || chance(10)) return model_.next_node + 5;
    auto it = model_.nodes.begin();
    std::advance(it, static_cast<ptrdiff_t>(pick(model_.nodes.size())));
    return it->first;
  }
  uint64_t some_edge() {
    if (model_.edges.empty() || chance(10)) return model_.next_edge + 5;
    auto it = model_.edges.begin();
    std::advance(it, static_cast<ptrdiff_t>(pick(model_.edges.size())));
    return it->first;
  }

  std::string one_step() {
    // Each create has three of the sixteen cases and the other changes one each, so the graph
    // tends to grow despite the deletes. Compaction and clone share the last case.
    switch (pick(16)) {
      case 0:
      case 1:
      case 2: {
        std::vector<std::string> names;
        for (size_t i = pick(3); i > 0; --i) names.push_back(label());
        // The views point into names, which must be complete by now and must outlive the call.
        const std::vector<std::string_view> views(names.begin(), names.end());
        PropertyMap p = props();
        const NodeId id = store_.create_node(views, p).value();
        EXPECT_EQ(id.value, model_.next_node++);
        ModelNode& n = model_.nodes[id.value];
        // Drawn labels can repeat: A, B, A would count as A, B, the first occurrence fixing the
        // place. The store is expected to drop repeats in the same way rather than fail.
        for (const std::string& l : names)
          if (std::find(n.labels.begin(), n.labels.end(), l) == n.labels.end()) n.labels.push_back(l);
        n.props = std::move(p);
        return "create_node";
      }
      case 3:
      case 4:
      case 5: {
        const uint64_t s = some_node();
        const uint64_t t = some_node();
        const std::string ty = type();
        PropertyMap p = chance(50) ? PropertyMap() : props();
        auto r = store_.create_edge(NodeId{s}, NodeId{t}, ty, p);
        // Both ends must exist, and they may be the same node. A refused create must not use up an
        // id, since next_edge advances only on success.
        EXPECT_EQ(r.has_value(), model_.nodes.contains(s) && model_.nodes.contains(t));
        if (r) {
          EXPECT_EQ(r->value, model_.next_edge++);
          model_.edges[r->value] = ModelEdge{s, t, ty, std::move(p)};
        }
        return "create_edge";
      }
      case 6: {
        const uint64_t n = some_node();
        PropertyMap p = props();
        EXPECT_EQ(store_.set_node_properties(NodeId{n}, p).has_value(), model_.nodes.contains(n));
        // The whole map is replaced, not merged. The contains check matters because operator[]
        // alone would add a node to the model.
        if (model_.nodes.contains(n)) model_.nodes[n].props = std::move(p);
        return "set_node_properties";
      }
      case 7: {
        const uint64_t e = some_edge();
        // The extra share of empty maps makes relationships lose their properties often, so
        // records pass both ways between having some and having none.
        PropertyMap p = chance(30) ? PropertyMap() : props();
        EXPECT_EQ(store_.set_edge_properties(EdgeId{e}, p).has_value(), model_.edges.contains(e));
        if (model_.edges.contains(e)) model_.edges[e].props = std::move(p);
        return "set_edge_properties";
      }
      case 8: {
        const uint64_t n = some_node();
        auto r = store_.delete_node(NodeId{n});
        // A node with any relationship, a self-loop included, must be refused and left as it was;
        // detach_delete_node is the step that takes the relationships along.
        EXPECT_EQ(r.has_value(), model_.nodes.contains(n) && !model_.has_edges(n));
        if (r) model_.nodes.erase(n);
        return "delete_node";
      }
      case 9: {
        const uint64_t n = some_node();
        EXPECT_EQ(store_.detach_delete_node(NodeId{n}).has_value(), model_.nodes.contains(n));
        if (model_.nodes.erase(n) != 0)
          std::erase_if(model_.edges,
                        [n](const auto& e) { return e.second.source == n || e.second.target == n; });
        return "detach_delete_node";
      }
      case 10: {
        const uint64_t e = some_edge();
        // The erase is both the expected answer and the model's own change, so it must run exactly
        // once.
        EXPECT_EQ(store_.delete_edge(EdgeId{e}).has_value(), model_.edges.erase(e) == 1);
        return "delete_edge";
      }
      case 11: {
        const uint64_t n = some_node();
        const std::string l = label();
        auto r = store_.add_label(NodeId{n}, l);
        auto it = model_.nodes.find(n);
        // Adding a label the node already has is expected to fail, not to pass as a change without
        // effect.
        const bool ok =
            it != model_.nodes.end() &&
            std::find(it->second.labels.begin(), it->second.labels.end(), l) == it->second.labels.end();
        EXPECT_EQ(r.has_value(), ok);
        if (ok) it->second.labels.push_back(l);
        return "add_label";
      }
      case 12: {
        const uint64_t n = some_node();
        const std::string l = label();
        auto r = store_.remove_label(NodeId{n}, l);
        auto it = model_.nodes.find(n);
        // Labels are unique per node, so erase removes one or none. It updates the model here, and
        // the remaining labels keep their order.
        const bool ok = it != model_.nodes.end() && std::erase(it->second.labels, l) == 1;
        EXPECT_EQ(r.has_value(), ok);
        return "remove_label";
      }
      case 13: {
        const std::string name = fmt::format("i{}", pick(4));
        if (chance(50)) {
          const bool node_family = chance(50);
          auto& defs = node_family ? model_.node_indexes : model_.edge_indexes;
          const IndexDef def{node_family ? label() : type(), key()};
          // A create needs an unused name and an unused pair of owner and key within its family.
          // With i0 on (A, k1), i1 on (A, k1) must fail while i1 on (B, k1) passes. Node and
          // relationship indexes are separate families, so both may hold an i0.
          bool free = !defs.contains(name);
          for (const auto& [n, d] : defs) free = free && !(d.owner == def.owner && d.key == def.key);
          auto r = node_family ? store_.create_index(name, def.owner, def.key)
                               : store_.create_edge_index(name, def.owner, def.key);
          EXPECT_EQ(r.has_value(), free);
          if (free) defs[name] = def;
          return "create_index";
        }
        // One name is dropped from both families, and each must answer for itself: the first call
        // may succeed where the second fails.
        EXPECT_EQ(store_.drop_index(name).has_value(), model_.node_indexes.erase(name) == 1);
        EXPECT_EQ(store_.drop_edge_index(name).has_value(), model_.edge_indexes.erase(name) == 1);
        return "drop_index";
      }
      case 14: {
        // An in-place change of one property through the indexed path.
        const uint64_t n = some_node();
        const std::string k = key();
        PropertyValue v = value();
        // Compact properties are keyed by interned id, so the name is interned first, even when
        // the node turns out to be missing.
        const uint32_t key_id = store_.intern_property_key(k).value();
        auto r = store_.update_node_properties(NodeId{n}, [&](CompactProps& p) -> StorageResult<void> {
          TRY(p.insert(key_id, v));
          return {};
        });
        EXPECT_EQ(r.has_value(), model_.nodes.contains(n));
        // The callback borrows v by reference, so v may be moved into the model only after the
        // update has returned.
        if (r) model_.nodes[n].props.set(k, std::move(v));
        return "update_node_properties";
      }
      default:
        // Neither compaction nor cloning touches the model: both must leave everything that
        // compare() reads unchanged.
        if (chance(50)) {
          store_.compact_adjacency();
          return "compact_adjacency";
        }
        // All later steps run on the copy, so anything the clone lost shows up in this comparison
        // or a following one.
        store_ = store_.clone();
        return "clone";
    }
  }

  PropertyMap stored_props(const CompactProps& props) {
    PropertyMap m;
    EXPECT_TRUE(props.for_each([&](uint32_t key, PropertyValue&& v) {
      m.set(std::string(store_.interner().name_of(key)), std::move(v));
    }));
    return m;
  }

  void compare() {
    // The loops below visit only what the model holds; the counts catch an entity that the store
    // has in excess.
    EXPECT_EQ(store_.node_count(), model_.nodes.size());
    EXPECT_EQ(store_.edge_count(), model_.edges.size());
    for (const auto& [id, n] : model_.nodes) {
      const NodeRecordRef rec = store_.get_node(NodeId{id}).value();
      std::vector<std::string> labels;
      for (uint32_t l : rec->labels) labels.emplace_back(store_.interner().name_of(l));
      EXPECT_EQ(labels, n.labels) << "node " << id;
      EXPECT_EQ(stored_props(rec->properties), n.props) << "node " << id;
      // Lists keep creation order, whatever was deleted or packed between.
      std::vector<uint64_t> out_edges;
      std::vector<uint64_t> in_edges;
      // Ascending ids are creation order, so these lists can be compared without sorting. A
      // self-loop belongs to both.
      for (const auto& [eid, e] : model_.edges) {
        if (e.source == id) out_edges.push_back(eid);
        if (e.target == id) in_edges.push_back(eid);
      }
      EXPECT_EQ(raw(store_.edge_ids_by_type_name(NodeId{id}, Direction::Outgoing, std::nullopt).value()),
                out_edges);
      EXPECT_EQ(raw(store_.edge_ids_by_type_name(NodeId{id}, Direction::Incoming, std::nullopt).value()),
                in_edges);
    }
    for (const auto& [id, e] : model_.edges) {
      const EdgeRecordRef rec = store_.get_edge(EdgeId{id}).value();
      EXPECT_EQ(rec->source.value, e.source);
      EXPECT_EQ(rec->target.value, e.target);
      EXPECT_EQ(store_.interner().name_of(rec->edge_type), e.type);
      EXPECT_EQ(stored_props(rec->properties), e.props) << "edge " << id;
    }
    // A sample of what value() can produce, probed on every index. Some keys usually match
    // nothing, which checks empty answers as well.
    const IndexKey keys[] = {int64_t{0}, int64_t{1}, 2.0, 0.5, "x", true, int64_t{100001}};
    auto has_label = [](const ModelNode& n, const std::string& l) {
      return std::find(n.labels.begin(), n.labels.end(), l) != n.labels.end();
    };
    auto has_type = [](const ModelEdge& e, const std::string& t) { return e.type == t; };
    for (const auto& [name, def] : model_.node_indexes) {
      for (const IndexKey& k : keys) {
        // The order of a lookup's result is not part of the check, so it is sorted to match the
        // model's ascending ids.
        std::vector<uint64_t> got = raw(store_.node_index_lookup(def.owner, def.key, k).value());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, Model::expected(model_.nodes, def, k, has_label)) << name << " " << debug_string(k);
      }
    }
    for (const auto& [name, def] : model_.edge_indexes) {
      for (const IndexKey& k : keys) {
        std::vector<uint64_t> got = raw(store_.edge_index_lookup(def.owner, def.key, k).value());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, Model::expected(model_.edges, def, k, has_type)) << name << " " << debug_string(k);
      }
    }
  }

  std::mt19937_64 rng_;
  GraphStore store_;
  Model model_;
};

TEST(StoreModel, RandomChangesMatchTheModel) {
  for (uint64_t seed = 1; seed <= 12; ++seed) {
    // The seeds are fixed and each gets a fresh store and model. Stopping at the first bad seed
    // leaves one trace to replay.
    SCOPED_TRACE(fmt::format("seed {}", seed));
    Runner(seed).run(400);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace core::graph::tests::store_model_test
