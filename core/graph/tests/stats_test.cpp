/*
 * Checks the statistics the store gathers about labels, properties and relationship types, and its
 * report of memory use. Tests build a small graph, run an analysis through the fixture and compare
 * the published figures with hand-computed ones. Further cases cover a second analysis limited to
 * some labels, results still held by a reader, and the choice of histogram bounds. The memory test
 * compares an empty store with a filled one, mostly by lower bounds.
 */
#include <cmath>
#include <limits>

#include "core/graph/tests/store_test_support.h"

namespace core::graph::tests::stats_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::props;

class Stats : public testing_support::StoreFixture {
 protected:
  // An empty list analyzes every label. The reference is to the statistics the store holds now,
  // and the next analysis replaces them, so a test that needs the old figures afterwards must keep
  // the shared pointer instead.
  const GraphStats& analyze(std::vector<std::string_view> labels = {}) {
    store.analyze_statistics(labels);
    return *store.statistics();
  }
  // Nodes of label P, one per value (absent values make nodes without it).
  void values(std::string_view key, std::initializer_list<std::optional<PropertyValue>> vs) {
    for (const auto& v : vs) node({"P"}, v ? props({{std::string(key), *v}}) : PropertyMap());
  }
};

TEST_F(Stats, StoreWithoutLabels) {
  const NodeId a = node();
  const NodeId b = node();
  edge(a, b, "T");
  edge(a, a, "T");
  edge(b, a, "U", props({{"w", int64_t{1}}}));
  EXPECT_EQ(store.statistics(), nullptr);
  const GraphStats& s = analyze();
  EXPECT_THAT(s.labels, IsEmpty());
  EXPECT_THAT(s.properties, IsEmpty());
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.total_nodes, 2u);
  EXPECT_EQ(s.total_edges, 3u);
  // The figures are the relationships, their distinct starts and their distinct ends: both T
  // relationships start at a, and they end at b and a, giving 2, 1, 2.
  EXPECT_EQ(s.edge_types.at("T"), (EdgeTypeStats{2, 1, 2}));  // bare relationships count too
  EXPECT_EQ(s.edge_types.at("U"), (EdgeTypeStats{1, 1, 1}));
  EXPECT_TRUE(store.schema_dirty());  // a checkpoint writes them
}

TEST_F(Stats, LabelsAndDegrees) {
  const NodeId a = node({"P", "Q"});
  const NodeId b = node({"P"});
  node({"P"});
  edge(a, b);
  edge(a, a);  // a self-loop is an entry in each direction
  const GraphStats& s = analyze();
  EXPECT_EQ(s.labels.at("P").node_count, 3u);
  // Node a has two outgoing entries and one incoming, b has one incoming and the third node none:
  // 4 entries over 3 nodes. Q holds only a, hence 3.
  EXPECT_DOUBLE_EQ(s.labels.at("P").avg_degree, 4.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.labels.at("Q").avg_degree, 3.0);
}

TEST_F(Stats, LaterAnalysesKeepWhatTheyDoNotRedo) {
  const NodeId p = node({"Person"}, props({{"age", int64_t{1}}}));
  const NodeId c = node({"City"}, props({{"name", "x"}}));
  edge(p, c, "LIVES_IN");
  analyze();
  node({"Person"}, props({{"age", int64_t{2}}}));
  node({"City"});
  edge(p, c, "VISITED");
  // Only Person is redone here. City keeps its old count of 1 although it now has two nodes, the
  // names without nodes add no entry, and the store-wide node total is still refreshed to 4.
  const GraphStats& s = analyze({"Person", "Unknown", "Nobody"});
  EXPECT_EQ(s.version, 2u);
  EXPECT_EQ(s.labels.at("Person").node_count, 2u);
  EXPECT_EQ(s.labels.at("City").node_count, 1u);  // not redone
  EXPECT_EQ(s.properties.at("Person.age").non_null, 2u);
  EXPECT_EQ(s.properties.at("City.name").non_null, 1u);
  EXPECT_FALSE(s.edge_types.contains("VISITED"));  // relationship types only with every label
  EXPECT_TRUE(s.edge_types.contains("LIVES_IN"));
  EXPECT_FALSE(s.labels.contains("Unknown"));
  EXPECT_EQ(s.total_nodes, 4u);
  // A full analysis picks up VISITED beside LIVES_IN.
  EXPECT_EQ(analyze().edge_types.size(), 2u);
  EXPECT_EQ(store.statistics()->version, 3u);
}

