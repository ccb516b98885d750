#include "core/graph/rebuild.h"

#include "core/graph/tests/store_test_support.h"
#include "core/parallel/parallel.h"

namespace core::graph::tests::rebuild_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

NodeRecord node(uint64_t id, std::vector<uint32_t> labels) {
  NodeRecord r{NodeId{id}, {}, {}};
  for (uint32_t l : labels) r.labels.push_back(l);
  return r;
}

LoadedEdge edge(uint64_t id, uint64_t from, uint64_t to, uint32_t type,
                std::optional<CompactProps> props = std::nullopt) {
  const bool bare = !props.has_value();
  return LoadedEdge{EdgeRecord{EdgeId{id}, NodeId{from}, NodeId{to}, type, props.value_or(CompactProps())},
                    bare};
}

CompactProps int_prop(uint32_t key, int64_t v) {
  CompactProps p;
  EXPECT_TRUE(p.push(key, PropertyValue(v)));
  return p;
}

std::vector<uint32_t> edges_of(const Adjacency& adj, uint64_t n) {
  std::vector<uint32_t> out;
  for (const AdjacencyEntry& e : adj.slice(NodeId{n})) out.push_back(e.edge);
  return out;
}

TEST(Rebuild, NoRecordsGiveAnEmptyStoreWithItsSchema) {
  RebuildInput in;
  in.names = {"Person", "name"};
  in.next_node_id = 5;
  in.next_edge_id = 3;
  in.schema.node_indexes = {{"by_name", "Person", "name"}};
  GraphStore out = GraphStore::rebuild_derived(std::move(in));
  EXPECT_EQ(out.node_count(), 0u);
  EXPECT_EQ(out.next_node_id(), 5u);
  EXPECT_EQ(out.next_edge_id(), 3u);
  EXPECT_TRUE(out.node_index_set().find_name("by_name").has_value());
  EXPECT_FALSE(out.schema_dirty());
  EXPECT_THAT(check_invariants(out), IsEmpty());
}

TEST(Rebuild, TablesAndAdjacency) {
  RebuildInput in;
  in.names = {"A", "B", "T", "U", "k"};
  in.next_node_id = 3;
  in.next_edge_id = 4;
  in.nodes.push_back({node(0, {0}), node(1, {0, 1})});
  in.nodes.push_back({node(2, {})});
  in.edges.push_back({edge(0, 0, 1, 2), edge(1, 0, 2, 3, int_prop(4, 9))});
  in.edges.push_back({edge(2, 2, 0, 2), edge(3, 0, 0, 2)});
  const GraphStore g = GraphStore::rebuild_derived(std::move(in));
  EXPECT_THAT(check_invariants(g), IsEmpty());
  EXPECT_EQ(g.nodes().size(), 3u);
  EXPECT_EQ(g.bare_edges().size(), 3u);
  EXPECT_EQ(g.edges().size(), 1u);
  EXPECT_THAT(edges_of(g.out_adjacency(), 0), UnorderedElementsAre(0u, 1u, 3u));
  EXPECT_THAT(edges_of(g.in_adjacency(), 0), UnorderedElementsAre(2u, 3u));
  EXPECT_TRUE(g.used_property_keys().contains(4));
  EXPECT_EQ(g.memory_estimate(), 3 * GraphStore::kNodeBytes + 3 * GraphStore::kLabelBytes +
                                     4 * GraphStore::kEdgeBytes +
                                     g.edges().at(EdgeId{1}).properties.byte_length());
  EXPECT_EQ(g.interner().lookup("U"), 3u);
}

