/*
 * Provides a repeatable random graph and a content comparison that names each difference in a
 * string. The builder creates nodes, then relationships, then indexes and constraints, and only
 * then changes and deletes, because each stage draws on ids or data from the one before. The
 * comparison first brings unordered tables into sorted maps and vectors through the helpers in
 * detail, so plain equality ignores layout. Neither part asserts anything; the calling test
 * decides what a difference means.
 */
#pragma once

// Graphs for the database tests: a random graph built through the store's
// own changing operations, and a comparison of two stores by what they hold
// (not by how: a relationship that lost its properties may sit in either
// table, and adjacency lists may list their entries in another order).

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "core/graph/store.h"
#include "core/storage/file_limits.h"

namespace core::storage::testing {

// A property map of one entry.
inline PropertyMap one_property(std::string key, PropertyValue value) {
  PropertyMap m;
  m.set(std::move(key), std::move(value));
  return m;
}

// A few thousand entities with labels, properties of several kinds, bare
// and property-carrying relationships, self-loops, deletions, property and
// label changes, and indexes of every kind; held to the limits of a database
// file.
inline graph::GraphStore random_graph(uint64_t seed, int nodes = 1500, int edges = 3000) {
  // One generator feeds every draw in sequence, so adding, removing or reordering a pick changes
  // everything built after it for the same seed.
  std::mt19937_64 rng(seed);
  // Yields 0 to n - 1 and needs n above zero. Since endpoints are picked from ids, asking for
  // relationships requires at least one node.
  auto pick = [&](uint64_t n) { return rng() % n; };
  const std::vector<std::string_view> labels = {"Person", "City", "Movie", "a-label-longer-than-eight"};
  const std::vector<std::string_view> types = {"KNOWS", "LIVES_IN", "ACTED_IN"};
  graph::GraphStore g;
  hold_to_file_limits(g);
  std::vector<NodeId> ids;
  for (int i = 0; i < nodes; ++i) {
    std::vector<std::string_view> ls;
    for (const auto l : labels)
      if (pick(3) == 0) ls.push_back(l);
    PropertyMap p;
    // Only 500 names are possible, so with the default 1500 nodes many share one and an index key
    // can hold several ids.
    if (pick(4) != 0) p.set("name", fmt::format("n{}", pick(500)));
    if (pick(2) == 0) p.set("age", static_cast<int64_t>(pick(100)));
    if (pick(5) == 0) p.set("score", static_cast<double>(pick(1000)) / 7.0);
    if (pick(9) == 0) p.set("flag", pick(2) == 0);
    if (pick(13) == 0) p.set("long text property", std::string(200 + pick(300), 'x'));
    ids.push_back(*g.create_node(ls, std::move(p)));
  }
  for (int i = 0; i < edges; ++i) {
    const NodeId a = ids[pick(ids.size())];
    // One time in twenty the source is reused as target, which guarantees a supply of self-loops
    // that chance alone would make rare.
    const NodeId b = pick(20) == 0 ? a : ids[pick(ids.size())];
    PropertyMap p;
    if (pick(2) == 0) p.set("since", static_cast<int64_t>(1990 + pick(30)));
    if (pick(7) == 0) p.set("w", static_cast<double>(pick(100)) / 3.0);
    static_cast<void>(g.create_edge(a, b, types[pick(types.size())], std::move(p)));
  }
  static_cast<void>(g.create_index("person_name", "Person", "name"));
  static_cast<void>(g.create_index("city_age", "City", "age"));
  static_cast<void>(g.create_edge_index("knows_since", "KNOWS", "since"));
  static_cast<void>(g.create_edge_index("lives_in", "LIVES_IN", std::nullopt));
  // No node here gets a zip property or the label Ghost, so the existing data cannot violate
  // either constraint.
  static_cast<void>(g.create_constraint("city_named", "City", "zip", graph::ConstraintKind::Unique));
  static_cast<void>(g.create_constraint("ghost_has_name", "Ghost", "name", graph::ConstraintKind::Exists));
  // Odd seeds gather statistics and even seeds skip this call, so running both kinds covers both
  // paths.
  if (seed % 2 == 1) g.analyze_statistics({});
  // Changes after the first build, so the tables hold owned adjacency lists
  // and relationships that lost their properties.
  for (int i = 0; i < nodes / 10; ++i) {
    // Deleted nodes stay in ids, so a later round may pick one that is gone. The results are
    // discarded, and the loop goes on whatever the store answers.
    const NodeId n = ids[pick(ids.size())];
    switch (pick(4)) {
      case 0:
        static_cast<void>(g.detach_delete_node(n));
        break;
      case 1:
        static_cast<void>(g.set_node_properties(n, one_property("name", "renamed")));
        break;
      case 2:
        static_cast<void>(g.add_label(n, "Movie"));
        break;
      default:
        static_cast<void>(g.remove_label(n, "Person"));
        break;
    }
  }
  // The list is a copy taken up front, because the loop below deletes relationships while walking
  // it.
  const std::vector<EdgeId> all = g.all_edge_ids();
  for (size_t i = 0; i < all.size(); i += 17) {
    // The step of 17 is odd, so the parity alternates: index 0 is deleted, 17 loses its
    // properties, 34 is deleted, and so on.
    if (i % 2 == 0)
      static_cast<void>(g.delete_edge(all[i]));
    else
      static_cast<void>(g.set_edge_properties(all[i], PropertyMap()));
  }
  return g;
}

namespace detail {

using EdgeTuple = std::tuple<uint64_t, uint64_t, uint64_t, uint32_t, std::vector<uint8_t>, uint16_t>;

// Merges both relationship tables into one map ordered by id. Bare relationships get empty bytes
// and a count of 0, so they compare equal to an entry of the other table that holds no property
// bytes.
inline std::map<uint64_t, EdgeTuple> edges_of(const graph::GraphStore& g) {
  std::map<uint64_t, EdgeTuple> out;
  for (const auto& [id, e] : g.edges())
    out[id.value] = {id.value,
                     e.source().value,
                     e.target().value,
                     e.edge_type,
                     std::vector<uint8_t>(e.properties.bytes().begin(), e.properties.bytes().end()),
                     e.properties.count()};
  for (const auto& [id, e] : g.bare_edges())
    out[id.value] = {id.value, e.source.value, e.target.value, e.edge_type, {}, 0};
  return out;
}

inline std::vector<graph::AdjacencyEntry> sorted_slice(const graph::Adjacency& adj, NodeId n) {
  const auto s = adj.slice(n);
  std::vector<graph::AdjacencyEntry> v(s.begin(), s.end());
  // Comparing all three fields leaves no order to chance, so two lists with the same entries sort
  // into the same sequence.
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
    return std::tie(x.edge, x.neighbor, x.edge_type) < std::tie(y.edge, y.neighbor, y.edge_type);
  });
  return v;
}