TEST_F(Stats, StatisticsHandedOutNeverChange) {
  node({"P"});
  analyze();
  // Holding the pointer keeps the first result alive, and the second analysis must publish a new
  // object rather than alter this one.
  const std::shared_ptr<const GraphStats> before = store.statistics();
  node({"P"});
  analyze();
  EXPECT_EQ(before->labels.at("P").node_count, 1u);
  EXPECT_EQ(store.statistics()->labels.at("P").node_count, 2u);
}

TEST_F(Stats, PropertyValues) {
  values("age", {int64_t{30}, PropertyValue(nullptr), int64_t{30}});
  values("mixed", {int64_t{1}, 1.0});
  values("nan", {std::nan(""), -std::nan(""), 0.0, -0.0});
  values("kinds", {"b", true, int64_t{5}, PropertyList{}, PropertyList{}, PropertyList{int64_t{1}}});
  values("nulls", {PropertyValue(nullptr)});
  const GraphStats& s = analyze();
  // The calls above make 3 + 2 + 4 + 6 + 1 nodes, as an absent or null value still makes a node.
  EXPECT_EQ(s.labels.at("P").node_count, 16u);

  const PropertyStats& age = s.properties.at("P.age");
  // The null is left out of the count, and the two equal values make one distinct value.
  EXPECT_EQ(age.non_null, 2u);
  EXPECT_EQ(age.distinct, 1u);
  EXPECT_EQ(age.min, IndexKey(30));
  EXPECT_EQ(age.max, IndexKey(30));
  ASSERT_TRUE(age.histogram);
  EXPECT_THAT(age.histogram->bounds, ElementsAre(IndexKey(30), IndexKey(30)));
  // Depth is the number of keys per bound: two keys over two bounds. Repeated keys are kept, so 30
  // is a bound twice.
  EXPECT_EQ(age.histogram->depth, 1.0);
  EXPECT_EQ(age.histogram->distinct, 1u);

  // Different values whose index keys are equal.
  const PropertyStats& mixed = s.properties.at("P.mixed");
  // Distinct counts go by value, so integer 1 and float 1.0 are two, though as index keys they
  // compare equal.
  EXPECT_EQ(mixed.distinct, 2u);
  EXPECT_TRUE(IndexKey::cmp(*mixed.min, *mixed.max) == 0);

  // Every NaN is one value; the two zeros are two.
  EXPECT_EQ(s.properties.at("P.nan").distinct, 3u);

  // Mixed kinds sort by the index-key order: Bool, numbers, texts; values
  // without a key count but take no part in the order.
  const PropertyStats& kinds = s.properties.at("P.kinds");
  EXPECT_EQ(kinds.non_null, 6u);
  // The two empty lists count once, beside the list holding 1, the text, the bool and the number.
  // Lists have no index key, so only three keys reach the histogram.
  EXPECT_EQ(kinds.distinct, 5u);
  EXPECT_EQ(kinds.min, IndexKey(true));
  EXPECT_EQ(kinds.max, IndexKey("b"));
  EXPECT_THAT(kinds.histogram->bounds, ElementsAre(IndexKey(true), IndexKey(5), IndexKey("b")));

  const PropertyStats& nulls = s.properties.at("P.nulls");
  // A property that is null everywhere still gets an entry, with every field at its default.
  EXPECT_EQ(nulls, PropertyStats{});
}