// A relationship whose start is no node is left out of the outgoing lists,
// but not out of the tables, the type sets or the incoming list of its end;
// the counters move past every id the file holds.
TEST(Rebuild, ARelationshipFromAMissingNode) {
  RebuildInput in;
  in.names = {"T"};
  in.next_node_id = 2;
  in.next_edge_id = 1;
  in.nodes.push_back({node(0, {}), node(1, {})});
  in.edges.push_back({edge(0, 7, 1, 0), edge(5, 1, 0, 0)});
  const GraphStore g = GraphStore::rebuild_derived(std::move(in));
  EXPECT_TRUE(g.bare_edges().contains(EdgeId{0}));
  EXPECT_TRUE(g.type_sets().at(0).contains(EdgeId{0}));
  EXPECT_THAT(edges_of(g.in_adjacency(), 1), ElementsAre(0u));
  EXPECT_TRUE(g.out_adjacency().slice(NodeId{7}).empty());
  EXPECT_EQ(g.next_node_id(), 8u);
  EXPECT_EQ(g.next_edge_id(), 6u);
}

// Of two records with one id the later stays, also when the two went to
// different tables.
TEST(Rebuild, TheLaterRecordOfAnIdWins) {
  RebuildInput in;
  in.names = {"T", "k"};
  in.next_node_id = 2;
  in.next_edge_id = 3;
  in.nodes.push_back({node(0, {}), node(1, {}), node(0, {0})});
  in.edges.push_back({edge(0, 0, 1, 0, int_prop(1, 1)), edge(1, 0, 1, 0), edge(2, 1, 0, 0)});
  in.edges.push_back({edge(0, 1, 0, 0), edge(1, 1, 1, 0, int_prop(1, 2)), edge(2, 0, 0, 0, int_prop(1, 3))});
  const GraphStore g = GraphStore::rebuild_derived(std::move(in));
  EXPECT_THAT(check_invariants(g), IsEmpty());
  EXPECT_EQ(g.node_count(), 2u);
  EXPECT_TRUE(g.node_has_label(NodeId{0}, 0));
  EXPECT_EQ(g.edge_count(), 3u);
  EXPECT_TRUE(g.bare_edges().contains(EdgeId{0}));
  EXPECT_EQ(g.bare_edges().at(EdgeId{0}).source, NodeId{1});
  EXPECT_EQ(g.edge_property(EdgeId{1}, "k").value(), PropertyValue(int64_t{2}));
  EXPECT_EQ(g.edge_property(EdgeId{2}, "k").value(), PropertyValue(int64_t{3}));
  EXPECT_THAT(edges_of(g.out_adjacency(), 1), UnorderedElementsAre(0u, 1u));
}

TEST(Rebuild, DefinitionsThatNoLongerFitAreDropped) {
  RebuildInput in;
  in.names = {"A", "k", "T"};
  in.next_node_id = 2;
  in.nodes.push_back({node(0, {0}), node(1, {0})});
  in.nodes[0][0].properties = int_prop(1, 5);
  in.nodes[0][1].properties = int_prop(1, 5);
  in.schema.node_indexes = {{"first", "A", "k"}, {"second", "A", "k"}, {"first", "T", "k"}};
  // Duplicates stop a unique constraint.
  in.schema.constraints = {{"unique_k", "A", "k", ConstraintKind::Unique},
                           {"has_k", "A", "k", ConstraintKind::Exists}};
  in.schema.edge_indexes = {
      {"typed", "T", std::nullopt}, {"typed_again", "T", std::nullopt}, {"on_key", "T", "k"}};
  const GraphStore g = GraphStore::rebuild_derived(std::move(in));
  EXPECT_EQ(g.node_indexes()->size(), 1u);
  EXPECT_TRUE(g.node_index_set().find_name("first").has_value());
  EXPECT_EQ(g.node_index_lookup("A", "k", IndexKey(int64_t{5}))->size(), 2u);
  EXPECT_TRUE(g.edge_index_set().find_name("typed").has_value());
  EXPECT_FALSE(g.edge_index_set().find_name("typed_again").has_value());
  EXPECT_TRUE(g.edge_index_set().find_name("on_key").has_value());
  ASSERT_EQ(g.constraints()->list().size(), 1u);
  EXPECT_EQ(g.constraints()->list()[0].name, "has_k");
  EXPECT_EQ(g.constraints()->list()[0].kind, ConstraintKind::Exists);
  EXPECT_FALSE(g.schema_dirty());
  EXPECT_THAT(check_invariants(g), IsEmpty());
}

