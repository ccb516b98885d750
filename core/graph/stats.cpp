/*
 * Computes a store's statistics: node count and average degree per label, value counts, extremes
 * and a histogram per label and key, and the numbers of distinct end nodes per relationship type.
 * compute_statistics starts from the previous figures, if there are any, and overwrites what it
 * analyses. analyze_label goes once over a label's nodes and gathers the values per key, which
 * property_stats then sorts and condenses with build_histogram. Distinct values are counted in a
 * hash set, so value_hash and same_value have to agree on which values are the same.
 */
#include "core/graph/stats.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>
#include <boost/unordered/unordered_flat_set.hpp>

#include "core/graph/store.h"
#include "core/str_hash.h"
#include "core/util/checked.h"
#include "core/util/overloaded.h"

namespace core::graph {

namespace {

// Value identity for the distinct count: the same kind and the same content,
// floats by their bits with every NaN alike. Two values are the same exactly
// when their diagnostic texts are, without rendering them. Stored values nest
// at most CompactProps::kMaxNesting deep, which bounds the recursion.
uint64_t double_bits(double d) { return std::isnan(d) ? 0x7ff8000000000000ull : std::bit_cast<uint64_t>(d); }
// 0.0f and -0.0f have different bits and count as two values. NaN compares unequal to itself, so
// without the one constant each NaN would add another distinct value.
uint64_t float_bits(float f) { return std::isnan(f) ? 0x7fc00000u : std::bit_cast<uint32_t>(f); }

// The running hash is mixed before the next value enters, so the result depends on order and the
// lists [1, 2] and [2, 1] are not tied to one hash.
uint64_t combine(uint64_t h, uint64_t v) { return id_hash(h ^ v); }

// Values that same_value calls equal must hash alike here, so a change to one function needs the
// matching change in the other. The kind is in the seed to keep true and the integer 1 apart: both
// mix in a 1, but from different seeds.
uint64_t value_hash(const PropertyValue& value) {
  const uint64_t seed = static_cast<uint64_t>(value.kind()) + 1;
  return std::visit(
      util::Overloaded{
          [&](std::monostate) { return seed; },
          [&](bool b) { return combine(seed, b ? 1 : 0); },
          [&](int64_t i) { return combine(seed, static_cast<uint64_t>(i)); },
          [&](double d) { return combine(seed, double_bits(d)); },
          [&](const std::string& s) { return combine(seed, fixed_str_hash(s)); },
          [&](const PropertyBytes& b) {
            return combine(
                seed, fixed_str_hash(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
          },
          [&](const PropertyList& l) {
            uint64_t h = combine(seed, l.size());
            for (const PropertyValue& v : l) h = combine(h, value_hash(v));
            return h;
          },
          [&](const PropertyMap& m) {
            // Entries are mixed in iteration order, the order in which same_value pairs them, so
            // two maps count as one value only when they also iterate alike.
            uint64_t h = combine(seed, m.size());
            for (const auto& [k, v] : m) h = combine(combine(h, fixed_str_hash(k)), value_hash(v));
            return h;
          },
          [&](DateTimeValue d) { return combine(seed, static_cast<uint64_t>(d.value)); },
          [&](DurationValue d) { return combine(seed, static_cast<uint64_t>(d.value)); },
          [&](Point2D p) {
            return combine(combine(combine(seed, double_bits(p.x)), double_bits(p.y)), p.srid);
          },
          [&](Point3D p) {
            return combine(
                combine(combine(combine(seed, double_bits(p.x)), double_bits(p.y)), double_bits(p.z)),
                p.srid);
          },
          [&](const PropertyVector& v) {
            uint64_t h = combine(seed, v.size());
            for (const float f : v) h = combine(h, float_bits(f));
            return h;
          },
      },
      value.storage());
}

bool same_value(const PropertyValue& a, const PropertyValue& b) {
  // With the kinds equal, each get_if below finds the alternative it asks for and may be
  // dereferenced.
  if (a.kind() != b.kind()) return false;
  return std::visit(
      util::Overloaded{
          [](std::monostate) { return true; },
          [&](bool x) { return x == *b.get_if<bool>(); },
          [&](int64_t x) { return x == *b.get_if<int64_t>(); },
          [&](double x) { return double_bits(x) == double_bits(*b.get_if<double>()); },
          [&](const std::string& x) { return x == *b.get_if<std::string>(); },
          [&](const PropertyBytes& x) { return x == *b.get_if<PropertyBytes>(); },
          [&](const PropertyList& x) {
            const PropertyList& y = *b.get_if<PropertyList>();
            // This form of std::equal also takes the second end, so [1] and [1, 2] differ and
            // nothing is read past the shorter list.
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_value);
          },
          [&](const PropertyMap& x) {
            const PropertyMap& y = *b.get_if<PropertyMap>();
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& e, const auto& f) {
              return e.first == f.first && same_value(e.second, f.second);
            });
          },
          [&](DateTimeValue x) { return x == *b.get_if<DateTimeValue>(); },
          [&](DurationValue x) { return x == *b.get_if<DurationValue>(); },
          [&](Point2D x) {
            const Point2D& y = *b.get_if<Point2D>();
            return double_bits(x.x) == double_bits(y.x) && double_bits(x.y) == double_bits(y.y) &&
                   x.srid == y.srid;
          },
          [&](Point3D x) {
            const Point3D& y = *b.get_if<Point3D>();
            return double_bits(x.x) == double_bits(y.x) && double_bits(x.y) == double_bits(y.y) &&
                   double_bits(x.z) == double_bits(y.z) && x.srid == y.srid;
          },
          [&](const PropertyVector& x) {
            const PropertyVector& y = *b.get_if<PropertyVector>();
            return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                              [](float f, float g) { return float_bits(f) == float_bits(g); });
          },
      },
      a.storage());
}