template <typename Sets>
std::map<uint32_t, std::vector<uint64_t>> members_of(const Sets& sets) {
  std::map<uint32_t, std::vector<uint64_t>> out;
  for (const auto& [key, set] : sets) {
    // A label or type whose last member was removed may leave an empty set behind; skipping it
    // makes that store equal to one that never had the set.
    if (set.empty()) continue;
    auto& v = out[key];
    for (const auto id : set) v.push_back(id.value);
    std::sort(v.begin(), v.end());
  }
  return out;
}

template <typename Indexes>
std::map<std::string, std::vector<std::string>> index_entries(const Indexes& by_pair) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [pair, index] : by_pair) {
    // Creates the entry even when the index holds no keys, so an empty index still differs from an
    // absent one.
    auto& v = out[index.name];
    for (const auto& [key, ids] : index.entries.map()) {
      std::vector<uint64_t> sorted(ids.begin(), ids.end());
      std::sort(sorted.begin(), sorted.end());
      // Ids 9 and 4 under one key become the key's text followed by ":4,9". Only the ids are
      // sorted; the lines keep the order in which map() yields the keys.
      v.push_back(fmt::format("{}:{}", graph::debug_string(key), fmt::join(sorted, ",")));
    }
  }
  return out;
}

}  // namespace detail

// What differs between two stores; empty when they hold the same graph.
inline std::vector<std::string> store_differences(const graph::GraphStore& a, const graph::GraphStore& b) {
  std::vector<std::string> d;
  // Keeps the order in which the interner visits the names, so equal names in another order count
  // as a difference. Labels and types are compared further down as bare numbers, which mean the
  // same only if the interners agree.
  auto names = [](const graph::GraphStore& g) {
    std::vector<std::string> v;
    g.interner().for_each([&](uint32_t, std::string_view n) { v.emplace_back(n); });
    return v;
  };
  if (names(a) != names(b)) d.push_back("names differ");
  if (a.next_node_id() != b.next_node_id()) d.push_back("next node id differs");
  if (a.next_edge_id() != b.next_edge_id()) d.push_back("next edge id differs");
  // Together with the lookup of each node of a in b, equal counts rule out a node that exists only
  // in b.
  if (a.nodes().size() != b.nodes().size()) d.push_back("node counts differ");
  for (const auto& [id, n] : a.nodes()) {
    const auto it = b.nodes().find(id);
    if (it == b.nodes().end() || !(it->second == n)) d.push_back(fmt::format("node {} differs", id.value));
  }
  if (detail::edges_of(a) != detail::edges_of(b)) d.push_back("relationships differ");
  for (const auto& [id, n] : a.nodes()) {
    if (detail::sorted_slice(a.out_adjacency(), id) != detail::sorted_slice(b.out_adjacency(), id))
      d.push_back(fmt::format("outgoing adjacency of {} differs", id.value));
    if (detail::sorted_slice(a.in_adjacency(), id) != detail::sorted_slice(b.in_adjacency(), id))
      d.push_back(fmt::format("incoming adjacency of {} differs", id.value));
  }
  if (detail::members_of(a.label_sets()) != detail::members_of(b.label_sets()))
    d.push_back("label sets differ");
  if (detail::members_of(a.type_sets()) != detail::members_of(b.type_sets())) d.push_back("type sets differ");
  if (*a.node_indexes() != *b.node_indexes()) d.push_back("node index definitions differ");
  if (*a.edge_indexes() != *b.edge_indexes()) d.push_back("relationship index definitions differ");
  if (detail::index_entries(a.node_index_set().by_pair()) !=
      detail::index_entries(b.node_index_set().by_pair()))
    d.push_back("node index entries differ");
  if (detail::index_entries(a.edge_index_set().by_pair()) !=
      detail::index_entries(b.edge_index_set().by_pair()))
    d.push_back("relationship index entries differ");
  if (a.constraints()->list() != b.constraints()->list()) d.push_back("constraints differ");
  if (a.unique_entries().size() != b.unique_entries().size()) d.push_back("unique constraint entries differ");
  const auto sa = a.statistics();
  const auto sb = b.statistics();
  // Two absent statistics are equal and one absent is a difference. The values are dereferenced
  // only once the first test has shown that both or neither exist and sa is set.
  if ((sa == nullptr) != (sb == nullptr) || (sa && *sa != *sb)) d.push_back("statistics differ");
  // Demands exact equality, so the estimate must depend on what a store holds and not on the route
  // by which it got there.
  if (a.memory_estimate() != b.memory_estimate()) d.push_back("memory estimates differ");
  return d;
}

}  // namespace core::storage::testing