TEST(Rebuild, ANameListedTwiceKeepsBothIds) {
  RebuildInput in;
  in.names = {"A", "B", "A"};
  in.next_node_id = 2;
  in.nodes.push_back({node(0, {0}), node(1, {2})});
  GraphStore out = GraphStore::rebuild_derived(std::move(in));
  EXPECT_EQ(out.interner().size(), 3u);
  EXPECT_EQ(out.interner().name_of(0), "A");
  EXPECT_EQ(out.interner().lookup("A"), 2u);
  // A copy keeps every id where it was.
  const GraphStore copy = out.clone();
  EXPECT_EQ(copy.interner().size(), 3u);
  EXPECT_EQ(copy.interner().name_of(1), "B");
  EXPECT_EQ(copy.interner().lookup("A"), 2u);
}

TEST(Rebuild, RunsOnAPoolOfOneWorker) {
  parallel::Pool pool(1);
  RebuildInput in;
  in.names = {"T"};
  in.next_node_id = 100;
  in.nodes.emplace_back();
  for (uint64_t i = 0; i < 100; ++i) in.nodes[0].push_back(node(i, {}));
  in.edges.emplace_back();
  for (uint64_t i = 0; i < 300; ++i) in.edges[0].push_back(edge(i, i % 100, (i * 7) % 100, 0));
  std::optional<GraphStore> out;
  pool.run([&] { out.emplace(GraphStore::rebuild_derived(std::move(in))); });
  EXPECT_EQ(out->edge_count(), 300u);
  EXPECT_THAT(check_invariants(*out), IsEmpty());
}

// More types than workers: the type sets are filled by groups of types,
// and the lists sized from the counts taken while the records came in.
TEST(Rebuild, ManyTypesOnTwoWorkers) {
  parallel::Pool pool(2);
  RebuildInput in;
  in.names = {"T0", "T1", "T2", "T3", "T4", "T5", "T6"};
  in.next_node_id = 50;
  in.nodes.emplace_back();
  for (uint64_t i = 0; i < 50; ++i) in.nodes[0].push_back(node(i, {}));
  std::vector<uint64_t> per_type(7, 0);
  for (uint64_t piece = 0; piece < 4; ++piece) {
    in.edges.emplace_back();
    for (uint64_t j = 0; j < 100; ++j) {
      const uint64_t i = piece * 100 + j;
      const uint32_t type = static_cast<uint32_t>((i * i) % 7);
      ++per_type[type];
      in.edges.back().push_back(edge(i, i % 50, (i * 13) % 50, type));
    }
  }
  std::optional<GraphStore> out;
  pool.run([&] { out.emplace(GraphStore::rebuild_derived(std::move(in))); });
  const GraphStore& g = *out;
  for (uint32_t type = 0; type < 7; ++type) {
    const auto set = g.type_sets().find(type);
    EXPECT_EQ(set == g.type_sets().end() ? 0 : set->second.size(), per_type[type]) << type;
  }
  EXPECT_EQ(g.out_adjacency().degree(NodeId{3}), 8u);
  EXPECT_THAT(check_invariants(g), IsEmpty());
}