TEST_F(Stats, HistogramBounds) {
  // Values go in from high to low, so the bounds come out right only if the keys are sorted first.
  for (int64_t i = 100; i >= 1; --i) node({"P"}, props({{"v", i}}));
  node({"P"}, props({{"one", int64_t{7}}}));
  const GraphStats& s = analyze();
  const Histogram& h = *s.properties.at("P.v").histogram;
  ASSERT_EQ(h.bounds.size(), 64u);
  // 100 keys over 64 bounds. The last bound sits at position 64 * 1.5625 - 1 = 99, which is the
  // largest key.
  EXPECT_EQ(h.depth, 1.5625);
  EXPECT_EQ(h.bounds.front(), IndexKey(1));  // position floor(1.5625) - 1
  EXPECT_EQ(h.bounds[1], IndexKey(3));       // floor(3.125) - 1
  EXPECT_EQ(h.bounds.back(), IndexKey(100));
  EXPECT_EQ(h.distinct, 100u);
  const PropertyStats& one = s.properties.at("P.one");
  EXPECT_EQ(one.min, IndexKey(7));
  EXPECT_EQ(one.max, IndexKey(7));
  // A single key gives a minimum and maximum but no histogram.
  EXPECT_FALSE(one.histogram);

  // Few keys: every key is a bound.
  std::vector<IndexKey> keys;
  for (int64_t i = 0; i < 64; ++i) keys.emplace_back(i);
  EXPECT_EQ(build_histogram(keys, 64)->bounds, keys);
  EXPECT_EQ(build_histogram(std::span(keys).first(1), 1), std::nullopt);
}

// --- Memory report

TEST_F(Stats, MemoryReport) {
  const auto names = [](const std::array<MemoryFigure, 12>& r) {
    std::vector<std::string_view> out;
    for (const MemoryFigure& f : r) out.push_back(f.name);
    return out;
  };
  // The order of the names matters as well, because the checks below pick figures by position.
  const auto empty = store.memory_report();
  EXPECT_THAT(names(empty),
              ElementsAre("nodes_inline", "nodes_heap_props", "edges_inline", "edges_heap_props", "propless",
                          "adj_out", "adj_in", "label_index", "edge_type_index", "node_prop_indexes",
                          "edge_prop_indexes", "estimated_memory"));
  // Empty tables allocate nothing.
  for (const MemoryFigure& f : empty) EXPECT_EQ(f.bytes, 0u) << f.name;

  std::vector<NodeId> ids;
  // Three labels and a 40-character text are meant to need heap space, so that the second figure
  // is not zero.
  for (int i = 0; i < 100; ++i)
    ids.push_back(node({"P", "Q", "R"}, props({{"k", int64_t{i}}, {"s", std::string(40, 'x')}})));
  // A chain of 99 relationships: the 50 with even i carry a property and the 49 with odd i are
  // bare, which fills both edge tables.
  for (int i = 0; i + 1 < 100; ++i)
    edge(ids[i], ids[i + 1], "T", i % 2 == 0 ? props({{"w", int64_t{i}}}) : PropertyMap());
  ASSERT_TRUE(store.create_index("by_k", "P", "k").has_value());
  ASSERT_TRUE(store.create_edge_index("by_w", "T", "w").has_value());
  // Lists built by writes are counted as packed ones are.
  EXPECT_GT(store.memory_report()[5].bytes, 0u);
  // Packs the lists, so the adjacency figures are checked in this form too.
  store.compact_adjacency();
  const auto r = store.memory_report();
  EXPECT_GE(r[0].bytes, 100 * sizeof(std::pair<const NodeId, NodeRecord>));
  EXPECT_GE(r[1].bytes, 100 * (40 + 3 * sizeof(uint32_t)));  // properties, and labels past two
  EXPECT_GE(r[2].bytes, 50 * sizeof(std::pair<const EdgeId, EdgeRecord>));
  EXPECT_EQ(r[3].bytes, 0u) << "one small entry stays inside the record";
  EXPECT_GE(r[4].bytes, 49 * sizeof(std::pair<const EdgeId, BareEdgeRecord>));
  EXPECT_GT(r[5].bytes, 0u);
  EXPECT_GT(r[6].bytes, 0u);
  // Members are bits: at least one per member.
  EXPECT_GE(r[7].bytes, 3 * 100 / 8);
  // All 99 relationships share type T, so one bit each comes to at least 12 whole bytes.
  EXPECT_GE(r[8].bytes, 99 / 8);
  EXPECT_GT(r[9].bytes, 0u);
  EXPECT_GT(r[10].bytes, 0u);
  EXPECT_EQ(r[11].bytes, store.memory_estimate());
}

}  // namespace
}  // namespace core::graph::tests::stats_test
