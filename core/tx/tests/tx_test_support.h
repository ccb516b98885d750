/*
 * Turns graphs into text, so that a test can compare two views of a graph with a single string
 * comparison. dump() works through GraphAccess and so serves transactions, views and plain stores
 * alike. state() starts with the dump of a store and adds the structures behind it, which readers
 * cannot see. Both sort whatever has no meaningful order and keep the order where it matters.
 * TxFixture runs the transactions whose results are compared, and the small builders report an
 * error as a test failure without stopping the test.
 */
#pragma once

// Helpers shared by the transaction tests: canonical texts of what a handle
// sees and of a store's whole state, and a fixture with a manager.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/graph/invariants.h"
#include "core/graph/store.h"
#include "core/tx/tx_manager.h"

namespace core::tx {

// GoogleTest finds this through the argument's namespace, so it has to stay in core::tx. A stamp
// of 1234 and 56 prints as 1234.56.
inline void PrintTo(const HybridTimestamp& t, std::ostream* os) { *os << t.physical << "." << t.logical; }

}  // namespace core::tx

namespace core::tx::testing_support {

using graph::Direction;
using graph::GraphAccess;
using graph::GraphStore;

// The parameter type makes a plain literal such as i(1) a 64-bit integer value.
inline PropertyValue i(int64_t v) { return PropertyValue(v); }

inline PropertyMap props(std::initializer_list<PropertyMap::Entry> entries) {
  return PropertyMap(std::vector<PropertyMap::Entry>(entries));
}

// Sorts by the name of the key, so two property sets with the same content give the same text
// whatever order they are stored in.
inline std::string props_text(const Interner& names, const graph::CompactProps& p) {
  std::map<std::string, std::string> sorted;
  p.for_each(
      [&](uint32_t key, PropertyValue&& v) { sorted[std::string(names.name_of(key))] = debug_string(v); });
  return fmt::format("{{{}}}", fmt::join(sorted, ", "));
}

// Everything a handle answers about the graph, in one canonical text: the
// records, the counts and scans, the adjacency of every node, the members of
// every label, and the single and batch property reads (a disagreement
// between two ways of reading shows up as a line of its own).
inline std::string dump(const GraphAccess& g) {
  std::string out;
  const Interner& names = g.interner();
  std::vector<NodeId> nodes = g.all_node_ids();
  // The order in which a scan lists ids is not part of what is compared, so nodes and
  // relationships are sorted first.
  std::sort(nodes.begin(), nodes.end());
  std::vector<EdgeId> edges = g.all_edge_ids();
  std::sort(edges.begin(), edges.end());
  // Prints both the number listed and the count the graph keeps, so a difference between them
  // shows.
  out += fmt::format("nodes {} (count {}), edges {} (count {})\n", nodes.size(), g.node_count(), edges.size(),
                     g.edge_count());
  // Takes every interned id, used by a node or not, so that reads of absent values are compared as
  // well.
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; k < names.size(); ++k) keys.push_back(k);
  // One row for each node with one slot for each key. With 5 keys, key 3 of node 2 is at 2 * 5 + 3
  // = 13.
  std::vector<std::optional<PropertyValue>> batch(nodes.size() * keys.size());
  g.node_properties_batch(nodes, keys, batch);
  for (size_t i = 0; i < nodes.size(); ++i) {
    const NodeId id = nodes[i];
    auto rec = g.get_node(id);
    // An id that is listed but cannot be read becomes a line of its own instead of ending the
    // dump.
    if (!rec) {
      out += fmt::format("node {}: listed but {}\n", id.value, rec.error().message());
      continue;
    }
    std::vector<std::string> labels;
    for (uint32_t l : (*rec)->labels) {
      labels.emplace_back(names.name_of(l));
      if (!g.node_has_label(id, l)) out += fmt::format("node {}: node_has_label({}) is false\n", id.value, l);
    }
    // In the record's order: readers must show the labels as they stood.
    out += fmt::format("node {} {} {}\n", id.value, labels, props_text(names, (*rec)->properties));
    for (size_t j = 0; j < keys.size(); ++j) {
      auto single = g.node_property_by_key_id(id, keys[j]);
      // The record is the measure for the other two reads. A single read can fail as a whole or
      // succeed with no value, so the check below looks at both levels.
      const std::optional<PropertyValue> stored = (*rec)->properties.get(keys[j]);
      if (!single || *single != stored || batch[i * keys.size() + j] != stored)
        out += fmt::format("node {}: reads of key {} disagree\n", id.value, keys[j]);
    }
    auto adjacent = g.adjacent_edges(id, Direction::Both, std::nullopt);
    if (!adjacent) {
      out += fmt::format("node {}: adjacency {}\n", id.value, adjacent.error().message());
      continue;
    }
    std::vector<std::string> lines;
    for (const graph::AdjacentEdge& e : *adjacent)
      lines.push_back(
          fmt::format("{}:{}->{}:{}", e.edge.value, e.start.value, e.end.value, names.name_of(e.edge_type)));
    // In list order: readers and rollbacks must keep each list's order.
    out += fmt::format("  adjacency {}\n", lines);
    // All three ways of asking must agree on the number, which includes counting a relationship
    // from a node to itself in the same way.
    auto degree = g.degree(id, Direction::Both);
    auto neighbors = g.neighbor_ids(id, Direction::Both, {});
    if (!degree || *degree != adjacent->size() || !neighbors || neighbors->size() != adjacent->size())
      out += fmt::format("node {}: degree and neighbours disagree with the adjacency\n", id.value);
  }
  for (const EdgeId id : edges) {
    auto rec = g.get_edge(id);
    if (!rec) {
      out += fmt::format("edge {}: listed but {}\n", id.value, rec.error().message());
      continue;
    }
    out += fmt::format("edge {} {}->{} {} {}\n", id.value, (*rec)->source.value, (*rec)->target.value,
                       names.name_of((*rec)->edge_type), props_text(names, (*rec)->properties));
  }
  // Index reads must agree with the records the handle shows, for every
  // value they hold and over the whole range; only disagreements are
  // written, so that the text does not depend on which indexes exist
  // (readers see index definitions change at once: they are no data).
  const auto node_keys = [&](uint32_t label, uint32_t key) {
    std::map<graph::IndexKey, std::set<uint64_t>, graph::IndexKeyLess> by_value;
    for (const NodeId id : nodes) {
      auto rec = g.get_node(id);
      if (!rec || !(*rec)->has_label(label)) continue;
      if (auto v = (*rec)->properties.get(key))
        if (auto k = graph::IndexKey::from_value(*v)) by_value[*k].insert(id.value);
    }
    return by_value;
  };
  // Looks up each value that the records hold and compares the ids. An entry left behind under a
  // value no record has any more is not asked for here; for node indexes the range read below
  // finds it.
  const auto check_lookups = [&](std::string_view what, uint32_t label, uint32_t key) {
    const auto by_value = node_keys(label, key);
    for (const auto& [value, expected] : by_value) {
      auto ids = g.node_index_lookup(names.name_of(label), names.name_of(key), value);
      // Stays empty if the lookup fails. The expected set has at least one id, so a failure shows
      // up as a disagreement.
      std::set<uint64_t> got;
      if (ids)
        for (NodeId n : *ids) got.insert(n.value);
      if (got != expected)
        out += fmt::format("{}: lookup of {} gives {}, the records {}\n", what, graph::debug_string(value),
                           got, expected);
    }
  };
  for (const graph::NodeIndexDef& def : *g.node_indexes()) {
    check_lookups(fmt::format("index {}", def.name), def.label, def.key);
    const auto by_value = node_keys(def.label, def.key);
    std::vector<uint64_t> expected;
    for (const auto& [value, ids] : by_value) expected.insert(expected.end(), ids.begin(), ids.end());
    auto all = g.node_index_range(names.name_of(def.label), names.name_of(def.key),
                                  graph::RangeBound::unbounded(), graph::RangeBound::unbounded());
    // A vector and not a set, so that an id the range gives twice shows as a difference.
    std::vector<uint64_t> got;
    std::optional<graph::IndexKey> previous;
    if (all) {
      for (NodeId n : *all) {
        got.push_back(n.value);
        auto v = g.node_property_by_key_id(n, def.key);
        // The read may fail or find no value, and either way there is no key to compare.
        std::optional<graph::IndexKey> k = v && *v ? graph::IndexKey::from_value(**v) : std::nullopt;
        // Equal neighbours are fine, since several nodes can share a value. Only a step down is an
        // error.
        if (k && previous && graph::IndexKey::cmp(*previous, *k) > 0)
          out += fmt::format("index {}: range out of key order at node {}\n", def.name, n.value);
        if (k) previous = std::move(k);
      }
    }
    // Comes after the order check, because sorting by id loses the key order the range was read
    // in.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (got != expected)
      out += fmt::format("index {}: range gives {}, the records {}\n", def.name, got, expected);
  }
  for (const graph::Constraint& c : g.constraints()->list())
    if (c.kind == graph::ConstraintKind::Unique)
      check_lookups(fmt::format("unique {}", c.name), c.label, c.key);
  for (const graph::EdgeIndexDef& def : *g.edge_indexes()) {
    // An index on the type alone has no values to look up.
    if (!def.key) continue;
    std::map<graph::IndexKey, std::set<uint64_t>, graph::IndexKeyLess> by_value;
    for (const EdgeId id : edges) {
      auto rec = g.get_edge(id);
      if (!rec || (*rec)->edge_type != def.rel_type) continue;
      if (auto v = (*rec)->properties.get(*def.key))
        if (auto k = graph::IndexKey::from_value(*v)) by_value[*k].insert(id.value);
    }
    // The same comparison as for nodes, with the type of the relationship in place of the label.
    for (const auto& [value, expected] : by_value) {
      auto ids = g.edge_index_lookup(names.name_of(def.rel_type), names.name_of(*def.key), value);
      std::set<uint64_t> got;
      if (ids)
        for (EdgeId e : *ids) got.insert(e.value);
      if (got != expected)
        out += fmt::format("edge index {}: lookup of {} gives {}, the records {}\n", def.name,
                           graph::debug_string(value), got, expected);
    }
  }
  // The kept totals of every type agree with the records listed (only
  // disagreements are written).
  std::map<uint32_t, uint64_t> by_type;
  for (const EdgeId id : edges)
    if (auto rec = g.get_edge(id)) ++by_type[(*rec)->edge_type];
  // Goes over all names, including labels and property keys. by_type gives 0 for a name that is no
  // type in use, so the kept total must be 0 there as well.
  names.for_each([&](uint32_t id, std::string_view name) {
    const uint64_t total = g.edge_count_by_type(name);
    if (total != by_type[id])
      out += fmt::format("type {}: a total of {}, {} listed\n", name, total, by_type[id]);
  });
  names.for_each([&](uint32_t, std::string_view name) {
    std::vector<NodeId> members = g.nodes_by_label(name);
    // Names without members are left out, so a name interned by a later or rolled-back transaction
    // does not change the text.
    if (members.empty()) return;
    std::sort(members.begin(), members.end());
    std::vector<uint64_t> raw;
    for (NodeId n : members) raw.push_back(n.value);
    out += fmt::format("label {} {}\n", name, raw);
  });
  return out;
}

