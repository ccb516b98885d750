// The reading contract of GraphAccess, run against every handle over one
// small graph: the store itself, a read transaction (with and without
// version chains to undo, later additions and later deletions), a write
// transaction, an explicit transaction before and after its first change,
// the unregistered view and the parallel workers' view.
// Each handle must give the same answers in the same order; lists are
// compared as they come, never sorted, where the contract fixes an order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/graph/read_only_morsel_graph.h"
#include "core/graph/store.h"
#include "core/tx/explicit_tx.h"
#include "core/tx/tx_manager.h"

namespace core::tx::tests::graph_access_contract_test {
namespace {

using graph::AdjacentEdge;
using graph::CompactProps;
using graph::Direction;
using graph::EdgeTypeFilter;
using graph::GraphAccess;
using graph::GraphStore;
using graph::IndexKey;
using graph::RangeBound;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

PropertyMap props(std::initializer_list<PropertyMap::Entry> entries) {
  return PropertyMap(std::vector<PropertyMap::Entry>(entries));
}

// The graph every handle reads. Ids are handed out in creation order:
//   nodes n0 (P, Q), n1..n4 (P, with v = 10, 10.5, 11, "t"); n5 deleted
//   edges e0 n0->n1 KNOWS {w: 1}, e1 n0->n2 LIKES, e2 n0->n0 KNOWS,
//         e3 n3->n0 KNOWS {w: 2}, e4 n0->n1 LIKES; e5 n0->n3 deleted
// plus a node index on (P, v), a relationship index on (KNOWS, w), a unique
// constraint on (Q, name) and statistics.
constexpr NodeId n0{0}, n1{1}, n2{2}, n3{3}, n4{4}, gone{5};
constexpr EdgeId e0{0}, e1{1}, e2{2}, e3{3}, e4{4}, e_gone{5};

GraphStore contract_graph() {
  GraphStore s;
  const auto node = [&](std::vector<std::string_view> labels, PropertyMap p) {
    return s.create_node(labels, std::move(p)).value();
  };
  const auto edge = [&](NodeId a, NodeId b, std::string_view type, PropertyMap p = {}) {
    return s.create_edge(a, b, type, std::move(p)).value();
  };
  EXPECT_EQ(node({"P", "Q"}, props({{"name", "a"}, {"age", int64_t{30}}, {"s", "x"}})), n0);
  EXPECT_EQ(node({"P"}, props({{"v", int64_t{10}}})), n1);
  EXPECT_EQ(node({"P"}, props({{"v", 10.5}})), n2);
  EXPECT_EQ(node({"P"}, props({{"v", int64_t{11}}})), n3);
  EXPECT_EQ(node({"P"}, props({{"v", "t"}})), n4);
  EXPECT_EQ(node({}, {}), gone);
  EXPECT_EQ(edge(n0, n1, "KNOWS", props({{"w", int64_t{1}}})), e0);
  EXPECT_EQ(edge(n0, n2, "LIKES"), e1);
  EXPECT_EQ(edge(n0, n0, "KNOWS"), e2);
  EXPECT_EQ(edge(n3, n0, "KNOWS", props({{"w", int64_t{2}}})), e3);
  EXPECT_EQ(edge(n0, n1, "LIKES"), e4);
  EXPECT_EQ(edge(n0, n3, "KNOWS"), e_gone);
  EXPECT_TRUE(s.delete_edge(e_gone).has_value());
  EXPECT_TRUE(s.delete_node(gone).has_value());
  EXPECT_TRUE(s.create_index("p_v", "P", "v").has_value());
  EXPECT_TRUE(s.create_edge_index("knows_w", "KNOWS", "w").has_value());
  EXPECT_TRUE(s.create_constraint("q_name", "Q", "name", graph::ConstraintKind::Unique).has_value());
  s.analyze_statistics({});
  return s;
}

// --- The handles

struct StoreHandle {
  static constexpr bool kReadOnly = false;
  GraphStore store = contract_graph();
  GraphAccess& access() { return store; }
};

struct ReadTxHandle {
  static constexpr bool kReadOnly = true;
  std::unique_ptr<TxManager> manager = std::make_unique<TxManager>(contract_graph());
  ReadTx tx = manager->begin_read().value();
  GraphAccess& access() { return tx; }
};

// A read transaction that must undo what a later writer committed: a new
// relationship among the read nodes, a new node, a changed property and a
// new label.
struct ReadTxWithChainsHandle {
  static constexpr bool kReadOnly = true;
  std::unique_ptr<TxManager> manager = std::make_unique<TxManager>(contract_graph());
  ReadTx tx = begin();
  GraphAccess& access() { return tx; }

