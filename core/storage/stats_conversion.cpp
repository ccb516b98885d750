/*
 * Copies statistics between the graph's map-based form and the flat lists of the archive record.
 * Both directions go field by field and share the helpers for keys and optional values, so a field
 * added to one side has to be added in both functions. Nothing here can report an error.
 */
#include "core/storage/stats_conversion.h"

#include <optional>

namespace core::storage {

namespace {

StatsKey to_key(const graph::IndexKey& key) { return key.storage(); }

graph::IndexKey from_key(const StatsKey& key) {
  // The visitor builds the index key from the alternative held, so an integer stays an integer and
  // is not turned into a float.
  return std::visit([](const auto& v) { return graph::IndexKey(v); }, key);
}

template <typename From, typename To, typename F>
std::optional<To> map_optional(const std::optional<From>& v, F&& f) {
  // Absent stays absent, which keeps a property without a minimum distinct from one whose minimum
  // is false or 0.
  if (!v) return std::nullopt;
  return f(*v);
}

StatsProperty to_property(const graph::PropertyStats& p) {
  StatsProperty out;
  out.histogram = map_optional<graph::Histogram, StatsHistogram>(p.histogram, [](const graph::Histogram& h) {
    // The bounds start empty and are filled below in their original order; the initializer relies
    // on the field order bounds, depth, distinct.
    StatsHistogram s{{}, h.depth, h.distinct};
    s.bounds.reserve(h.bounds.size());
    for (const graph::IndexKey& k : h.bounds) s.bounds.push_back(to_key(k));
    return s;
  });
  out.min = map_optional<graph::IndexKey, StatsKey>(p.min, to_key);
  out.max = map_optional<graph::IndexKey, StatsKey>(p.max, to_key);
  out.non_null = p.non_null;
  out.distinct = p.distinct;
  return out;
}

graph::PropertyStats from_property(const StatsProperty& p) {
  graph::PropertyStats out;
  out.histogram = map_optional<StatsHistogram, graph::Histogram>(p.histogram, [](const StatsHistogram& s) {
    graph::Histogram h{{}, s.depth, s.distinct};
    h.bounds.reserve(s.bounds.size());
    for (const StatsKey& k : s.bounds) h.bounds.push_back(from_key(k));
    return h;
  });
  out.min = map_optional<StatsKey, graph::IndexKey>(p.min, from_key);
  out.max = map_optional<StatsKey, graph::IndexKey>(p.max, from_key);
  out.non_null = p.non_null;
  out.distinct = p.distinct;
  return out;
}

}  // namespace

StatsRecord to_stats_record(const graph::GraphStats& stats) {
  StatsRecord r;
  r.total_nodes = stats.total_nodes;
  r.total_edges = stats.total_edges;
  r.version = stats.version;
  // The lists take the iteration order of the maps, which decides the order of entries in the
  // archive.
  for (const auto& [name, l] : stats.labels) r.labels.push_back({name, l.node_count, l.avg_degree});
  for (const auto& [name, t] : stats.edge_types)
    r.edge_types.push_back({name, t.count, t.distinct_sources, t.distinct_targets});
  for (const auto& [key, p] : stats.properties) r.properties.push_back({key, to_property(p)});
  return r;
}

graph::GraphStats from_stats_record(const StatsRecord& record) {
  graph::GraphStats s;
  s.total_nodes = record.total_nodes;
  s.total_edges = record.total_edges;
  s.version = record.version;
  // With two entries of one name, counts 5 and then 7, the map ends up with 7.
  for (const StatsRecord::Label& l : record.labels)
    s.labels.insert_or_assign(l.name, graph::LabelStats{l.node_count, l.avg_degree});
  for (const StatsRecord::EdgeType& t : record.edge_types)
    s.edge_types.insert_or_assign(t.name,
                                  graph::EdgeTypeStats{t.count, t.distinct_sources, t.distinct_targets});
  for (const StatsRecord::Property& p : record.properties)
    s.properties.insert_or_assign(p.key, from_property(p.stats));
  return s;
}

}  // namespace core::storage