// The store's whole state, derived structures included, for comparing a
// store before a transaction with the same store after its rollback.
inline std::string state(const GraphStore& s) {
  std::string out = dump(s);
  const auto sorted_ids = [](const auto& set) {
    std::vector<uint64_t> ids;
    for (auto id : set) ids.push_back(id.value);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The lines go through a sorted set, so the order in which the store walks its label and type
  // sets does not matter.
  std::set<std::string> sets;
  for (const auto& [label, members] : s.label_sets())
    sets.insert(fmt::format("label set {} {}", label, sorted_ids(members)));
  for (const auto& [type, members] : s.type_sets())
    sets.insert(fmt::format("type set {} {}", type, sorted_ids(members)));
  for (const std::string& line : sets) out += line + "\n";
  // Prints the ids under each key in sorted order, then the count the entries keep themselves, so
  // a count that has drifted from the ids shows too.
  const auto entries_text = [](const graph::IndexEntries& entries) {
    std::vector<std::string> keys;
    for (const auto& [key, ids] : entries.map()) {
      std::vector<uint64_t> sorted(ids.begin(), ids.end());
      std::sort(sorted.begin(), sorted.end());
      keys.push_back(fmt::format("{}={}", graph::debug_string(key), sorted));
    }
    return fmt::format("{} ({} ids)", keys, entries.id_count());
  };
  std::set<std::string> indexes;
  for (const auto& [pair, index] : s.node_index_set().by_pair())
    indexes.insert(fmt::format("node index {} {}/{} {}", index.name, pair.first, pair.second,
                               entries_text(index.entries)));
  for (const auto& [pair, index] : s.edge_index_set().by_pair())
    indexes.insert(fmt::format("edge index {} {}/{} {}", index.name, pair.first, pair.second,
                               entries_text(index.entries)));
  for (const auto& [type, name] : s.edge_index_set().type_only())
    indexes.insert(fmt::format("type index {} {}", name, type));
  for (const auto& [pair, entries] : s.unique_entries())
    indexes.insert(fmt::format("unique {}/{} {}", pair.first, pair.second, entries_text(entries)));
  for (const std::string& line : indexes) out += line + "\n";
  // Constraints and definitions are written in list order, unlike the entries above. A rollback
  // that put a dropped one back in another place would therefore show.
  for (const graph::Constraint& c : s.constraints()->list())
    out +=
        fmt::format("constraint {} {}/{} {}\n", c.name, c.label, c.key, graph::constraint_kind_text(c.kind));
  for (const graph::NodeIndexDef& d : *s.node_indexes()) out += fmt::format("node index def {}\n", d.name);
  for (const graph::EdgeIndexDef& d : *s.edge_indexes()) out += fmt::format("edge index def {}\n", d.name);
  // Keeps relationships in bare_edges() apart from those in edges(), so the text tells which of
  // the two holds each one. A store without statistics prints 0 for their version.
  out += fmt::format("bare {} full {} memory {} stats {}\n", sorted_ids(s.bare_edges() | std::views::keys),
                     sorted_ids(s.edges() | std::views::keys), s.memory_estimate(),
                     s.statistics() ? s.statistics()->version : 0);
  // The counters for new ids are part of the state, so a rollback has to wind them back as well.
  out += fmt::format("next ids {} {}\n", s.next_node_id(), s.next_edge_id());
  return out;
}

// A manager with verbs; every verb expects success.
class TxFixture : public ::testing::Test {
 protected:
  // Runs fn in a write transaction and commits it.
  template <typename F>
  HybridTimestamp write(F&& fn) {
    WriteTx tx = manager->begin_write();
    fn(tx);
    return tx.commit();
  }
  // The snapshot is fixed at this call and held until the returned object is destroyed. In
  // dump(read()) that is the end of the full expression, so such a reader does not hold up later
  // pruning; one kept in a variable does.
  ReadTx read() {
    auto tx = manager->begin_read();
    EXPECT_TRUE(tx.has_value());
    return std::move(*tx);
  }
  // The live store's whole state (no transaction may be open).
  std::string live_state() {
    // Only the finished text leaves the callback, so nothing refers to the store once
    // inspect_store() returns.
    std::string out;
    manager->inspect_store([&](const GraphStore& s) { out = state(s); });
    return out;
  }
  // Gives the problems found in the live store, and an empty list means its structures agree with
  // each other.
  std::vector<std::string> live_problems() {
    std::vector<std::string> out;
    manager->inspect_store([&](const GraphStore& s) { out = graph::check_invariants(s); });
    return out;
  }
  std::string committed_dump() {
    ReadTx r = read();
    return dump(r);
  }

  // GoogleTest makes a new fixture for each test, so every test starts with its own manager over
  // an empty store.
  std::shared_ptr<TxManager> manager = std::make_shared<TxManager>(GraphStore());
};

// Works on a write transaction as well as on a plain store such as the graph of a copy. If the
// creation fails, the test is marked as failed and goes on with a default id.
inline NodeId node(GraphAccess& g, std::initializer_list<std::string_view> labels = {}, PropertyMap p = {}) {
  const std::vector<std::string_view> l(labels);
  auto id = g.create_node(l, std::move(p));
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  return id.value_or(NodeId{});
}

// Both ends must already exist in g. Tests that do not care about the type get T, and a failure is
// handled as in node().
inline EdgeId edge(GraphAccess& g, NodeId from, NodeId to, std::string_view type = "T", PropertyMap p = {}) {
  auto id = g.create_edge(from, to, type, std::move(p));
  EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().message());
  return id.value_or(EdgeId{});
}

// Takes a result of any value type and drops the value, for calls where only success matters.
template <typename R>
void ok(const StorageResult<R>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
}

}  // namespace core::tx::testing_support