  ReadTx begin() {
    ReadTx reader = manager->begin_read().value();
    WriteTx w = manager->begin_write();
    const std::vector<std::string_view> labels{"P"};
    const NodeId fresh = w.create_node(labels, props({{"v", int64_t{10}}})).value();
    EXPECT_TRUE(w.create_edge(n0, n1, "KNOWS", props({{"w", int64_t{1}}})).has_value());
    EXPECT_TRUE(w.create_edge(fresh, n0, "LIKES", {}).has_value());
    EXPECT_TRUE(
        w.set_node_properties(n0, props({{"name", "a"}, {"age", int64_t{31}}, {"s", "x"}})).has_value());
    EXPECT_TRUE(w.add_label(n1, "Q").has_value());
    w.commit();
    return reader;
  }
};

// A read transaction over lists that later writers cut: relationships
// deleted from the middle, from both ends of a self-loop, by a detach delete
// of a neighbour, and in two transactions; each list must keep its order as
// of the snapshot.
struct ReadTxAfterDeletionsHandle {
  static constexpr bool kReadOnly = true;
  std::unique_ptr<TxManager> manager = std::make_unique<TxManager>(contract_graph());
  ReadTx tx = begin();
  GraphAccess& access() { return tx; }

  ReadTx begin() {
    ReadTx reader = manager->begin_read().value();
    WriteTx w = manager->begin_write();
    EXPECT_TRUE(w.delete_edge(e1).has_value());
    EXPECT_TRUE(w.delete_edge(e2).has_value());
    EXPECT_TRUE(w.create_edge(n0, n2, "LIKES", {}).has_value());
    w.commit();
    WriteTx w2 = manager->begin_write();
    EXPECT_TRUE(w2.detach_delete_node(n1).has_value());
    EXPECT_TRUE(w2.delete_edge(e3).has_value());
    w2.commit();
    return reader;
  }
};

struct WriteTxHandle {
  static constexpr bool kReadOnly = false;
  std::unique_ptr<TxManager> manager = std::make_unique<TxManager>(contract_graph());
  WriteTx tx = manager->begin_write();
  GraphAccess& access() { return tx; }
};

// An explicit transaction that has changed nothing yet reads its snapshot,
// which a later commit must not disturb.
struct ExplicitTxReadingHandle {
  static constexpr bool kReadOnly = false;
  std::shared_ptr<TxManager> manager = std::make_shared<TxManager>(contract_graph());
  std::unique_ptr<ExplicitTx> tx = begin();
  GraphAccess& access() { return *tx; }

  std::unique_ptr<ExplicitTx> begin() {
    auto t = ExplicitTx::begin(manager, std::chrono::seconds(1)).value();
    WriteTx w = manager->begin_write();
    const std::vector<std::string_view> labels{"P"};
    EXPECT_TRUE(w.create_node(labels, props({{"v", int64_t{10}}})).has_value());
    EXPECT_TRUE(w.delete_edge(e1).has_value());
    w.commit();
    return t;
  }
};

// One that has become the writer (interning a known key changes no data).
struct ExplicitTxWritingHandle {
  static constexpr bool kReadOnly = false;
  std::shared_ptr<TxManager> manager = std::make_shared<TxManager>(contract_graph());
  std::unique_ptr<ExplicitTx> tx = begin();
  GraphAccess& access() { return *tx; }