struct ValueHash {
  size_t operator()(const PropertyValue& v) const { return value_hash(v); }
};
struct ValueSame {
  bool operator()(const PropertyValue& a, const PropertyValue& b) const { return same_value(a, b); }
};

// What one label's nodes hold under one key.
struct KeyValues {
  uint64_t non_null = 0;
  boost::unordered_flat_set<PropertyValue, ValueHash, ValueSame> distinct;
  // One entry per non-null value that has an IndexKey, duplicates included, so there can be fewer
  // than non_null.
  std::vector<IndexKey> keys;
};

// Sorts values.keys in place. min and max come from these keys alone and are left untouched when
// no value has an IndexKey, while non_null and distinct count the other values too.
PropertyStats property_stats(KeyValues& values) {
  PropertyStats stats;
  stats.non_null = values.non_null;
  stats.distinct = values.distinct.size();
  std::vector<IndexKey>& keys = values.keys;
  // The IndexKey order is a strict weak order over every kind, so any sort
  // is safe here, and keys of mixed kinds sort too.
  std::sort(keys.begin(), keys.end(), IndexKeyLess());
  if (!keys.empty()) {
    stats.min = keys.front();
    stats.max = keys.back();
  }
  stats.histogram = build_histogram(keys, stats.distinct);
  return stats;
}

// Writes one entry for the label and one per property key, named "label.key". The degree of a node
// is its outgoing plus its incoming count: two nodes with degrees 3 and 0 give an average of 1.5.
void analyze_label(const GraphStore& store, std::string_view name, GraphStats& out) {
  const std::vector<NodeId> ids = store.nodes_by_label(name);
  uint64_t degree_sum = 0;
  IdMap<uint32_t, KeyValues> per_key;
  for (const NodeId id : ids) {
    const auto node = store.nodes().find(id);
    if (node == store.nodes().end()) continue;
    degree_sum += store.out_adjacency().degree(id) + store.in_adjacency().degree(id);
    node->second.properties.for_each([&](uint32_t key, PropertyValue&& value) {
      // The entry is made before the null test, so a key whose values are all null still gets
      // statistics, with both counts 0.
      KeyValues& values = per_key[key];
      if (value.is_null()) return;
      ++values.non_null;
      // The index key has to be made first, because the insert below moves the value away.
      if (std::optional<IndexKey> k = IndexKey::from_value(value)) values.keys.push_back(std::move(*k));
      values.distinct.insert(std::move(value));
    });
  }
  const uint64_t n = ids.size();
  const double avg = n == 0 ? 0.0 : static_cast<double>(degree_sum) / static_cast<double>(n);
  out.labels.insert_or_assign(std::string(name), LabelStats{n, avg});
  for (auto& [key, values] : per_key)
    out.properties.insert_or_assign(fmt::format("{}.{}", name, store.interner().name_of(key)),
                                    property_stats(values));
}