// The placement of a large adjacency is split over the workers by ranges of
// node ids: every list holds what one worker's pass gives, in the same
// order, with a hub above a part's share, ends that are no node (below and
// above the packed bound), and a node above the bound whose lists stay
// sparse. With a repeated id the counts are redone by a pass of their own.
TEST(Rebuild, AdjacencySplitOverWorkersMatchesOneWorker) {
  constexpr uint64_t kNodes = 1000;
  constexpr uint64_t kEdges = 120000;
  constexpr uint64_t kFar = 500000;      // a node above the packed bound
  constexpr uint64_t kMissing = 600000;  // an end that is no node
  constexpr uint64_t kGap = 1500;        // no node either, below the bound
  const auto input = [&](bool repeat) {
    RebuildInput in;
    in.names = {"T", "U", "k"};
    in.next_node_id = kMissing + 1;
    in.next_edge_id = kEdges;
    in.nodes.emplace_back();
    for (uint64_t i = 0; i < kNodes; ++i) in.nodes[0].push_back(node(i, {}));
    in.nodes[0].push_back(node(kFar, {}));
    for (uint64_t piece = 0; piece < 6; ++piece) {
      in.edges.emplace_back();
      for (uint64_t j = 0; j < kEdges / 6; ++j) {
        const uint64_t i = piece * (kEdges / 6) + j;
        uint64_t from = (i * 7919) % kNodes;
        uint64_t to = i % 3 == 0 ? 7 : (i * 104729) % kNodes;  // node 7 is a hub
        if (i % 997 == 0) from = kFar;
        if (i % 1009 == 0) to = kMissing;
        if (i % 1013 == 0) from = kGap;
        const uint32_t type = static_cast<uint32_t>(i % 2);
        in.edges.back().push_back(i % 5 == 0 ? edge(i, from, to, type, int_prop(2, static_cast<int64_t>(i)))
                                             : edge(i, from, to, type));
      }
    }
    if (repeat) in.edges.push_back({edge(11, 3, 4, 0, int_prop(2, -1))});
    return in;
  };
  for (const bool repeat : {false, true}) {
    std::optional<GraphStore> one;
    std::optional<GraphStore> many;
    parallel::Pool(1).run([&] { one.emplace(GraphStore::rebuild_derived(input(repeat))); });
    parallel::Pool(4).run([&] { many.emplace(GraphStore::rebuild_derived(input(repeat))); });
    // The missing ends are reported alike, and nothing else.
    EXPECT_EQ(check_invariants(*many), check_invariants(*one));
    std::vector<uint64_t> ids{kFar, kMissing, kGap};
    for (uint64_t i = 0; i < kNodes; ++i) ids.push_back(i);
    for (const uint64_t id : ids) {
      for (const bool out : {true, false}) {
        const auto list = [&](const GraphStore& g) {
          const std::span<const AdjacencyEntry> slice =
              (out ? g.out_adjacency() : g.in_adjacency()).slice(NodeId{id});
          return std::vector<AdjacencyEntry>(slice.begin(), slice.end());
        };
        EXPECT_EQ(list(*many), list(*one)) << "node " << id << (out ? " out" : " in") << " repeat " << repeat;
      }
    }
    EXPECT_EQ(many->in_adjacency().degree(NodeId{7}), one->in_adjacency().degree(NodeId{7}));
    EXPECT_GE(one->in_adjacency().degree(NodeId{7}), kEdges / 3);
    EXPECT_GT(one->out_adjacency().degree(NodeId{kFar}), 0u);
  }
}

// A damaged file can hold more records than its pages seem to have room
// for, so more nodes may come than the builder was told of.
TEST(Rebuild, MoreNodesThanTheHint) {
  constexpr uint64_t kNodes = 6000;
  StoreBuilder builder({"T"}, kNodes, kNodes, 0, 0);
  std::vector<NodeRecord> nodes;
  for (uint64_t i = 0; i < kNodes; ++i) nodes.push_back(node(i, {}));
  builder.add_nodes(std::move(nodes));
  builder.finish_nodes({}, {});
  std::vector<LoadedEdge> edges;
  for (uint64_t i = 0; i < kNodes; ++i) edges.push_back(edge(i, kNodes - 1 - i, i, 0));
  builder.add_edges(std::move(edges));
  const GraphStore out = builder.finish({}, std::nullopt, {});
  EXPECT_THAT(edges_of(out.out_adjacency(), kNodes - 1), ElementsAre(0u));
  EXPECT_THAT(check_invariants(out), IsEmpty());
}

}  // namespace
}  // namespace core::graph::tests::rebuild_test