  std::unique_ptr<ExplicitTx> begin() {
    auto t = ExplicitTx::begin(manager, std::chrono::seconds(1)).value();
    EXPECT_TRUE(t->intern_property_key("v").has_value());
    EXPECT_TRUE(t->writing());
    return t;
  }
};

struct UnregisteredViewHandle {
  static constexpr bool kReadOnly = true;
  std::unique_ptr<TxManager> manager = std::make_unique<TxManager>(contract_graph());
  UnregisteredReadView view = manager->unregistered_view();
  GraphAccess& access() { return view; }
};

// The parallel workers' view, over each shareable handle.
struct MorselViewOverStoreHandle {
  static constexpr bool kReadOnly = true;
  GraphStore store = contract_graph();
  graph::ReadOnlyMorselGraph view{store};
  GraphAccess& access() { return view; }
};

struct MorselViewOverReadTxHandle {
  static constexpr bool kReadOnly = true;
  ReadTxWithChainsHandle inner;
  graph::ReadOnlyMorselGraph view{inner.tx};
  GraphAccess& access() { return view; }
};

template <typename Handle>
class GraphAccessContract : public ::testing::Test {
 protected:
  Handle handle;
  GraphAccess& g = handle.access();

  uint32_t id_of(std::string_view name) const { return g.interner().lookup(name).value(); }
};

using Handles =
    ::testing::Types<StoreHandle, ReadTxHandle, ReadTxWithChainsHandle, ReadTxAfterDeletionsHandle,
                     WriteTxHandle, ExplicitTxReadingHandle, ExplicitTxWritingHandle, UnregisteredViewHandle,
                     MorselViewOverStoreHandle, MorselViewOverReadTxHandle>;
TYPED_TEST_SUITE(GraphAccessContract, Handles);

template <typename T>
bool node_not_found(const StorageResult<T>& r, NodeId id) {
  if (r.has_value()) return false;
  const auto* e = r.error().template get_if<StorageError::NodeNotFound>();
  return e != nullptr && e->node == id;
}

template <typename T>
bool edge_not_found(const StorageResult<T>& r, EdgeId id) {
  if (r.has_value()) return false;
  const auto* e = r.error().template get_if<StorageError::EdgeNotFound>();
  return e != nullptr && e->edge == id;
}

// --- Records, counts and scans

TYPED_TEST(GraphAccessContract, RecordsAndMissingIds) {
  GraphAccess& g = this->g;
  const graph::NodeRecordRef a = g.get_node(n0).value();
  EXPECT_EQ(a->id, n0);
  EXPECT_THAT(a->labels, ElementsAre(this->id_of("P"), this->id_of("Q"))) << "labels in the order added";
  EXPECT_EQ(a->properties.get(this->id_of("age")), PropertyValue(int64_t{30}));
  EXPECT_TRUE(node_not_found(g.get_node(gone), gone));
  EXPECT_TRUE(node_not_found(g.get_node(NodeId{1000}), NodeId{1000}));

  const graph::EdgeRecordRef with = g.get_edge(e0).value();
  EXPECT_EQ(with->source, n0);
  EXPECT_EQ(with->target, n1);
  EXPECT_EQ(with->edge_type, this->id_of("KNOWS"));
  EXPECT_EQ(with->properties.get(this->id_of("w")), PropertyValue(int64_t{1}));
  const graph::EdgeRecordRef bare = g.get_edge(e2).value();
  EXPECT_EQ(bare->source, n0);
  EXPECT_EQ(bare->target, n0);
  EXPECT_EQ(bare->properties.count(), 0u);
  EXPECT_TRUE(edge_not_found(g.get_edge(e_gone), e_gone));

  EXPECT_TRUE(g.node_has_label(n0, this->id_of("Q")));
  EXPECT_FALSE(g.node_has_label(n1, this->id_of("Q")));
  EXPECT_FALSE(g.node_has_label(gone, this->id_of("P"))) << "a missing node has no label, and no error";
}

TYPED_TEST(GraphAccessContract, CountsAndScans) {
  GraphAccess& g = this->g;
  EXPECT_EQ(g.node_count(), 5u);
  EXPECT_EQ(g.edge_count(), 5u);
  EXPECT_THAT(g.all_node_ids(), UnorderedElementsAre(n0, n1, n2, n3, n4));
  const std::vector<EdgeId> edges = g.all_edge_ids();
  ASSERT_EQ(edges.size(), 5u);
  // Relationships with properties first, then those without.
  EXPECT_THAT(std::vector<EdgeId>(edges.begin(), edges.begin() + 2), UnorderedElementsAre(e0, e3));
  EXPECT_THAT(std::vector<EdgeId>(edges.begin() + 2, edges.end()), UnorderedElementsAre(e1, e2, e4));
  EXPECT_THAT(g.nodes_by_label("P"), UnorderedElementsAre(n0, n1, n2, n3, n4));
  EXPECT_THAT(g.nodes_by_label("Q"), ElementsAre(n0));
  EXPECT_THAT(g.nodes_by_label("Nobody"), IsEmpty());
  EXPECT_EQ(g.node_count_by_label("P"), 5u);
  EXPECT_EQ(g.node_count_by_label("Q"), 1u);
  EXPECT_EQ(g.node_count_by_label("Nobody"), 0u);
}

// --- Adjacency

TYPED_TEST(GraphAccessContract, AdjacencyListsOutgoingThenIncomingInListOrder) {
  GraphAccess& g = this->g;
  // The self-loop e2 is met once in each list.
  EXPECT_THAT(g.neighbor_ids(n0, Direction::Both, {}).value(), ElementsAre(n1, n2, n0, n1, n0, n3));
  EXPECT_THAT(g.neighbor_ids(n0, Direction::Outgoing, {}).value(), ElementsAre(n1, n2, n0, n1));
  EXPECT_THAT(g.neighbor_ids(n0, Direction::Incoming, {}).value(), ElementsAre(n0, n3));
  EXPECT_THAT(g.neighbor_ids_by_type_name(n0, Direction::Both, "KNOWS").value(), ElementsAre(n1, n0, n0, n3));
  EXPECT_THAT(g.edge_ids_by_type_name(n0, Direction::Both, std::nullopt).value(),
              ElementsAre(e0, e1, e2, e4, e2, e3));
  EXPECT_THAT(g.edge_ids_by_type_name(n0, Direction::Outgoing, "LIKES").value(), ElementsAre(e1, e4));
  const uint32_t knows = this->id_of("KNOWS");
  EXPECT_THAT(g.adjacent_edges(n0, Direction::Both, "KNOWS").value(),
              ElementsAre(AdjacentEdge{e0, n1, n0, n1, knows}, AdjacentEdge{e2, n0, n0, n0, knows},
                          AdjacentEdge{e2, n0, n0, n0, knows}, AdjacentEdge{e3, n3, n3, n0, knows}));
  EXPECT_THAT(g.edge_neighbor_pairs(n0, Direction::Both, {}).value(),
              ElementsAre(std::pair(e0, n1), std::pair(e1, n2), std::pair(e2, n0), std::pair(e4, n1),
                          std::pair(e2, n0), std::pair(e3, n3)));
  EXPECT_THAT(g.edges_between(n0, n1, Direction::Both, {}).value(), ElementsAre(e0, e4));
  EXPECT_THAT(g.edges_between(n0, n0, Direction::Both, {}).value(), ElementsAre(e2, e2));
  EXPECT_THAT(g.edges_between(n0, gone, Direction::Both, {}).value(), IsEmpty())
      << "the other end is not looked up";
  std::vector<NodeId> visited;
  ASSERT_TRUE(
      g.for_each_neighbor(n0, Direction::Both, {}, [&](NodeId n) { visited.push_back(n); }).has_value());
  EXPECT_THAT(visited, ElementsAre(n1, n2, n0, n1, n0, n3));
  EXPECT_EQ(g.degree(n0, Direction::Both).value(), 6u);
  EXPECT_EQ(g.degree(n0, Direction::Outgoing).value(), 4u);
  EXPECT_EQ(g.degree(n3, Direction::Incoming).value(), 0u) << "its only incoming relationship was deleted";
  EXPECT_EQ(g.degree(n4, Direction::Both).value(), 0u);
}

// The batch expansion gives each node's entries as the single-node reads
// list them, every direction visited also when empty, missing nodes not at
// all.
TYPED_TEST(GraphAccessContract, VisitAdjacencyMatchesTheSingleNodeReads) {
  GraphAccess& g = this->g;
  const NodeId ids[] = {n0, gone, n3, n4, n0};
  std::vector<std::string> seen;
  g.visit_adjacency(ids, Direction::Both,
                    [&](size_t i, Direction side, std::span<const graph::AdjacencyEntry> list) {
                      std::string text = fmt::format("{} {}:", i, side == Direction::Outgoing ? "out" : "in");
                      for (const graph::AdjacencyEntry& e : list)
                        text += fmt::format(" e{}-n{}", e.edge, e.neighbor);
                      seen.push_back(text);
                    });
  EXPECT_THAT(seen,
              ElementsAre("0 out: e0-n1 e1-n2 e2-n0 e4-n1", "0 in: e2-n0 e3-n3", "2 out: e3-n0",
                          "2 in:", "3 out:", "3 in:", "4 out: e0-n1 e1-n2 e2-n0 e4-n1", "4 in: e2-n0 e3-n3"));
  seen.clear();
  g.visit_adjacency(
      ids, Direction::Incoming, [&](size_t i, Direction side, std::span<const graph::AdjacencyEntry> list) {
        seen.push_back(fmt::format("{} {} {}", i, side == Direction::Outgoing ? "out" : "in", list.size()));
      });
  EXPECT_THAT(seen, ElementsAre("0 in 2", "2 in 0", "3 in 0", "4 in 2"));
}

TYPED_TEST(GraphAccessContract, TypeFiltersAndNames) {
  GraphAccess& g = this->g;
  const uint32_t likes[] = {this->id_of("LIKES")};
  EXPECT_THAT(g.neighbor_ids(n0, Direction::Outgoing, EdgeTypeFilter(likes)).value(), ElementsAre(n2, n1));
  EXPECT_THAT(g.neighbor_ids(n0, Direction::Both, EdgeTypeFilter(std::span<const uint32_t>())).value(),
              IsEmpty())
      << "a present empty filter keeps nothing";
  EXPECT_THAT(g.edge_neighbor_pairs(n0, Direction::Both, EdgeTypeFilter(likes)).value(),
              ElementsAre(std::pair(e1, n2), std::pair(e4, n1)));
  EXPECT_THAT(g.edges_between(n0, n1, Direction::Outgoing, EdgeTypeFilter(likes)).value(), ElementsAre(e4));
  int calls = 0;
  ASSERT_TRUE(
      g.for_each_neighbor(n0, Direction::Both, EdgeTypeFilter(std::span<const uint32_t>()), [&](NodeId) {
         ++calls;
       }).has_value());
  EXPECT_EQ(calls, 0);
  // An unknown type name matches nothing, without an error or a new name.
  EXPECT_THAT(g.neighbor_ids_by_type_name(n0, Direction::Both, "NEVER").value(), IsEmpty());
  EXPECT_THAT(g.edge_ids_by_type_name(n0, Direction::Both, "NEVER").value(), IsEmpty());
  EXPECT_THAT(g.adjacent_edges(n0, Direction::Both, "NEVER").value(), IsEmpty());
  EXPECT_EQ(g.interner().lookup("NEVER"), std::nullopt);
}

TYPED_TEST(GraphAccessContract, AdjacencyOfAMissingNodeIsAnError) {
  GraphAccess& g = this->g;
  // Even where the type name is unknown too.
  EXPECT_TRUE(node_not_found(g.neighbor_ids_by_type_name(gone, Direction::Both, "NEVER"), gone));
  EXPECT_TRUE(node_not_found(g.edge_ids_by_type_name(gone, Direction::Both, std::nullopt), gone));
  EXPECT_TRUE(node_not_found(g.adjacent_edges(gone, Direction::Outgoing, "KNOWS"), gone));
  EXPECT_TRUE(node_not_found(g.neighbor_ids(gone, Direction::Both, {}), gone));
  EXPECT_TRUE(node_not_found(g.edge_neighbor_pairs(gone, Direction::Incoming, {}), gone));
  EXPECT_TRUE(node_not_found(g.edges_between(gone, n0, Direction::Both, {}), gone));
  int calls = 0;
  EXPECT_TRUE(node_not_found(g.for_each_neighbor(gone, Direction::Both, {}, [&](NodeId) { ++calls; }), gone));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(node_not_found(g.degree(gone, Direction::Both), gone));
  // The batch expansion skips missing nodes instead.
  graph::IdSet<NodeId> out;
  const NodeId ids[] = {gone, n3, NodeId{1000}, n2};
  g.expand_batch(ids, Direction::Both, {}, out);
  EXPECT_THAT(out, UnorderedElementsAre(n0));
}

// --- Properties

TYPED_TEST(GraphAccessContract, PropertyReads) {
  GraphAccess& g = this->g;
  EXPECT_EQ(g.node_property(n0, "age").value(), PropertyValue(int64_t{30}));
  EXPECT_EQ(g.node_property(n0, "never").value(), std::nullopt);
  EXPECT_EQ(g.node_property_by_key_id(n0, this->id_of("name")).value(), PropertyValue("a"));
  EXPECT_TRUE(node_not_found(g.node_property(gone, "age"), gone));
  EXPECT_TRUE(node_not_found(g.node_property_by_key_id(gone, this->id_of("age")), gone));
  EXPECT_EQ(g.edge_property(e0, "w").value(), PropertyValue(int64_t{1}));
  EXPECT_EQ(g.edge_property(e1, "never").value(), std::nullopt) << "a relationship without properties";
  EXPECT_EQ(g.edge_property(e0, "never").value(), std::nullopt);
  EXPECT_TRUE(edge_not_found(g.edge_property(e_gone, "w"), e_gone));
}

TYPED_TEST(GraphAccessContract, BatchReadsClearRowsOfMissingNodes) {
  GraphAccess& g = this->g;
  const NodeId ids[] = {n0, gone, n2, n2};
  const uint32_t keys[] = {this->id_of("age"), this->id_of("v"), this->id_of("s")};
  std::vector<std::optional<PropertyValue>> out(12, PropertyValue("stale"));
  g.node_properties_batch(ids, keys, out);
  const std::optional<PropertyValue> none;
  EXPECT_THAT(out, ElementsAre(PropertyValue(int64_t{30}), none, PropertyValue("x"),  //
                               none, none, none,                                      //
                               none, PropertyValue(10.5), none,                       //
                               none, PropertyValue(10.5), none));

  std::vector<int64_t> values(12, -1);
  std::vector<uint8_t> present(12, 9);
  g.node_int_properties_batch(ids, keys, values, present);
  EXPECT_THAT(present, ElementsAre(1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0))
      << "strings and floats are not integers; a missing node has none";
  EXPECT_EQ(values[0], 30);
}

// The lists a block reader visits are the ones the batch read decodes: the
// same values (n0 as of the snapshot where it changed later), null for a
// missing node, each index once and in order.
TYPED_TEST(GraphAccessContract, VisitedPropertyListsAreTheBatchReadsLists) {
  GraphAccess& g = this->g;
  const NodeId ids[] = {n0, gone, n2, n4, n0};
  const uint32_t keys[] = {this->id_of("age"), this->id_of("v"), this->id_of("name")};
  std::vector<std::optional<PropertyValue>> expected(15);
  g.node_properties_batch(ids, keys, expected);
  std::vector<size_t> seen;
  std::vector<std::optional<PropertyValue>> visited(15, PropertyValue("stale"));
  g.visit_node_properties(ids, [&](size_t i, const CompactProps* props) {
    seen.push_back(i);
    EXPECT_EQ(props == nullptr, ids[i] == gone);
    if (props != nullptr)
      props->get_many(keys, std::span(visited).subspan(i * 3, 3));
    else
      for (size_t j = 0; j < 3; ++j) visited[i * 3 + j].reset();
  });
  EXPECT_THAT(seen, ElementsAre(0, 1, 2, 3, 4));
  EXPECT_EQ(visited, expected);
}

// Texts compared in place: a String equal or not, anything else (absent,
// a number, a missing node) left to the caller. n0 is changed after the
// snapshot of one read transaction, so its text is read as of it there.
TYPED_TEST(GraphAccessContract, TextMatchesComparesStoredTexts) {
  GraphAccess& g = this->g;
  using M = GraphAccess::TextMatch;
  const NodeId ids[] = {n0, n4, n1, gone, n4};
  std::vector<M> out(5, M::Equal);
  g.node_text_matches(ids, this->id_of("v"), "t", out);
  EXPECT_THAT(out, ElementsAre(M::Other, M::Equal, M::Other, M::Other, M::Equal));
  g.node_text_matches(ids, this->id_of("v"), "tt", out);
  EXPECT_THAT(out, ElementsAre(M::Other, M::Differs, M::Other, M::Other, M::Differs));
  g.node_text_matches(std::span(ids).first(1), this->id_of("name"), "a", out);
  EXPECT_EQ(out[0], M::Equal);
  g.node_text_matches(std::span(ids).first(1), GraphAccess::kNoKey, "a", out);
  EXPECT_EQ(out[0], M::Other);
}

// --- Indexes, constraints, statistics

TYPED_TEST(GraphAccessContract, IndexReads) {
  GraphAccess& g = this->g;
  EXPECT_THAT(g.node_index_lookup("P", "v", int64_t{10}).value(), ElementsAre(n1));
  EXPECT_THAT(g.node_index_lookup("P", "v", 10.0).value(), ElementsAre(n1)) << "10 and 10.0 are one key";
  EXPECT_THAT(g.node_index_lookup("P", "v", int64_t{12}).value(), IsEmpty());
  EXPECT_EQ(g.node_index_lookup("P", "age", int64_t{30}), std::nullopt) << "no index: absent, not empty";
  EXPECT_EQ(g.node_index_lookup("Nobody", "v", int64_t{10}), std::nullopt);
  // Key order: numbers by value, then texts.
  EXPECT_THAT(
      g.node_index_range("P", "v", RangeBound::excluded(IndexKey(int64_t{10})), RangeBound::unbounded())
          .value(),
      ElementsAre(n2, n3, n4));
  EXPECT_THAT(
      g.node_index_range("P", "v", RangeBound::unbounded(), RangeBound::included(IndexKey(int64_t{11})))
          .value(),
      ElementsAre(n1, n2, n3));
  EXPECT_EQ(g.node_index_range("P", "age", RangeBound::unbounded(), RangeBound::unbounded()), std::nullopt);
  EXPECT_THAT(g.edge_index_lookup("KNOWS", "w", int64_t{2}).value(), ElementsAre(e3));
  EXPECT_EQ(g.edge_index_lookup("LIKES", "w", int64_t{2}), std::nullopt);
  // A unique constraint answers lookups like an index.
  EXPECT_THAT(g.node_index_lookup("Q", "name", "a").value(), ElementsAre(n0));
}

TYPED_TEST(GraphAccessContract, ReferenceGetters) {
  GraphAccess& g = this->g;
  ASSERT_EQ(g.node_indexes()->size(), 1u);
  EXPECT_EQ(g.node_indexes()->front().name, "p_v");
  ASSERT_EQ(g.edge_indexes()->size(), 1u);
  EXPECT_EQ(g.edge_indexes()->front().name, "knows_w");
  EXPECT_EQ(g.constraints()->list().size(), 1u);
  ASSERT_NE(g.statistics(), nullptr);
  EXPECT_EQ(g.interner().name_of(this->id_of("LIKES")), "LIKES");
}

// --- Refusals of the read-only handles

TYPED_TEST(GraphAccessContract, ReadOnlyHandlesRefuseChanges) {
  if constexpr (!TypeParam::kReadOnly) {
    GTEST_SKIP() << "a writing handle";
  } else {
    GraphAccess& g = this->g;
    const auto refused = [](const auto& result) {
      return !result.has_value() && result.error().template is<StorageError::ReadOnlyTransaction>();
    };
    const std::vector<std::string_view> labels{"New"};
    EXPECT_TRUE(refused(g.create_node(labels, props({{"k", int64_t{1}}}))));
    EXPECT_TRUE(refused(g.create_edge(n0, n1, "NEW", {})));
    EXPECT_TRUE(refused(g.set_node_properties(n0, {})));
    EXPECT_TRUE(refused(g.delete_edge(e0)));
    EXPECT_TRUE(refused(g.detach_delete_node(n0)));
    EXPECT_TRUE(refused(g.remove_label(n0, "P")));
    EXPECT_TRUE(refused(g.create_index("i", "P", "age")));
    EXPECT_TRUE(refused(g.create_constraint("c", "P", "age", graph::ConstraintKind::Exists)));
    // Interning nothing: the id of a known name, kNoKey otherwise.
    EXPECT_EQ(g.intern_property_key("age").value(), this->id_of("age"));
    EXPECT_EQ(g.intern_property_key("brand_new").value(), GraphAccess::kNoKey);
    EXPECT_EQ(g.interner().lookup("brand_new"), std::nullopt);
    EXPECT_EQ(g.node_count(), 5u);
    EXPECT_EQ(g.degree(n0, Direction::Both).value(), 6u);
  }
}

}  // namespace
}  // namespace core::tx::tests::graph_access_contract_test