// Relationships with and without property records are in separate tables, so the bare one is tried
// when the first has no entry. The sets collapse repeated ends: relationships from node 1 to 2 and
// from 1 to 3 give a count of 2, one source and two targets.
EdgeTypeStats edge_type_stats(const GraphStore& store, const MemberSet<EdgeId>& members) {
  IdSet<NodeId> sources;
  IdSet<NodeId> targets;
  for (const EdgeId id : members) {
    if (const auto e = store.edges().find(id); e != store.edges().end()) {
      sources.insert(e->second.source());
      targets.insert(e->second.target());
    } else if (const auto b = store.bare_edges().find(id); b != store.bare_edges().end()) {
      sources.insert(b->second.source);
      targets.insert(b->second.target);
    }
  }
  return EdgeTypeStats{members.size(), sources.size(), targets.size()};
}

}  // namespace

// Picks keys at evenly spaced ranks, each closing a bucket of about `depth` keys; the input must
// be in ascending order. Up to kMaxBounds keys, every key becomes a bound and the depth is 1.
// Duplicates are kept, so a frequent value can appear as several bounds.
std::optional<Histogram> build_histogram(std::span<const IndexKey> sorted, uint64_t distinct) {
  const uint64_t k = sorted.size();
  if (k < 2) return std::nullopt;
  const uint64_t b = std::min<uint64_t>(k, GraphStats::kMaxBounds);
  Histogram h;
  h.depth = static_cast<double>(k) / static_cast<double>(b);
  h.distinct = distinct;
  h.bounds.reserve(b);
  // floor(i * depth) computed exactly in integers: i * k / b.
  for (uint64_t i = 1; i <= b; ++i) {
    // Since k is at least b, the rank is at least 1 and at - 1 cannot wrap. Ten keys with four
    // bounds have depth 2.5 and take ranks 2, 5, 7 and 10, so the last bound is the largest key.
    const uint64_t at = std::min(k, util::saturating_mul(i, k) / b);
    h.bounds.push_back(sorted[at - 1]);
  }
  return h;
}

// An empty list means every label and relationship type. Otherwise just the named labels are
// analysed, and the relationship types keep their previous figures, or have none without a
// previous run. The totals are taken anew either way.
GraphStats compute_statistics(const GraphStore& store, std::span<const std::string_view> labels,
                              const GraphStats* previous) {
  GraphStats stats;
  if (previous) {
    stats.labels = previous->labels;
    stats.edge_types = previous->edge_types;
    stats.properties = previous->properties;
    stats.version = previous->version + 1;
  } else {
    stats.version = 1;
  }
  stats.total_nodes = store.node_count();
  stats.total_edges = store.edge_count();

  if (labels.empty()) {
    for (const auto& [label, members] : store.label_sets())
      analyze_label(store, store.interner().name_of(label), stats);
    // insert_or_assign only adds or overwrites, so a type that no longer has a set would otherwise
    // keep its old figures.
    stats.edge_types.clear();
    for (const auto& [type, members] : store.type_sets())
      stats.edge_types.insert_or_assign(std::string(store.interner().name_of(type)),
                                        edge_type_stats(store, members));
  } else {
    for (const std::string_view name : labels) {
      const std::optional<uint32_t> label = store.interner().lookup(name);
      // A name that is not interned or has no set is passed over: it gets no new entry, and an
      // earlier one stays.
      if (label && store.label_sets().contains(*label)) analyze_label(store, name, stats);
    }
  }
  return stats;
}

void GraphStore::analyze_statistics(std::span<const std::string_view> labels) {
  // The new statistics are complete before stats_ lets go of the old ones, which are read here as
  // `previous`. An empty stats_ passes null, and the version then starts at 1.
  stats_ = std::make_shared<const GraphStats>(compute_statistics(*this, labels, stats_.get()));
  note_schema();
}

}  // namespace core::graph
